// The slow-frame analysis as a JSON file, of every profiled thread, from
// one walk of the frames (lib_profile_slowframes.h).
#include <cmath>

#include "lib/profile/lib_profile_slowframes.h"
#include "lib/profile/lib_profile_writeout.h"

namespace {

using namespace kvn_LibProfileWriter;

// A number of the file: JSON has no infinities or NaNs, and the analysis
// makes none, but a 0 is safer than a file no parser reads.
void PutFinite(OutBuf &Out, double V) { Out.PutNumber(std::isfinite(V) ? V : 0.0); }

void PutFigure(OutBuf &Out, const kvn_CLibProfileSlowFigure &F) {
  Out.Put("{\"slow_ms\": ");
  PutFinite(Out, F.m_SlowMs);
  Out.Put(", \"typical_ms\": ");
  PutFinite(Out, F.m_TypicalMs);
  Out.Put(", \"diff_ms\": ");
  PutFinite(Out, F.m_DiffMs);
  Out.Put(", \"ci95\": ");
  if (F.m_HasInterval) {
    Out.Put('[');
    PutFinite(Out, F.m_LoMs);
    Out.Put(", ");
    PutFinite(Out, F.m_HiMs);
    Out.Put(']');
  } else {
    Out.Put("null");
  }
  Out.Put('}');
}

// The activities of Ranked, one a line, between the brackets of a list.
void PutActivities(OutBuf &Out, const kvn_CUtilMemPoolArray<kvn_CLibProfileSlowActivity> &Ranked) {
  Out.Put('[');
  for (int I = 0; I < Ranked.GetCnt(); ++I) {
    const kvn_CLibProfileSlowActivity &A = Ranked.GetPtr()[I];
    Out.Put(I == 0 ? "\n{\"name\": \"" : ",\n{\"name\": \"");
    Out.PutText(A.m_Name, Escape::kJson);
    Out.Put("\", \"self\": ");
    PutFigure(Out, A.m_Self);
    Out.Put(", \"total\": ");
    PutFigure(Out, A.m_Total);
    Out.Put('}');
  }
  Out.Put("\n]");
}

// The file, one activity a line; with added threads, after the
// constructing thread's activities, one object per added thread.
class SlowFramesWriter : public SlowFramesWalk {
 public:
  explicit SlowFramesWriter(const kvn_CLibProfileWriteOut &Out) : SlowFramesWalk(true), m_Out(Out) {}
  bool Finish() { return m_Out.Finish(); }

 protected:
  void Done() override {
    const kvn_CLibProfileSlowFrames S = Summary();
    m_Out.Put("{\"interval_ms\": ");
    PutFinite(m_Out, S.m_IntervalMs);
    m_Out.Put(", \"frames\": ");
    m_Out.PutInt(S.m_FrameCnt);
    m_Out.Put(", \"slow_frames\": ");
    m_Out.PutInt(S.m_SlowCnt);
    m_Out.Put(", \"typical_frames\": ");
    m_Out.PutInt(S.m_TypicalCnt);
    m_Out.Put(", \"slow_ms\": ");
    PutFinite(m_Out, S.m_SlowMs);
    m_Out.Put(", \"typical_ms\": ");
    PutFinite(m_Out, S.m_TypicalMs);
    m_Out.Put(",\n\"activities\": ");
    PutActivities(m_Out, m_Ranked);
    if (m_ThreadNames != nullptr) {
      m_Out.Put(",\n\"threads\": [");
      for (int T = 1; T < m_ThreadCnt; ++T) {
        m_Out.Put(T == 1 ? "\n{\"name\": \"" : ",\n{\"name\": \"");
        m_Out.PutText(m_ThreadNames[T], Escape::kJson);
        m_Out.Put("\", \"activities\": ");
        PutActivities(m_Out, m_Threads.GetPtr()[T - 1]->m_Ranked);
        m_Out.Put('}');
      }
      m_Out.Put("\n]");
    }
    m_Out.Put("}\n");
  }

 private:
  OutBuf m_Out;
};

}  // namespace

bool kvn_LibProfileWriteSlowFrames(kvn_CLibProfileCollect &Collect, kvn_CUtilMemPool *Pool,
                                   const kvn_CLibProfileWriteOut &Out) {
  SlowFramesWriter W(Out);
  Collect.WalkFrames(Pool, W);
  return W.Finish();
}
