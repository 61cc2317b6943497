// The timeline writer: every profiled thread's sampled stacks on one time
// axis in the trace event JSON format, beside a track of the frames and a
// frame-time counter. Two passes of the frame walk: the first takes each
// frame's length and ranks the slowest tenth, the second writes.
#include <cmath>

#include "lib/profile/lib_profile_writeout.h"

namespace {

using namespace kvn_LibProfileWriter;

// Track numbers (the format's tid): the frames track first, then the
// constructing thread, then the added threads in their order. The format
// leaves 0 to mean "no thread" for some importers, so none is 0.
constexpr int kFramesTid = 1;
inline int TidOf(int Thread) { return Thread + 2; }

// One slice of a thread, from the sample that opened its name to the end of
// the last consecutive sample that still held it, in whole microseconds.
struct Slice {
  const char *m_Name;
  long long m_Ts;
  long long m_Dur;  ///< set when it closes
};

// One thread's slices in progress. Slices are recorded in the order they
// open, which is the order of their starts with an outer slice before the
// inner ones that start with it, and written once the outermost closes:
// then every slice of the list has its length, and the file lists each
// track's slices by start, parents first, as importers that do not sort
// them expect.
struct ThreadTrack {
  kvn_CUtilMemPoolArray<int> m_Open;       ///< the open slices' places in m_Slices, outermost first, in its first m_OpenCnt slots
  int m_OpenCnt = 0;
  kvn_CUtilMemPoolArray<Slice> m_Slices;   ///< since the outermost open slice opened
  int m_LastSlot = -1;                     ///< the slot of its previous sample in this frame, -1 for none
  long long m_LastEnd = 0;                 ///< where that sample ends
};

// Pass 0 takes the frames' lengths (no samples); pass 1 writes the
// metadata, then frame by frame the frame's slice, its counter value and
// the threads' slices.
//
// Time: frame F starts at the sum of the lengths before it (Start, exact
// seconds) and is split into as many equal slots as the constructing
// thread has samples in it, a sample's share of its frame's measured length,
// as every writer values a sample. Slot I of the frame spans
// [At(I), At(I + 1)], At(I) the exact time of its start rounded to a whole
// microsecond, At(slots) the frame's rounded end. Every end is one of these
// rounded points, so slices that touch share the same number and nesting
// holds exactly in the file and after an importer rounds.
//
// Samples: each tick samples the constructing thread first, then each added
// thread, so the constructing thread's sample K of a frame is slot K and an
// added thread's sample takes the slot of the tick it follows (the first
// slot when it comes before any: a buffer the sampler does not write, kept
// valid). A thread's second sample in one tick takes the next slot.
class TraceWriter : public kvn_CLibProfileFrameVisitor {
 public:
  explicit TraceWriter(const kvn_CLibProfileWriteOut &Out) : m_Out(Out) {}
  bool Finish() { return m_Out.Finish(); }

