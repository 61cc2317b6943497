// The profiled threads' states at the sampler's ticks, their waits for a
// processor carried in the markers, and the report's consistency check
// (lib_profile_threadstate.h).
#include "lib/profile/lib_profile_threadstate.h"

#include <algorithm>
#include <cmath>

#include "lib/profile/lib_profile_eval.h"
#include "lib/profile/lib_profile_thread.h"

static_assert(kvn_CLibProfileThreadStates::kSlotCnt == kvn_CLibProfileThreadStack::kMaxThreads,
              "one state slot per stack record slot");
static_assert(int(kvn_LibProfileStateUnknown) == int(kvn_CSysThreadSched::kUnknown) &&
                  int(kvn_LibProfileStateReady) == int(kvn_CSysThreadSched::kReady) &&
                  int(kvn_LibProfileStateOff) == int(kvn_CSysThreadSched::kOff),
              "the walk's states are the system layer's");

namespace {

// The check flags a thread when its samples' share of ready states is
// farther from the kernel's share than kStateZ binomial standard errors of
// that share plus kStateFloor. The samples come at random points of their
// steps, one per step, so only the steps in which the thread changed state
// add to the spread of their count of ready states, and it is far narrower
// than that of independent draws: over 179 healthy demo runs (2000
// samples; two free processors, real-time or normal, and one with a
// real-time sampler) the difference stayed within 1.01 binomial standard
// errors, 0.43 of one as the root mean square. One and a half pass that
// spread with room; the floor covers the few tens of microseconds by which
// a reading and its sample's stack copy are apart.
constexpr double kStateZ = 1.5;
constexpr double kStateFloor = 0.005;
//
// Two shares are held against the kernel's: that of all samples, and that
// of the samples left when those that found their thread woken behind the
// sampler are taken out. On a shared core the thread's timer and the
// sampler's fire together (a sleep's timer slack lets the kernel join
// them), the sampler runs first and finds the thread ready with the stack
// of its wait: such a sample says when the sampler ran, not what the
// thread did. The kernel counts the few microseconds the thread waited
// then, the samples a whole sample for each, so on one core with normal
// scheduling they stood in for the busy samples that the sampler missed
// while the thread ran (frames that wait 2 ms before 0.05 ms of work: 70
// to 90 samples of 2000 ready, all but a few of them woken, against a
// kernel share of 2.9 per cent, and so no note). Without them the missed
// work shows. Not every such sample is recognised (a thread that ran since
// its previous reading may have slept and woken again), so where they are
// many the share of all samples comes out too high instead, and says so.
// Where the sampler has a processor of its own they are a few per
// thousand, and both shares are the same.
//
// Fewer samples of known state than this say nothing either way.
constexpr int kMinKnown = 20;

}  // namespace

int64_t kvn_LibProfileQuantumNanos(float Interval) {
  const double Q = std::floor(double(Interval) * 1e9 / 64.0);
  return Q >= 1 && std::isfinite(Q) ? (Q < 1e15 ? static_cast<int64_t>(Q) : int64_t(1e15)) : 1;
}

void kvn_CLibProfileBusyTotal::Mark(const kvn_CLibProfileSchedReading &Now, bool Counted) {
  if (Counted && Now.m_Tid != 0 && Now.m_Tid == m_Prev.m_Tid && Now.m_Time >= m_Prev.m_Time &&
      Now.m_BusyNanos >= m_Prev.m_BusyNanos) {
    m_BusyNanos += Now.m_BusyNanos - m_Prev.m_BusyNanos;
    m_SpanNanos += Now.m_Time - m_Prev.m_Time;
    m_WokenCnt += Now.m_WokenCnt - m_Prev.m_WokenCnt;
  }
  m_Prev = Now;
}

kvn_CLibProfileThreadStates::~kvn_CLibProfileThreadStates() {
  for (Slot &S : m_Slots) kvn_SysThreadSchedClose(S.m_Files);
}

