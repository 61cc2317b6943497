// The slow-frame analysis as a JSON file, of every profiled thread, from
// one walk of the frames (lib_profile_slowframes.h).
#include <cmath>

#include "lib/profile/lib_profile_frametimes.h"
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
    Out.Put(A.m_Waiting ? "\", \"waiting\": true, \"self\": " : "\", \"self\": ");
    PutFigure(Out, A.m_Self);
    Out.Put(", \"total\": ");
    PutFigure(Out, A.m_Total);
    Out.Put('}');
  }
  Out.Put("\n]");
}

// The frame-time distribution of the complete frames, in milliseconds:
// {"frames", "mean_ms", "longest_ms", "p50", "p90", "p99", "p99_9"}, each
// percentile {"ms", "ci95": [lo, hi]} or, with too few frames for its
// interval, {"too_few_frames": true, "frames_needed": n} and no number.
// Lengths is sorted in place.
void PutFrameTimes(OutBuf &Out, double *Lengths, int Cnt) {
  kvn_CLibProfileFrameTimes T;
  kvn_LibProfileCalcFrameTimes(Lengths, Cnt, T);
  Out.Put("{\"frames\": ");
  Out.PutInt(T.m_FrameCnt);
  Out.Put(", \"mean_ms\": ");
  PutFinite(Out, 1e3 * T.m_Mean);
  Out.Put(", \"longest_ms\": ");
  PutFinite(Out, 1e3 * T.m_Longest);
  static const char *const kKeys[] = {"p50", "p90", "p99", "p99_9"};
  for (int I = 0; I < kvn_CLibProfileFrameTimes::kQuantileCnt; ++I) {
    const kvn_CLibProfileFrameQuantile &Q = T.m_Quantiles[I];
    Out.Put(", \"");
    Out.Put(kKeys[I]);
    if (Q.m_Known) {
      Out.Put("\": {\"ms\": ");
      PutFinite(Out, 1e3 * Q.m_Value);
      Out.Put(", \"ci95\": [");
      PutFinite(Out, 1e3 * Q.m_Low);
      Out.Put(", ");
      PutFinite(Out, 1e3 * Q.m_High);
      Out.Put("]}");
    } else {
      Out.Put("\": {\"too_few_frames\": true, \"frames_needed\": ");
      Out.PutInt(kvn_CLibProfileFrameTimes::kFewestFrameCnt[I]);
      Out.Put('}');
    }
  }
  Out.Put('}');
}

// The file, one activity a line; with added threads, after the
// constructing thread's activities, one object per added thread. The
// frame lengths are taken in the first pass, which gives every frame.
class SlowFramesWriter : public SlowFramesWalk {
 public:
  explicit SlowFramesWriter(const kvn_CLibProfileWriteOut &Out) : SlowFramesWalk(true), m_Out(Out) {}
  bool Finish() { return m_Out.Finish(); }

  void BeginPass(const kvn_CLibProfileWalkInfo &Info) override {
    m_Pass = Info.m_Pass;
    SlowFramesWalk::BeginPass(Info);
  }
  bool VisitFrame(const kvn_CLibProfileFrame &Frame) override {
    if (m_Pass == 0) m_Lengths.AddFrame(m_Pool, Frame);
    return SlowFramesWalk::VisitFrame(Frame);
  }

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
    m_Out.Put(",\n\"frame_times\": ");
    const int Cnt = m_Lengths.GetCnt();
    double *Lengths = kvn_UtilMemPoolAllocArray<double>(m_Pool, static_cast<size_t>(Cnt > 0 ? Cnt : 1));
    for (int I = 0; I < Cnt; ++I) Lengths[I] = m_Lengths.LengthOf(I);
    PutFrameTimes(m_Out, Lengths, Cnt);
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
  FrameLengths m_Lengths;  ///< every complete frame's, from pass 0
  int m_Pass = 0;
};

}  // namespace

bool kvn_LibProfileWriteSlowFrames(kvn_CLibProfileCollect &Collect, kvn_CUtilMemPool *Pool,
                                   const kvn_CLibProfileWriteOut &Out) {
  SlowFramesWriter W(Out);
  Collect.WalkFrames(Pool, W);
  return W.Finish();
}