  void BeginPass(const kvn_CLibProfileWalkInfo &Info) override {
    m_Pool = Info.m_Pool;
    m_Pass = Info.m_Pass;
    if (m_Pass != 0) return;
    m_ThreadCnt = Info.m_ThreadCnt;
    m_ThreadNames = Info.m_ThreadNames;
  }
  bool VisitFrame(const kvn_CLibProfileFrame &Frame) override {
    if (m_Pass == 0) {
      m_Frames.AddFrame(m_Pool, Frame);
      return false;
    }
    EndFrame();
    const double Len = m_Frames.LengthOf(Frame.m_Index);
    m_FrameStartUs = m_StartSec * 1e6;
    m_SlotUs = Len * 1e6 / (Frame.m_SampleCnt > 0 ? Frame.m_SampleCnt : 1);
    m_SlotCnt = Frame.m_SampleCnt > 0 ? Frame.m_SampleCnt : 1;
    m_StartSec += Len;
    m_FrameBegin = std::llround(m_FrameStartUs);
    m_FrameEnd = std::llround(m_StartSec * 1e6);
    m_Tick = -1;
    PutFrame(Frame, Len);
    return true;
  }
  void VisitSample(const kvn_CLibProfileSample &S) override {
    const int T = S.GetThread();
    if (T < 0 || T >= m_ThreadCnt) return;  // no thread the walk named
    ThreadTrack &Tr = *m_Tracks.GetPtr()[T];
    int Slot = T == 0 ? ++m_Tick : (m_Tick < 0 ? 0 : m_Tick);
    if (Slot <= Tr.m_LastSlot) Slot = Tr.m_LastSlot + 1;
    const long long Begin = At(Slot), End = At(Slot + 1);
    // A slot without a sample of the thread between this sample and its
    // previous one ends what was open at that sample's end.
    if (Tr.m_LastSlot >= 0 && Slot != Tr.m_LastSlot + 1) CloseTo(T, Tr, 0, Tr.m_LastEnd);
    // Loop invariant: the open slices below Same are the sample's outermost names.
    int Same = 0;
    while (Same < S.GetCnt() && Same < Tr.m_OpenCnt &&
           SameName(Tr.m_Slices.GetPtr()[Tr.m_Open.GetPtr()[Same]].m_Name, S[Same]))
      ++Same;
    CloseTo(T, Tr, Same, Begin);
    for (; Tr.m_OpenCnt < S.GetCnt(); ++Tr.m_OpenCnt) {
      if (Tr.m_OpenCnt < Tr.m_Open.GetCnt()) Tr.m_Open.GetPtr()[Tr.m_OpenCnt] = Tr.m_Slices.GetCnt();
      else Tr.m_Open.Add(m_Pool, Tr.m_Slices.GetCnt());
      Tr.m_Slices.Add(m_Pool, Slice{S[Tr.m_OpenCnt], Begin, 0});
    }
    Tr.m_LastSlot = Slot;
    Tr.m_LastEnd = End;
  }
  bool EndPass(const kvn_CLibProfileWalkInfo &) override {
    if (m_Pass == 0) {
      m_Frames.Rank(m_Pool);
      for (int T = 0; T < m_ThreadCnt; ++T) m_Tracks.Add(m_Pool, new (m_Pool) ThreadTrack);
      PutHead();
      if (m_Frames.GetCnt() > 0) return true;  // the second pass writes the frames
    } else {
      EndFrame();
    }
    m_Out.Put("\n],\n\"displayTimeUnit\":\"ms\"}\n");
    return false;
  }

 private:
  // The start of slot I of the frame in progress, a whole microsecond; the
  // frame's end for I at or beyond its last slot.
  long long At(int I) const {
    return I >= m_SlotCnt ? m_FrameEnd : std::llround(m_FrameStartUs + I * m_SlotUs);
  }

  // Ends the slices of thread T that are open at depth Depth and deeper at
  // At; once none is open, writes those the list holds.
  void CloseTo(int T, ThreadTrack &Tr, int Depth, long long At) {
    if (Depth >= Tr.m_OpenCnt) return;
    for (int D = Tr.m_OpenCnt; D-- > Depth;) {
      Slice &Sl = Tr.m_Slices.GetPtr()[Tr.m_Open.GetPtr()[D]];
      Sl.m_Dur = At - Sl.m_Ts;
    }
    Tr.m_OpenCnt = Depth;
    if (Depth > 0) return;
    for (int I = 0; I < Tr.m_Slices.GetCnt(); ++I) PutSlice(TidOf(T), Tr.m_Slices.GetPtr()[I]);
    Tr.m_Slices.RemoveAll();
  }

  // Closes every thread's slices at the end of its last sample of the frame
  // in progress: frames do not merge.
  void EndFrame() {
    if (m_Tracks.GetCnt() == 0) return;
    for (int T = 0; T < m_ThreadCnt; ++T) {
      ThreadTrack &Tr = *m_Tracks.GetPtr()[T];
      CloseTo(T, Tr, 0, Tr.m_LastEnd);
      Tr.m_LastSlot = -1;
    }
  }