void kvn_CLibProfileThreadStates::PlanTick(Plan &P) {
  KVN_LIB_PROFILE_ASSERT_LOCKED("PlanTick");
  // Loop invariant: P holds the tracked threads from m_Cursor up to the
  // slot before I (taken modulo kSlotCnt).
  P.m_Cnt = 0;
  int Next = m_Cursor;
  for (int K = 0; K < kSlotCnt && P.m_Cnt < kReadsPerTick; ++K) {
    const int I = (m_Cursor + K) % kSlotCnt;
    const kvn_CLibProfileThreadStack *const Stack = kvn_CLibProfileThreadStack::InSlot(I);
    if (Stack == nullptr) continue;
    Next = (I + 1) % kSlotCnt;
    const int J = P.m_Cnt++;
    P.m_Slot[J] = I;
    P.m_Tid[J] = Stack->GetTid();
    // Moved out: while the reads run, the files are the plan's alone.
    P.m_Files[J] = m_Slots[I].m_Files;
    m_Slots[I].m_Files = kvn_CSysThreadSchedFiles{};
  }
  m_Cursor = Next;
}

void kvn_CLibProfileThreadStates::ReadPlan(Plan &P) {
  const auto Read = kvn_SysLoadRelaxed(kvn_SysThreadSchedReadFunc);
  for (int J = 0; J < P.m_Cnt; ++J) {
    P.m_Got[J] = kvn_CSysThreadSched{};
    Read(P.m_Files[J], P.m_Tid[J], P.m_Got[J]);
  }
}

void kvn_CLibProfileThreadStates::ApplyTick(int64_t Now, bool Rebase, Plan &P) {
  KVN_LIB_PROFILE_ASSERT_LOCKED("ApplyTick");
  // A slot whose record or thread changed starts afresh; the files follow
  // the tid at the next read.
  for (int I = 0; I < kSlotCnt; ++I) {
    Slot &S = m_Slots[I];
    const kvn_CLibProfileThreadStack *const Stack = kvn_CLibProfileThreadStack::InSlot(I);
    const int Tid = Stack != nullptr ? Stack->GetTid() : 0;
    if (Stack != S.m_Stack || Tid != S.m_Tid) {
      if (Stack == nullptr) kvn_SysThreadSchedClose(S.m_Files);
      S.m_Stack = Stack;
      S.m_Tid = Tid;
      S.m_Reading = {};
      S.m_Queued = S.m_Emitted = -1;
      S.m_Run = -1;
      S.m_State = 0;
    }
    S.m_Woken = false;
    if (Rebase) S.m_Emitted = -1;
    S.m_Code = 0;
  }
  for (int J = 0; J < P.m_Cnt; ++J) {
    Slot &S = m_Slots[P.m_Slot[J]];
    // A thread that left its slot while it was read: its reading and files
    // go; the slot's next thread is read at its turn.
    if (S.m_Stack == nullptr || S.m_Tid != P.m_Tid[J]) {
      kvn_SysThreadSchedClose(P.m_Files[J]);
      continue;
    }
    kvn_SysThreadSchedClose(S.m_Files);  // none: they were the plan's
    S.m_Files = P.m_Files[J];
    const kvn_CSysThreadSched &X = P.m_Got[J];
    int State = X.m_State;
    if (State != kvn_CSysThreadSched::kReady && State != kvn_CSysThreadSched::kOff) State = 0;
    S.m_Code = State;
    // Woken behind the sampler: ready on the sampler's own processor, so
    // waiting for it rather than running, and not run since a reading found
    // it off. (The kernel brings a running thread's processor time up to
    // date only now and then, a waiting one's is exact: a thread running
    // elsewhere can look as if it had not run.)
    S.m_Woken = State == kvn_CSysThreadSched::kReady && X.m_BehindReader && S.m_State == kvn_CSysThreadSched::kOff &&
                S.m_Run >= 0 && X.m_RunNanos == S.m_Run;
    S.m_State = State;
    S.m_Run = X.m_RunNanos;
    if (X.m_RunNanos >= 0 && X.m_QueuedNanos >= 0) {
      S.m_Reading = {S.m_Tid, Now, X.m_RunNanos + X.m_QueuedNanos, S.m_Reading.m_WokenCnt};
      S.m_Queued = X.m_QueuedNanos;
      // The first reading, or one after a stop, carries no wait; neither
      // does a count that went back (another thread now, or a broken one).
      if (S.m_Emitted < 0 || S.m_Queued < S.m_Emitted) S.m_Emitted = S.m_Queued;
    } else {
      S.m_Reading = {};
      S.m_Queued = S.m_Emitted = -1;
    }
  }
  P.m_Cnt = 0;
  // Every thread with a wait not yet carried carries some of it, read at
  // this tick or not.
  for (Slot &S : m_Slots) {
    if (S.m_Emitted < 0) continue;
    const int64_t Units = (S.m_Queued - S.m_Emitted) / m_Quantum;
    S.m_Code += kvn_kLibProfileStateCnt * static_cast<int>(std::min<int64_t>(Units, kvn_kLibProfileMaxQuanta));
  }
}

