// The run statistics file (kvn_LibProfileWriteRunStats): one run's frame
// lengths and each thread's activities in milliseconds per frame, as means
// and variances over the frames, so that a later tool can compare runs of
// two builds with their uncertainty. Two passes of the frame walk: the
// first takes the frames' lengths, the second their samples.
#include <algorithm>
#include <cmath>

#include "lib/profile/lib_profile_eval.h"
#include "lib/profile/lib_profile_writeout.h"

#if __has_include("lib/profile/lib_profile_frametimes.h")
#include "lib/profile/lib_profile_frametimes.h"
#define KVN_RUNSTATS_FRAMETIMES 1
#endif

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

// A frame's measured length in seconds where the walk gives one, else its
// share of the counted time by its samples (the time per sample the
// report's averages give).
template <class FrameT>
constexpr bool kHasLength = requires(const FrameT &F) { F.m_Length; };
template <class FrameT>
double FrameSeconds(const FrameT &F, double SecondsPerSample) {
  if constexpr (kHasLength<FrameT>) {
    (void)SecondsPerSample;
    return double(F.m_Length);
  } else {
    return F.m_SampleCnt * SecondsPerSample;
  }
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

// The 0.5, 0.9, 0.99 and 0.999 quantiles of the frame lengths.
constexpr double kQuantiles[] = {0.5, 0.9, 0.99, 0.999};

class RunStatsWriter : public kvn_CLibProfileFrameVisitor {
 public:
  RunStatsWriter(const kvn_CLibProfileWriteOut &Out, const char *Info) : m_Out(Out), m_Info(Info) {}
  bool Finish() { return m_Out.Finish(); }

  void BeginPass(const kvn_CLibProfileWalkInfo &Info) override {
    m_Pool = Info.m_Pool;
    m_Pass = Info.m_Pass;
    if (m_Pass != 0) {
      m_FrameNo = 0;
      return;
    }
    m_IntervalMs = IntervalMs(Info.m_Interval);
    m_TotTime = Info.m_TotTime;
    m_ThreadCnt = Info.m_ThreadCnt;
    m_ThreadNames = Info.m_ThreadNames;
    m_Trees = kvn_UtilMemPoolAllocArray<kvn_CUtilTree<ActivitySums *> *>(m_Pool, static_cast<size_t>(m_ThreadCnt));
    for (int T = 0; T < m_ThreadCnt; ++T) m_Trees[T] = new (m_Pool) kvn_CUtilTree<ActivitySums *>;
  }

  bool VisitFrame(const kvn_CLibProfileFrame &Frame) override {
    if (m_Pass == 0) {
      m_FrameLengths.Add(m_Pool, FrameSeconds(Frame, 0.0));
      m_SampleCnt.Add(m_Pool, Frame.m_SampleCnt);
      m_TotSamples += Frame.m_SampleCnt;
      return false;
    }
    EndFrame();
    // What one sample of any thread is worth in this frame, in milliseconds.
    const int N = Frame.m_SampleCnt;
    m_MsPerSample = N > 0 ? 1000.0 * m_FrameLengths.GetPtr()[m_FrameNo] / N : 0.0;
    if (!std::isfinite(m_MsPerSample)) m_MsPerSample = 0;
    ++m_FrameNo;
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
    if (m_Pass == 0) {
      FixLengths();
      return true;
    }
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

  // Without measured lengths from the walk, each frame gets its samples'
  // share of the counted time; a length that is not finite or below 0
  // counts as 0.
  void FixLengths() {
    const double PerSample = m_TotSamples > 0 ? double(m_TotTime) / double(m_TotSamples) : 0.0;
    double *Len = m_FrameLengths.GetPtr();
    for (int I = 0; I < m_FrameLengths.GetCnt(); ++I) {
      kvn_CLibProfileFrame F;
      F.m_SampleCnt = m_SampleCnt.GetPtr()[I];
      double L = Len[I];
      if constexpr (!kHasLength<kvn_CLibProfileFrame>) L = FrameSeconds(F, PerSample);
      Len[I] = std::isfinite(L) && L > 0 ? L : 0.0;
    }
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
#ifdef KVN_RUNSTATS_FRAMETIMES
    kvn_CLibProfileFrameTimes T{};
    kvn_LibProfileCalcFrameTimes(Len, N, T);
    Mean = T.m_Mean * 1000.0;
    Var = T.m_Variance * 1e6;
    Longest = T.m_Longest * 1000.0;
#else
    long double Sum = 0, SumSq = 0;
    for (int I = 0; I < N; ++I) {
      Sum += (long double)Len[I] * 1000.0L;
      SumSq += (long double)Len[I] * Len[I] * 1e6L;
    }
    MeanVar(Sum, SumSq, N, Mean, Var);
    std::sort(Len, Len + N);
    if (N > 0) Longest = Len[N - 1] * 1000.0;
#endif
    PutFinite(m_Out, Mean);
    m_Out.Put(", \"variance\": ");
    PutFinite(m_Out, Var);
    m_Out.Put(", \"longest\": ");
    PutFinite(m_Out, Longest);
    m_Out.Put(", \"percentiles\": [");
    for (int Q = 0; Q < 4; ++Q) {
      m_Out.Put(Q == 0 ? "{\"q\": " : ", {\"q\": ");
      m_Out.PutNumber(kQuantiles[Q]);
      m_Out.Put(", \"ms\": ");
#ifdef KVN_RUNSTATS_FRAMETIMES
      const kvn_CLibProfileFrameQuantile &FQ = T.m_Quantiles[Q];
      PutFinite(m_Out, FQ.m_Value * 1000.0);
      m_Out.Put(", \"ci95\": ");
      if (FQ.m_Known) {
        m_Out.Put('[');
        PutFinite(m_Out, FQ.m_Low * 1000.0);
        m_Out.Put(", ");
        PutFinite(m_Out, FQ.m_High * 1000.0);
        m_Out.Put(']');
      } else {
        m_Out.Put("null");
      }
#else
      // The nearest rank: the smallest length with at least q of the frames
      // at or below it.
      double V = 0;
      if (N > 0) {
        long long Rank = static_cast<long long>(std::ceil(kQuantiles[Q] * N));
        Rank = std::clamp<long long>(Rank, 1, N);
        V = Len[Rank - 1] * 1000.0;
      }
      PutFinite(m_Out, V);
      m_Out.Put(", \"ci95\": null");
#endif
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
  int m_Pass = 0;
  double m_IntervalMs = 0;
  float m_TotTime = 0;
  int m_ThreadCnt = 1;
  const char *const *m_ThreadNames = nullptr;
  kvn_CUtilTree<ActivitySums *> **m_Trees = nullptr;  ///< each thread's activities by name
  kvn_CUtilMemPoolArray<double> m_FrameLengths;  ///< each frame's length in seconds, by index
  kvn_CUtilMemPoolArray<int> m_SampleCnt;        ///< each frame's samples of the constructing thread
  long long m_TotSamples = 0;
  int m_FrameNo = 0;            ///< frames of pass 1 visited
  long long m_SampleNo = 0;     ///< samples of pass 1 visited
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
