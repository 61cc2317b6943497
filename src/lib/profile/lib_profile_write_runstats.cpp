// The run statistics file (kvn_LibProfileWriteRunStats): one run's frame
// lengths and each thread's activities in milliseconds per frame, as means
// and variances over the frames, so that a later tool can compare runs of
// two builds with their uncertainty. One pass of the frame walk.
#include <cmath>

#include "lib/profile/lib_profile_eval.h"
#include "lib/profile/lib_profile_frametimes.h"
#include "lib/profile/lib_profile_writeout.h"

namespace {

using namespace kvn_LibProfileWriter;

enum { kSelf, kTotal, kKindCnt };

// One activity of one thread: its samples in the frame being counted and
// its milliseconds per frame summed over the frames so far.
struct ActivitySums {
  const char *m_Name;
  int m_Cur[kKindCnt] = {};            ///< samples in the current frame
  long double m_Sum[kKindCnt] = {};    ///< milliseconds over the frames
  long double m_SumSq[kKindCnt] = {};  ///< each frame's milliseconds squared, summed
  int m_FrameCnt = 0;                  ///< frames with a sample of it
  long long m_LastSample = -1;         ///< the last sample that counted it in total: once per sample
  ActivitySums *m_NextTouched = nullptr;  ///< the next activity counted in the current frame
  bool m_Touched = false;
  explicit ActivitySums(const char *Name) : m_Name(Name) {}
};

inline bool kvn_UtilTreeLess(ActivitySums *const &A, const char *const &Key) {
  return CompareNames(A->m_Name, Key) < 0;
}
inline bool kvn_UtilTreeEqual(ActivitySums *const &A, const char *const &Key) {
  return CompareNames(A->m_Name, Key) == 0;
}

// A number of the file: JSON has no infinities or NaNs.
void PutFinite(OutBuf &Out, double V) { Out.PutNumber(std::isfinite(V) ? V : 0.0); }

// Mean and sample variance of N values from their sum and sum of squares,
// the variance never below 0 (rounding of values that are all equal).
void MeanVar(long double Sum, long double SumSq, int N, double &Mean, double &Var) {
  Mean = N > 0 ? double(Sum / N) : 0.0;
  Var = 0;
  if (N < 2) return;
  const long double V = (SumSq - Sum * Sum / N) / (N - 1);
  Var = V > 0 ? double(V) : 0.0;
}

class RunStatsWriter : public kvn_CLibProfileFrameVisitor {
 public:
  RunStatsWriter(const kvn_CLibProfileWriteOut &Out, const char *Info) : m_Out(Out), m_Info(Info) {}
  bool Finish() { return m_Out.Finish(); }

  void BeginPass(const kvn_CLibProfileWalkInfo &Info) override {
    m_Pool = Info.m_Pool;
    m_IntervalMs = IntervalMs(Info.m_Interval);
    m_FrameLengths.Reserve(m_Pool, Info.m_FrameCnt);
    m_ThreadCnt = Info.m_ThreadCnt;
    m_ThreadNames = Info.m_ThreadNames;
    m_Trees = kvn_UtilMemPoolAllocArray<kvn_CUtilTree<ActivitySums *> *>(m_Pool, static_cast<size_t>(m_ThreadCnt));
    for (int T = 0; T < m_ThreadCnt; ++T) m_Trees[T] = new (m_Pool) kvn_CUtilTree<ActivitySums *>;
  }

  bool VisitFrame(const kvn_CLibProfileFrame &Frame) override {
    EndFrame();
    // A length that is not finite or below 0 would be a fault of the walk;
    // the file stays readable with a 0 in its place.
    const double Length = std::isfinite(Frame.m_Length) && Frame.m_Length > 0 ? Frame.m_Length : 0.0;
    m_FrameLengths.Add(m_Pool, Length);
    // What one sample of any thread is worth in this frame, in milliseconds.
    const int N = Frame.m_SampleCnt;
    m_MsPerSample = N > 0 ? 1000.0 * Length / N : 0.0;
    return true;
  }

  void VisitSample(const kvn_CLibProfileSample &S) override {
    if (S.GetThread() < 0 || S.GetThread() >= m_ThreadCnt) return;
    kvn_CUtilTree<ActivitySums *> &Tree = *m_Trees[S.GetThread()];
    const long long No = m_SampleNo++;
    ActivitySums *Inner = nullptr;
    for (int I = 0; I < S.GetCnt(); ++I) {
      const char *Name = S[I];
      ActivitySums *A =
          kvn_LibProfileFindOrInsert(m_Pool, Tree, Name, [&] { return new (m_Pool) ActivitySums(Name); });
      if (A->m_LastSample != No) {
        A->m_LastSample = No;
        Count(A, kTotal);
      }
      Inner = A;
    }
    if (Inner != nullptr) Count(Inner, kSelf);
  }

  bool EndPass(const kvn_CLibProfileWalkInfo &) override {
    EndFrame();
    Write();
    return false;
  }

 private:
  void Count(ActivitySums *A, int Kind) {
    ++A->m_Cur[Kind];
    if (A->m_Touched) return;
    A->m_Touched = true;
    A->m_NextTouched = m_Touched;
    m_Touched = A;
  }

  // Folds the frame just counted into every touched activity's sums.
  void EndFrame() {
    for (ActivitySums *A = m_Touched; A != nullptr; A = A->m_NextTouched) {
      for (int K = 0; K < kKindCnt; ++K) {
        const long double Ms = (long double)A->m_Cur[K] * m_MsPerSample;
        A->m_Sum[K] += Ms;
        A->m_SumSq[K] += Ms * Ms;
        A->m_Cur[K] = 0;
      }
      ++A->m_FrameCnt;
      A->m_Touched = false;
    }
    m_Touched = nullptr;
  }

