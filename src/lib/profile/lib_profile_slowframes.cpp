// The slow-frame analysis (lib_profile_slowframes.h): Welch's interval
// (Student's t from lib_profile_student.h), the classification of frames,
// the per-name figures, and the entry point for the application
// (lib_profile_analyze.h).
#include "lib/profile/lib_profile_slowframes.h"

#include <charconv>
#include <cmath>

#include "lib/profile/lib_profile_collect.h"
#include "lib/profile/lib_profile_eval.h"
#include "lib/profile/lib_profile_student.h"
#include "util/base/util_sort.h"

namespace kvn_LibProfileWriter {

// The product is rounded back to float before printing, so the error of the float interval drops
// out: 0.002f times 1000 is about 2.000000095 in double, 2 as a float, prints as "2" and parses as
// exactly 2.0.
double IntervalMs(float Interval) {
  char B[32];
  const auto R = std::to_chars(B, B + sizeof B, static_cast<float>(double(Interval) * 1000.0));
  double Ms = 0;
  std::from_chars(B, R.ptr, Ms);
  return Ms;
}

double StudentT975(double Df) { return kvn_LibProfileStudent::T975(Df); }

// Scales by the report's milliseconds per sample, which holds only after Classify. The overload
// with Ms serves sums counted in another unit.
kvn_CLibProfileSlowFigure SlowFigure(const FrameSums &S, const FrameClasses &C) {
  return SlowFigure(S, C, C.m_MsPerSample);
}

kvn_CLibProfileSlowFigure SlowFigure(const FrameSums &S, const FrameClasses &C, double Ms) {
  kvn_CLibProfileSlowFigure F;
  double Mean[kSlowClassCnt] = {}, VarOfMean[kSlowClassCnt] = {};
  for (int K = 0; K < kSlowClassCnt; ++K) {
    // The divisor is the number of frames in the class, not of frames that hold the key, so frames
    // without it enter the mean and variance as zeros.
    const long long N = C.m_Cnt[K];
    if (N == 0) continue;
    Mean[K] = double(S.m_Sum[K]) / double(N);
    if (N < 2) continue;
    // In long double the integer numerator is exact far beyond any buffer,
    // so an activity equal in every frame has a variance of exactly 0.
    const long double Num = (long double)N * S.m_SumSq[K] - (long double)S.m_Sum[K] * S.m_Sum[K];
    // The sample variance from the two sums. Counts 2 and 4 in two frames give Num = 2 * 20 - 6 *
    // 6 = 4, Var = 4 / (2 * 1) = 2 and a variance of the mean of 1.
    const double Var = Num > 0 ? double(Num / ((long double)N * (N - 1))) : 0.0;
    VarOfMean[K] = Var / double(N);
  }
  F.m_SlowMs = Mean[kSlow] * Ms;
  F.m_TypicalMs = Mean[kTypical] * Ms;
  const double Diff = Mean[kSlow] - Mean[kTypical];
  F.m_DiffMs = F.m_SlowMs - F.m_TypicalMs;
  // A variance needs two frames in each class. With fewer, the means and the difference are still
  // returned, but m_HasInterval is not set here.
  if (C.m_Cnt[kSlow] < 2 || C.m_Cnt[kTypical] < 2) return F;
  F.m_HasInterval = true;
  const double Se2 = VarOfMean[kSlow] + VarOfMean[kTypical];
  double Half = 0;
  // With both variances 0 the degrees of freedom would be 0 / 0, so Half stays 0 and the interval
  // shrinks to the difference.
  if (Se2 > 0) {
    // Welch-Satterthwaite degrees of freedom: between the smaller class's
    // frames less one and both classes' frames less two.
    const double Den = VarOfMean[kSlow] * VarOfMean[kSlow] / (C.m_Cnt[kSlow] - 1) +
                       VarOfMean[kTypical] * VarOfMean[kTypical] / (C.m_Cnt[kTypical] - 1);
    // Two frames in each class, each with a variance of the mean of 1, give Se2 = 2, Den = 2 and 2
    // * 2 / 2 = 2 degrees of freedom.
    Half = StudentT975(Se2 * Se2 / Den) * std::sqrt(Se2);
  }
  F.m_LoMs = (Diff - Half) * Ms;
  F.m_HiMs = (Diff + Half) * Ms;
  return F;
}

// ---------------------------------------------------------------------------
// Frame classes

void FrameClasses::AddFrame(kvn_CUtilMemPool *Pool, const kvn_CLibProfileFrame &Frame) {
  // Counts are appended, so a frame's index must equal its position in m_SampleCnt; Classify and
  // ClassOf rely on it.
  assert(Frame.m_Index == m_FrameCnt && "FrameClasses: frames out of walk order");
  m_SampleCnt.Add(Pool, Frame.m_SampleCnt);
  ++m_FrameCnt;
  m_TotSamples += Frame.m_SampleCnt;
}

void FrameClasses::Classify(kvn_CUtilMemPool *Pool, const kvn_CLibProfileWalkInfo &Info) {
  m_IntervalMs = IntervalMs(Info.m_Interval);
  m_QueuedUnitMs = 1000.0 * Info.m_QueuedUnit;
  const int N = m_FrameCnt;
  // The interval is already set here, so a summary without frames still states it, while the class
  // counts and m_MsPerSample stay 0.
  if (N == 0) return;
  // The report's own figures, in its float steps: AvgTime over Avg.
  const float AvgTime = GuardedRatio(double(Info.m_TotTime) / double(N));
  const float AvgSamples = GuardedRatio(double(m_TotSamples) / double(N));
  m_MsPerSample = AvgSamples > 0 ? 1000.0 * double(AvgTime) / double(AvgSamples) : 0.0;

  // A counting sort by sample count, stable in frame order: Start[c] is
  // the rank of the next frame of c samples.
  const int *Cnt = m_SampleCnt.GetPtr();
  int Largest = 0;
  for (int I = 0; I < N; ++I)
    if (Cnt[I] > Largest) Largest = Cnt[I];
  int *Start = kvn_UtilMemPoolAllocArray<int>(Pool, static_cast<size_t>(Largest) + 1);
  for (int C = 0; C <= Largest; ++C) Start[C] = 0;
  for (int I = 0; I < N; ++I) ++Start[Cnt[I]];
  // Turns the counts into first ranks. Frames with 3, 1 and 3 samples give Start[1] = 0 and
  // Start[3] = 1, so they get ranks 1, 0 and 2.
  for (int C = 0, Below = 0; C <= Largest; ++C) {
    const int Here = Start[C];
    Start[C] = Below;
    Below += Here;
  }
  // A frame the walk names slow is the one slow frame; the others are
  // ranked among themselves for the typical ones.
  const int Named = Info.m_SlowFrame;
  // Taking the named frame out of the ranking moves every frame with more samples down one rank.
  // Frames with the same count need no shift, because the named one never takes a rank from Start.
  for (int C = Named >= 0 ? Cnt[Named] + 1 : Largest + 1; C <= Largest; ++C) --Start[C];
  const int Ranked = Named >= 0 ? N - 1 : N;
  // Rounds the tenth up: 11 frames give 2 slow ones, from rank 9, and a single frame is slow
  // itself. With a named frame, only its rank, Ranked, reaches this bound.
  const int SlowFrom = Named >= 0 ? Ranked : N - (N + 9) / 10;
  // For 10 ranked frames this is 2 up to but not including 7, so five typical frames. The long
  // long product keeps 3 * Ranked from overflowing int.
  const int TypicalFrom = Ranked / 4, TypicalTo = static_cast<int>(3LL * Ranked / 4);
  m_Class.Reserve(Pool, N);
  for (int I = 0; I < N; ++I) {
    const int Rank = I == Named ? Ranked : Start[Cnt[I]]++;
    const int Class = Rank >= SlowFrom ? kSlow : Rank >= TypicalFrom && Rank < TypicalTo ? kTypical : kNoClass;
    m_Class.Add(Pool, static_cast<unsigned char>(Class));
    if (Class != kNoClass) {
      ++m_Cnt[Class];
      m_Samples[Class] += Cnt[I];
    }
  }
}

// ---------------------------------------------------------------------------
// Per-name figures

inline bool kvn_UtilTreeLess(NameSums *const &N, const char *const &Key) { return CompareNames(N->m_Name, Key) < 0; }
// Equality goes by characters, so the same name at two addresses shares one NameSums.
inline bool kvn_UtilTreeEqual(NameSums *const &N, const char *const &Key) {
  return CompareNames(N->m_Name, Key) == 0;
}

NameSums *NameFigures::Find(kvn_CUtilMemPool *Pool, const char *Name) {
  // The lambda builds a node only for a new name. It keeps the pointer, not a copy, so the
  // characters must outlive the figures.
  return kvn_LibProfileFindOrInsert(Pool, m_Index, Name, [&] { return new (Pool) NameSums{Name, {}, {}, -1}; });
}

void NameFigures::AddSample(kvn_CUtilMemPool *Pool, const kvn_CLibProfileSample &S) {
  // The number runs on across frames, so m_LastSample from an earlier frame can never match a
  // later sample.
  const int No = m_SampleNo++;
  if (S.GetState() != kvn_LibProfileStateUnknown || S.GetQueued() > 0) m_HasStates = true;
  if (S.GetQueued() > 0) m_Counter.Count(m_Queued, S.GetQueued());
  NameSums *Inner = nullptr;
  // The previous samples' name pointers at each depth are remembered with
  // their sums: consecutive samples mostly share their outer names, and a
  // pointer always stands for the same characters.
  for (int I = 0; I < S.GetCnt(); ++I) {
    const char *Name = S[I];
    NameSums *N;
    if (I < m_PathName.GetCnt() && m_PathName.GetPtr()[I] == Name) {
      N = m_PathSums.GetPtr()[I];
    } else {
      N = Find(Pool, Name);
      // Depths are visited from 0 upwards, so a missing slot is always the next one and both
      // arrays stay indexed by depth.
      if (I < m_PathName.GetCnt()) {
        m_PathName.GetPtr()[I] = Name;
        m_PathSums.GetPtr()[I] = N;
      } else {
        m_PathName.Add(Pool, Name);
        m_PathSums.Add(Pool, N);
      }
    }
    if (N->m_LastSample != No) {
      N->m_LastSample = No;
      m_Counter.Count(N->m_Total);
    }
    Inner = N;
  }
  // The loop ends on the innermost name, which alone gets the self count. For the stack A, B, A
  // that is A, with one self and one total sample; an empty stack counts for no name.
  if (Inner != nullptr) m_Counter.Count(Inner->m_Self);
}

namespace {

// The name decides between equal differences, so the order does not depend on the order of
// insertion.
struct RankOrder {
  bool Less(const kvn_CLibProfileSlowActivity &A, const kvn_CLibProfileSlowActivity &B) const {
    if (A.m_Self.m_DiffMs != B.m_Self.m_DiffMs) return A.m_Self.m_DiffMs > B.m_Self.m_DiffMs;
    if (A.m_Total.m_DiffMs != B.m_Total.m_DiffMs) return A.m_Total.m_DiffMs > B.m_Total.m_DiffMs;
    return CompareNames(A.m_Name, B.m_Name) < 0;
  }
};

}  // namespace

void NameFigures::Rank(kvn_CUtilMemPool *Pool, const FrameClasses &C,
                       kvn_CUtilMemPoolArray<kvn_CLibProfileSlowActivity> &Ranked) {
  for (auto *T = m_Index.GetFirst(); T != nullptr; T = T->GetNext()) {
    kvn_CLibProfileSlowActivity A;
    A.m_Name = T->m_Val->m_Name;
    A.m_Self = SlowFigure(T->m_Val->m_Self, C);
    A.m_Total = SlowFigure(T->m_Val->m_Total, C);
    Ranked.Add(Pool, A);
  }
  if (m_HasStates) {
    kvn_CLibProfileSlowActivity A;
    A.m_Name = kvn_LibProfileWaitingRowName;
    // The queued sums are not in samples, hence their own unit. Self and total are the same
    // figure, as this row has no stack.
    A.m_Self = A.m_Total = SlowFigure(m_Queued, C, C.m_QueuedUnitMs);
    A.m_Waiting = true;
    Ranked.Add(Pool, A);
  }
  kvn_CUtilSortRange<kvn_CLibProfileSlowActivity> Range(Ranked.GetCnt(), Ranked.GetPtr());
  RankOrder Order;
  kvn_UtilSort(Range, Order);
}

// ---------------------------------------------------------------------------
// The walk

void SlowFramesWalk::BeginPass(const kvn_CLibProfileWalkInfo &Info) {
  m_Pool = Info.m_Pool;
  m_Pass = Info.m_Pass;
  // The setup belongs to pass 0 alone; repeating it in pass 1 would append a second set of
  // ThreadFigures.
  if (m_Pass != 0) return;
  m_ThreadCnt = Info.m_ThreadCnt;
  m_ThreadNames = Info.m_ThreadNames;
  if (!m_AddedThreads) return;
  for (int T = 1; T < m_ThreadCnt; ++T) m_Threads.Add(m_Pool, new (m_Pool) ThreadFigures);
}

bool SlowFramesWalk::VisitFrame(const kvn_CLibProfileFrame &Frame) {
  if (m_Pass == 0) {
    m_Classes.AddFrame(m_Pool, Frame);
    return false;  // the classes need only the sample counts
  }
  ThreadFigures *const *Threads = m_Threads.GetPtr();
  // A frame is closed only when the next one arrives. This must come before BeginFrame, which
  // overwrites the class that EndFrame folds the counts into.
  if (m_InFrame) {
    m_Names.EndFrame();
    for (int T = 0; T < m_Threads.GetCnt(); ++T) Threads[T]->m_Names.EndFrame();
  }
  const int Class = m_Classes.ClassOf(Frame.m_Index);
  m_InFrame = Class != kNoClass;
  if (m_InFrame) {
    m_Names.BeginFrame(Class);
    for (int T = 0; T < m_Threads.GetCnt(); ++T) Threads[T]->m_Names.BeginFrame(Class);
  }
  return m_InFrame;
}

void SlowFramesWalk::VisitSample(const kvn_CLibProfileSample &S) {
  // Added thread T sits at T - 1. Without added threads m_Threads is empty, so their samples match
  // neither branch and are dropped.
  if (S.GetThread() == 0) m_Names.AddSample(m_Pool, S);
  else if (S.GetThread() <= m_Threads.GetCnt()) m_Threads.GetPtr()[S.GetThread() - 1]->m_Names.AddSample(m_Pool, S);
}

bool SlowFramesWalk::EndPass(const kvn_CLibProfileWalkInfo &Info) {
  if (m_Pass == 0) {
    m_Classes.Classify(m_Pool, Info);
    // True asks for the counting pass. Without frames, Done runs right away with empty rankings.
    if (m_Classes.m_FrameCnt > 0) return true;
  } else {
    ThreadFigures *const *Threads = m_Threads.GetPtr();
    // The last counted frame has no successor to close it, and its counts must be in the sums
    // before Rank reads them.
    if (m_InFrame) {
      m_Names.EndFrame();
      for (int T = 0; T < m_Threads.GetCnt(); ++T) Threads[T]->m_Names.EndFrame();
    }
    m_InFrame = false;
    m_Names.Rank(m_Pool, m_Classes, m_Ranked);
    for (int T = 0; T < m_Threads.GetCnt(); ++T) Threads[T]->m_Names.Rank(m_Pool, m_Classes, Threads[T]->m_Ranked);
  }
  Done();
  return false;
}

kvn_CLibProfileSlowFrames SlowFramesWalk::Summary() const {
  const FrameClasses &C = m_Classes;
  kvn_CLibProfileSlowFrames R;
  R.m_IntervalMs = C.m_IntervalMs;
  R.m_MsPerSample = C.m_MsPerSample;
  R.m_FrameCnt = C.m_FrameCnt;
  R.m_SlowCnt = C.m_Cnt[kSlow];
  R.m_TypicalCnt = C.m_Cnt[kTypical];
  // 30 samples in 2 slow frames at 1.5 ms per sample give 22.5 ms per frame.
  if (R.m_SlowCnt > 0) R.m_SlowMs = double(C.m_Samples[kSlow]) / R.m_SlowCnt * C.m_MsPerSample;
  if (R.m_TypicalCnt > 0) R.m_TypicalMs = double(C.m_Samples[kTypical]) / R.m_TypicalCnt * C.m_MsPerSample;
  // The waiting row that Rank adds is not an activity, so it is taken off again.
  R.m_ActivityCnt = m_Ranked.GetCnt() - (m_Names.HasStates() ? 1 : 0);
  return R;
}

}  // namespace kvn_LibProfileWriter

