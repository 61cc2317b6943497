// The speedscope writer: three passes of the frame walk, one profile each
// (all, best and worst frames), over one name table that follows them.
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

// Pass 0 writes the profile of all frames, pass 1 that of the best frames,
// pass 2 that of the worst; names get their index in the table when first
// opened, and the table follows the profiles (the format does not order an
// object's members).
class SpeedscopeWriter : public kvn_CLibProfileFrameVisitor {
 public:
  explicit SpeedscopeWriter(const kvn_CLibProfileWriteOut &Out) : m_Out(Out) {}
  bool Finish() { return m_Out.Finish(); }

  void BeginPass(const kvn_CLibProfileWalkInfo &Info) override {
    m_Pool = Info.m_Pool;
    m_Class = Info.m_Pass;
    m_At = 0;
    if (m_Class == kAll) {
      m_IntervalMs = IntervalMs(Info.m_Interval);
      m_Out.Put("{\"$schema\":\"https://www.speedscope.app/file-format-schema.json\",\n"
                "\"exporter\":\"korvane_lib_profile\",\"name\":\"korvane profile\",\"activeProfileIndex\":0,\n"
                "\"profiles\":[\n");
    }
    m_Out.Put("{\"type\":\"evented\",\"unit\":\"milliseconds\",\"startValue\":0,\"events\":[");
    m_First = true;
  }
  bool VisitFrame(const kvn_CLibProfileFrame &Frame) override {
    CloseTo(0);  // frames never merge
    if (m_Class == kAll) {
      ++m_FrameCnt[kAll];
      m_FrameCnt[kBest] += Frame.m_Best;
      m_FrameCnt[kWorst] += Frame.m_Worst;
      if (Frame.m_Best) m_ClassSamples[kBest] = Frame.m_SampleCnt;
      if (Frame.m_Worst) m_ClassSamples[kWorst] = Frame.m_SampleCnt;
    }
    return InClass(Frame, m_Class);
  }
  void VisitSample(const kvn_CLibProfileSample &S) override {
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
    CloseTo(0);
    m_Out.Put("\n],\"endValue\":");
    m_Out.PutNumber(m_At * m_IntervalMs);
    m_Out.Put(",\"name\":\"");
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
    if (m_Class != kWorst) {
      m_Out.Put(",\n");
      return true;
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
  long long m_At = 0;  ///< samples written in this pass: the time in intervals
  int m_Class = kAll;
  int m_FrameCnt[kClassCnt] = {};
  int m_ClassSamples[kClassCnt] = {};  ///< samples of each best frame, of each worst frame
  bool m_First = true;                 ///< no event written yet in this profile
};

}  // namespace

bool kvn_LibProfileWriteSpeedscope(kvn_CLibProfileCollect &Collect, kvn_CUtilMemPool *Pool,
                                   const kvn_CLibProfileWriteOut &Out) {
  SpeedscopeWriter W(Out);
  Collect.WalkFrames(Pool, W);
  return W.Finish();
}