  void PutFigure(const ActivitySums &A, int Kind, int FrameCnt) {
    double Mean, Var;
    MeanVar(A.m_Sum[Kind], A.m_SumSq[Kind], FrameCnt, Mean, Var);
    m_Out.Put("{\"mean_ms\": ");
    PutFinite(m_Out, Mean);
    m_Out.Put(", \"variance\": ");
    PutFinite(m_Out, Var);
    m_Out.Put('}');
  }

  void PutFrameTimes() {
    const int N = m_FrameLengths.GetCnt();
    double *Len = m_FrameLengths.GetPtr();
    double Mean = 0, Var = 0, Longest = 0;
    m_Out.Put("\"frame_ms\": {\"mean\": ");
    kvn_CLibProfileFrameTimes T;
    kvn_LibProfileCalcFrameTimes(Len, N, T);
    Mean = T.m_Mean * 1000.0;
    Var = T.m_Variance * 1e6;
    Longest = T.m_Longest * 1000.0;
    PutFinite(m_Out, Mean);
    m_Out.Put(", \"variance\": ");
    PutFinite(m_Out, Var);
    m_Out.Put(", \"longest\": ");
    PutFinite(m_Out, Longest);
    m_Out.Put(", \"percentiles\": [");
    for (int Q = 0; Q < kvn_CLibProfileFrameTimes::kQuantileCnt; ++Q) {
      m_Out.Put(Q == 0 ? "{\"q\": " : ", {\"q\": ");
      m_Out.PutNumber(T.m_Quantiles[Q].m_Q);
      const kvn_CLibProfileFrameQuantile &FQ = T.m_Quantiles[Q];
      if (FQ.m_Known) {
        m_Out.Put(", \"ms\": ");
        PutFinite(m_Out, FQ.m_Value * 1000.0);
        m_Out.Put(", \"ci95\": [");
        PutFinite(m_Out, FQ.m_Low * 1000.0);
        m_Out.Put(", ");
        PutFinite(m_Out, FQ.m_High * 1000.0);
        m_Out.Put(']');
      } else {
        m_Out.Put(", \"ms\": null, \"ci95\": null");
      }
      m_Out.Put('}');
    }
    m_Out.Put("]}");
  }

  void Write() {
    const int FrameCnt = m_FrameLengths.GetCnt();
    m_Out.Put("{\"format\": \"" KVN_LIB_PROFILE_RUNSTATS_FORMAT "\", \"version\": ");
    m_Out.PutInt(KVN_LIB_PROFILE_RUNSTATS_VERSION);
    m_Out.Put(",\n\"info\": \"");
    m_Out.PutText(m_Info, Escape::kJson);
    m_Out.Put("\", \"interval_ms\": ");
    PutFinite(m_Out, m_IntervalMs);
    m_Out.Put(",\n\"threads\": [");
    for (int T = 0; T < m_ThreadCnt; ++T) {
      m_Out.Put(T == 0 ? "\"" : ", \"");
      m_Out.PutText(m_ThreadNames != nullptr ? ThreadName(m_ThreadNames, T) : kMainThreadName, Escape::kJson);
      m_Out.Put('"');
    }
    m_Out.Put("],\n\"frames\": ");
    m_Out.PutInt(FrameCnt);
    m_Out.Put(",\n");
    PutFrameTimes();
    m_Out.Put(",\n\"activities\": [");
    bool First = true;
    for (int T = 0; T < m_ThreadCnt; ++T) {
      for (auto *N = m_Trees[T]->GetFirst(); N != nullptr; N = N->GetNext()) {
        const ActivitySums &A = *N->m_Val;
        m_Out.Put(First ? "\n{\"thread\": " : ",\n{\"thread\": ");
        First = false;
        m_Out.PutInt(T);
        m_Out.Put(", \"name\": \"");
        m_Out.PutText(A.m_Name, Escape::kJson);
        m_Out.Put("\", \"frames\": ");
        m_Out.PutInt(A.m_FrameCnt);
        m_Out.Put(", \"self\": ");
        PutFigure(A, kSelf, FrameCnt);
        m_Out.Put(", \"total\": ");
        PutFigure(A, kTotal, FrameCnt);
        m_Out.Put('}');
      }
    }
    m_Out.Put("\n]}\n");
  }

  OutBuf m_Out;
  const char *m_Info;
  kvn_CUtilMemPool *m_Pool = nullptr;
  double m_IntervalMs = 0;
  int m_ThreadCnt = 1;
  const char *const *m_ThreadNames = nullptr;
  kvn_CUtilTree<ActivitySums *> **m_Trees = nullptr;  ///< each thread's activities by name
  kvn_CUtilMemPoolArray<double> m_FrameLengths;  ///< each frame's length in seconds, by index
  long long m_SampleNo = 0;     ///< samples visited
  double m_MsPerSample = 0;     ///< what a sample of the current frame is worth
  ActivitySums *m_Touched = nullptr;  ///< activities counted in the current frame, the last first
};

}  // namespace

bool kvn_LibProfileWriteRunStats(kvn_CLibProfileCollect &Collect, kvn_CUtilMemPool *Pool,
                                 const kvn_CLibProfileWriteOut &Out) {
  RunStatsWriter W(Out, Collect.GetInfo().GetChars());
  Collect.WalkFrames(Pool, W);
  return W.Finish();
}
