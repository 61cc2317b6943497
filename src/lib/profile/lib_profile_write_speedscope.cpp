// The speedscope writer: three profiles per profiled thread (all, best and
// worst frames), one pass of the frame walk each, over one name table that
// follows them.
#include "lib/profile/lib_profile_eval.h"
#include "lib/profile/lib_profile_writeout.h"

namespace {

using namespace kvn_LibProfileWriter;

// One distinct name and its index in the shared name table.
struct NameIndex {
  const char *m_Name;
  int m_Index;
};
inline bool kvn_UtilTreeLess(NameIndex *const &N, const char *const &Key) {
  return CompareNames(N->m_Name, Key) < 0;
}
inline bool kvn_UtilTreeEqual(NameIndex *const &N, const char *const &Key) {
  return CompareNames(N->m_Name, Key) == 0;
}

// Profile P is of thread P / kClassCnt and class P % kClassCnt: first the
// constructing thread's all, best and worst frames, then each added
// thread's. Each profile is one pass of the walk; a profile that pass 0
// found no samples for is written without one. Names get their index in
// the table when first opened, and the table follows the profiles (the
// format does not order an object's members).
class SpeedscopeWriter : public kvn_CLibProfileFrameVisitor {
 public:
  explicit SpeedscopeWriter(const kvn_CLibProfileWriteOut &Out) : m_Out(Out) {}
  bool Finish() { return m_Out.Finish(); }

  void BeginPass(const kvn_CLibProfileWalkInfo &Info) override {
    m_Pool = Info.m_Pool;
    if (Info.m_Pass == 0) {
      m_IntervalMs = IntervalMs(Info.m_Interval);
      m_ThreadNames = Info.m_ThreadNames;
      m_ProfileCnt = Info.m_ThreadCnt * kClassCnt;
      m_SampleCnt = kvn_UtilMemPoolAllocArray<long long>(m_Pool, static_cast<size_t>(m_ProfileCnt));
      for (int P = 0; P < m_ProfileCnt; ++P) m_SampleCnt[P] = 0;
      m_Out.Put("{\"$schema\":\"https://www.speedscope.app/file-format-schema.json\",\n"
                "\"exporter\":\"korvane_lib_profile\",\"name\":\"korvane profile\",\"activeProfileIndex\":0,\n"
                "\"profiles\":[\n");
    }
    BeginProfile();
  }
  bool VisitFrame(const kvn_CLibProfileFrame &Frame) override {
    CloseTo(0);  // frames never merge
    if (m_Profile == 0) {
      m_Frame = Frame;
      ++m_FrameCnt[kAll];
      m_FrameCnt[kBest] += Frame.m_Best;
      m_FrameCnt[kWorst] += Frame.m_Worst;
      if (Frame.m_Best) m_ClassSamples[kBest] = Frame.m_SampleCnt;
      if (Frame.m_Worst) m_ClassSamples[kWorst] = Frame.m_SampleCnt;
    }
    return InClass(Frame, m_Class);
  }
  void VisitSample(const kvn_CLibProfileSample &S) override {
    if (m_Profile == 0)
      for (int C = 0; C < kClassCnt; ++C) m_SampleCnt[S.GetThread() * kClassCnt + C] += InClass(m_Frame, C);
    if (S.GetThread() != m_Thread) return;
    // Loop invariant: the open names below Same are the sample's outermost ones.
    int Same = 0;
    while (Same < S.GetCnt() && Same < m_OpenCnt && SameName(m_Open.GetPtr()[Same].m_Name, S[Same])) ++Same;
    CloseTo(Same);
    for (; m_OpenCnt < S.GetCnt(); ++m_OpenCnt) {
      const NameIndex N = *Index(S[m_OpenCnt]);
      if (m_OpenCnt < m_Open.GetCnt()) m_Open.GetPtr()[m_OpenCnt] = N;
      else m_Open.Add(m_Pool, N);
      Event('O', N.m_Index);
    }
    ++m_At;
  }
  bool EndPass(const kvn_CLibProfileWalkInfo &) override {
    EndProfile();
    for (;;) {
      if (++m_Profile == m_ProfileCnt) break;
      SelectProfile();
      if (m_SampleCnt[m_Profile] > 0) return true;  // the next pass writes it
      BeginProfile();
      EndProfile();
    }
    m_Out.Put("\n],\n\"shared\":{\"frames\":[");
    for (int I = 0; I < m_Names.GetCnt(); ++I) {
      m_Out.Put(I == 0 ? "\n{\"name\":\"" : ",\n{\"name\":\"");
      m_Out.PutText(m_Names.GetPtr()[I], Escape::kJson);
      m_Out.Put("\"}");
    }
    m_Out.Put("\n]}}\n");
    return false;
  }