  // The process's name and each track's name and place: the frames track
  // first, then the threads in the walk's order.
  void PutHead() {
    m_Out.Put("{\"traceEvents\":[\n"
              "{\"ph\":\"M\",\"pid\":1,\"tid\":1,\"name\":\"process_name\",\"args\":{\"name\":\"korvane profile\"}}");
    PutThreadName(kFramesTid, "frames", 0);
    for (int T = 0; T < m_ThreadCnt; ++T)
      PutThreadName(TidOf(T), m_ThreadNames != nullptr ? ThreadName(m_ThreadNames, T) : kMainThreadName, T + 1);
  }
  void PutThreadName(int Tid, const char *Name, int SortIndex) {
    m_Out.Put(",\n{\"ph\":\"M\",\"pid\":1,\"tid\":");
    m_Out.PutInt(Tid);
    m_Out.Put(",\"name\":\"thread_name\",\"args\":{\"name\":\"");
    m_Out.PutText(Name, Escape::kJson);
    m_Out.Put("\"}},\n{\"ph\":\"M\",\"pid\":1,\"tid\":");
    m_Out.PutInt(Tid);
    m_Out.Put(",\"name\":\"thread_sort_index\",\"args\":{\"sort_index\":");
    m_Out.PutInt(SortIndex);
    m_Out.Put("}}");
  }
  // The frame's slice on the frames track and its counter value.
  void PutFrame(const kvn_CLibProfileFrame &Frame, double Len) {
    const bool Slow = m_Frames.IsSlow(Frame.m_Index);
    m_Out.Put(",\n{\"ph\":\"X\",\"pid\":1,\"tid\":1,\"ts\":");
    m_Out.PutInt(m_FrameBegin);
    m_Out.Put(",\"dur\":");
    m_Out.PutInt(m_FrameEnd - m_FrameBegin);
    m_Out.Put(",\"name\":\"frame ");
    m_Out.PutInt(Frame.m_Index);
    m_Out.Put(": ");
    m_Out.PutNumber(Len * 1e3, 1);
    m_Out.Put(Slow ? " ms, slow\"" : " ms\"");
    if (Slow) m_Out.Put(",\"cname\":\"terrible\"");
    m_Out.Put(",\"args\":{\"index\":");
    m_Out.PutInt(Frame.m_Index);
    m_Out.Put(",\"length_ms\":");
    m_Out.PutNumber(Len * 1e3, 3);
    m_Out.Put(",\"samples\":");
    m_Out.PutInt(Frame.m_SampleCnt);
    m_Out.Put(Slow ? ",\"slow\":true}}" : ",\"slow\":false}}");
    m_Out.Put(",\n{\"ph\":\"C\",\"pid\":1,\"tid\":1,\"ts\":");
    m_Out.PutInt(m_FrameBegin);
    m_Out.Put(",\"name\":\"frame time\",\"args\":{\"ms\":");
    m_Out.PutNumber(Len * 1e3, 3);
    m_Out.Put("}}");
  }
  void PutSlice(int Tid, const Slice &Sl) {
    m_Out.Put(",\n{\"ph\":\"X\",\"pid\":1,\"tid\":");
    m_Out.PutInt(Tid);
    m_Out.Put(",\"ts\":");
    m_Out.PutInt(Sl.m_Ts);
    m_Out.Put(",\"dur\":");
    m_Out.PutInt(Sl.m_Dur);
    m_Out.Put(",\"name\":\"");
    m_Out.PutText(Sl.m_Name, Escape::kJson);
    m_Out.Put("\"}");
  }

  OutBuf m_Out;
  kvn_CUtilMemPool *m_Pool = nullptr;
  int m_Pass = 0;
  int m_ThreadCnt = 1;
  const char *const *m_ThreadNames = nullptr;
  FrameLengths m_Frames;                         ///< pass 0's lengths and slow frames
  kvn_CUtilMemPoolArray<ThreadTrack *> m_Tracks;  ///< by thread, made at the end of pass 0
  double m_StartSec = 0;      ///< exact start of the next frame, seconds
  double m_FrameStartUs = 0;  ///< exact start of the frame in progress, microseconds
  double m_SlotUs = 0;        ///< a slot's exact length in it
  int m_SlotCnt = 1;          ///< its slots: the constructing thread's samples in it, at least 1
  long long m_FrameBegin = 0; ///< its rounded start
  long long m_FrameEnd = 0;   ///< its rounded end
  int m_Tick = -1;            ///< the slot of the constructing thread's last sample in it
};

}  // namespace

bool kvn_LibProfileWriteTrace(kvn_CLibProfileCollect &Collect, kvn_CUtilMemPool *Pool,
                              const kvn_CLibProfileWriteOut &Out) {
  TraceWriter W(Out);
  Collect.WalkFrames(Pool, W);
  return W.Finish();
}