int kvn_CLibProfileThreadStates::CodeOf(const kvn_CLibProfileThreadStack *Stack) const {
  if (Stack == nullptr) return 0;
  const int I = Stack->GetSlot();
  return I >= 0 && I < kSlotCnt && m_Slots[I].m_Stack == Stack ? m_Slots[I].m_Code : 0;
}

void kvn_CLibProfileThreadStates::Commit(uint64_t Written) {
  for (int I = 0; I < kSlotCnt; ++I) {
    Slot &S = m_Slots[I];
    if (((Written >> I) & 1) == 0) continue;
    if (S.m_Emitted >= 0) S.m_Emitted += m_Quantum * kvn_LibProfileQuantaOfCode(S.m_Code);
    S.m_Reading.m_WokenCnt += S.m_Woken;
  }
}

void kvn_LibProfileCountStates(const kvn_CLibProfileFrameReader &Reader, int ThreadCnt, int *Ready, int *Known) {
  for (int T = 0; T < ThreadCnt; ++T) Ready[T] = Known[T] = 0;
  kvn_CLibProfileFrameReader::Frame F;
  while (Reader.NextFrame(F)) {
    kvn_CLibProfileFrameReader::Sample S;
    for (int I = F.m_Begin; Reader.NextSample(I, F.m_End, S); I = S.m_Next) {
      if (S.m_Thread >= ThreadCnt || S.m_State == kvn_LibProfileStateUnknown) continue;
      ++Known[S.m_Thread];
      Ready[S.m_Thread] += S.m_State == kvn_LibProfileStateReady;
    }
  }
}

bool kvn_LibProfileCheckStates(kvn_CUtilMsgHandler *MsgHandler, kvn_CUtilMsg &Msg, const kvn_CUtilStr &Info,
                               const char *Thread, int Ready, int Known, const kvn_CLibProfileBusyTotal &Total) {
  if (Known < kMinKnown || Total.m_SpanNanos <= 0) return false;
  const double Kernel = std::clamp(double(Total.m_BusyNanos) / double(Total.m_SpanNanos), 0.0, 1.0);
  auto Beyond = [Kernel](int R, int K) {
    if (K < kMinKnown) return false;
    const double Spread = kStateZ * std::sqrt(Kernel * (1.0 - Kernel) / double(K)) + kStateFloor;
    return std::fabs(double(R) / double(K) - Kernel) > Spread;
  };
  // The samples left without the woken ones, when they tell of missed
  // work; else all of them, either way.
  const int Woken = static_cast<int>(std::clamp<int64_t>(Total.m_WokenCnt, 0, Ready));
  if (Woken > 0 && Beyond(Ready - Woken, Known - Woken) && double(Ready - Woken) / double(Known - Woken) < Kernel) {
    Ready -= Woken;
    Known -= Woken;
  } else if (!Beyond(Ready, Known)) {
    return false;
  }
  const double Sampled = double(Ready) / double(Known);
  const char *const Text =
      Sampled < Kernel
          ? "Profile: Thread [1]: [2]% of its [4] samples found it ready to run, but the kernel counts [3]% of "
            "the time on a processor or waiting for one. The sampler missed the thread while it ran: its busy "
            "activities are under-counted, its waits over-counted."
          : "Profile: Thread [1]: [2]% of its [4] samples found it ready to run, but the kernel counts only [3]% "
            "of the time on a processor or waiting for one. The samples came while it ran or was about to run "
            "more often than its time allows: its shares are wrong (busy activities over-counted, or the ends "
            "of its waits counted as their whole).";
  kvn_LibProfileSendMsg(MsgHandler, Msg, "app/player/player.profile_state", Text, Info, Thread,
                        kvn_CUtilStrUtil::StrOfFloat(GuardedRatio(100.0 * Sampled), 0, 0, 1),
                        kvn_CUtilStrUtil::StrOfFloat(GuardedRatio(100.0 * Kernel), 0, 0, 1),
                        kvn_CUtilStrUtil::StrOfIntps(Known, 0, 0));
  return true;
}