 private:
  void SelectProfile() {
    m_Thread = m_Profile / kClassCnt;
    m_Class = m_Profile % kClassCnt;
  }
  void BeginProfile() {
    m_At = 0;
    m_Out.Put("{\"type\":\"evented\",\"unit\":\"milliseconds\",\"startValue\":0,\"events\":[");
    m_First = true;
  }
  // Closes the profile's events and writes its end: its end value, its name
  // (an added thread's name, ": " and the class's) and the comma before the
  // next profile.
  void EndProfile() {
    CloseTo(0);
    m_Out.Put("\n],\"endValue\":");
    m_Out.PutNumber(m_At * m_IntervalMs);
    m_Out.Put(",\"name\":\"");
    if (m_Thread > 0) {
      m_Out.PutText(m_ThreadNames[m_Thread], Escape::kJson);
      m_Out.Put(": ");
    }
    static const char *const kNames[] = {"all frames", "best frames", "worst frames"};
    m_Out.Put(kNames[m_Class]);
    m_Out.Put(" (");
    m_Out.PutInt(m_FrameCnt[m_Class]);
    if (m_Class != kAll) {
      m_Out.Put(" of ");
      m_Out.PutInt(m_FrameCnt[kAll]);
      m_Out.Put(", ");
      m_Out.PutInt(m_ClassSamples[m_Class]);
      m_Out.Put(" samples each");
    }
    m_Out.Put(")\"}");
    if (m_Profile + 1 < m_ProfileCnt) m_Out.Put(",\n");
  }
  NameIndex *Index(const char *Name) {
    return kvn_LibProfileFindOrInsert(m_Pool, m_Index, Name, [&] {
      auto *N = new (m_Pool) NameIndex{Name, m_Names.GetCnt()};
      m_Names.Add(m_Pool, Name);
      return N;
    });
  }
  void CloseTo(int Depth) {
    for (; m_OpenCnt > Depth; --m_OpenCnt) Event('C', m_Open.GetPtr()[m_OpenCnt - 1].m_Index);
  }
  void Event(char Type, int Frame) {
    m_Out.Put(m_First ? "\n{\"type\":\"" : ",\n{\"type\":\"");
    m_First = false;
    m_Out.Put(Type);
    m_Out.Put("\",\"frame\":");
    m_Out.PutInt(Frame);
    m_Out.Put(",\"at\":");
    m_Out.PutNumber(m_At * m_IntervalMs);
    m_Out.Put('}');
  }

  OutBuf m_Out;
  kvn_CUtilMemPool *m_Pool = nullptr;
  kvn_CUtilTree<NameIndex *> m_Index;           ///< names by their characters
  kvn_CUtilMemPoolArray<const char *> m_Names;  ///< the name table, by index
  kvn_CUtilMemPoolArray<NameIndex> m_Open;      ///< the open names, outermost first, in its first m_OpenCnt slots
  int m_OpenCnt = 0;
  double m_IntervalMs = 0;
  long long m_At = 0;  ///< samples written in this profile: the time in intervals
  int m_Profile = 0;   ///< the profile being written
  int m_ProfileCnt = kClassCnt;
  int m_Thread = 0;    ///< of the profile being written
  int m_Class = kAll;  ///< of the profile being written
  const char *const *m_ThreadNames = nullptr;
  long long *m_SampleCnt = nullptr;    ///< by profile: the samples it holds, counted in pass 0
  kvn_CLibProfileFrame m_Frame;        ///< the frame being walked in pass 0
  int m_FrameCnt[kClassCnt] = {};
  int m_ClassSamples[kClassCnt] = {};  ///< the constructing thread's samples of each best frame, of each worst frame
  bool m_First = true;                 ///< no event written yet in this profile
};

}  // namespace

bool kvn_LibProfileWriteSpeedscope(kvn_CLibProfileCollect &Collect, kvn_CUtilMemPool *Pool,
                                   const kvn_CLibProfileWriteOut &Out) {
  SpeedscopeWriter W(Out);
  Collect.WalkFrames(Pool, W);
  return W.Finish();
}