namespace {

using namespace kvn_LibProfileWriter;

// The summary and the first activities, copied out before the walk's pool
// frame ends.
class SlowFramesCopy : public SlowFramesWalk {
 public:
  SlowFramesCopy(kvn_CLibProfileSlowFrames &Result, kvn_CLibProfileSlowActivity *Top, int TopCnt, int Thread)
      : SlowFramesWalk(Thread > 0), m_Result(Result), m_Top(Top), m_TopCnt(TopCnt), m_Thread(Thread) {}
  int m_Copied = 0;

 protected:
  void Done() override {
    m_Result = Summary();
    // Thread 0's ranking, or an added thread's (none for a number the walk
    // does not have).
    const kvn_CUtilMemPoolArray<kvn_CLibProfileSlowActivity> *Ranked = &m_Ranked;
    if (m_Thread > 0) Ranked = m_Thread <= m_Threads.GetCnt() ? &m_Threads.GetPtr()[m_Thread - 1]->m_Ranked : nullptr;
    // The summary is already written at this point; an unknown thread only leaves m_Copied at 0.
    if (Ranked == nullptr) return;
    for (; m_Copied < m_TopCnt && m_Copied < Ranked->GetCnt(); ++m_Copied) m_Top[m_Copied] = Ranked->GetPtr()[m_Copied];
  }

 private:
  kvn_CLibProfileSlowFrames &m_Result;
  kvn_CLibProfileSlowActivity *m_Top;
  int m_TopCnt;
  int m_Thread;
};

}  // namespace

// WalkFrames drives the visitor, whose Done fills Result and Top. The return value is the number
// of entries written to Top, which can be less than TopCnt; entries beyond it are left untouched.
int kvn_LibProfileAnalyzeSlowFrames(kvn_CLibProfileCollect &Collect, kvn_CUtilMemPool *Pool,
                                    kvn_CLibProfileSlowFrames &Result, kvn_CLibProfileSlowActivity *Top, int TopCnt,
                                    int Thread) {
  SlowFramesCopy V(Result, Top, TopCnt, Thread);
  Collect.WalkFrames(Pool, V);
  return V.m_Copied;
}
