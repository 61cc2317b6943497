// The collector: its lifecycle, sampling thread and frame marks, and the
// report built from the complete frames of its buffer (the stack report is
// in lib_profile_stacks.cpp).
#include "lib/profile/lib_profile_collect.h"

#include <cassert>
#include <chrono>
#include <cmath>
#include <stdexcept>

#include <unistd.h>

#include "lib/profile/lib_profile_eval.h"
#include "lib/profile/lib_profile_record.h"
#include "lib/profile/lib_profile_thread.h"
#include "util/base/util_costr.h"
#include "util/base/util_mutexlock.h"
#include "util/base/util_sort.h"
#include "util/base/util_tree.h"
#include "util/mempool/util_mempool.h"
#include "util/mempool/util_mempool_array.h"

namespace {

constexpr int kDefaultSampleLimit = 0x100000;
constexpr float kDefaultInterval = 0.001f;
// Longest single sleep of the sampling thread, in seconds: intervals up to
// it are slept in one piece, longer ones in slices of it.
constexpr float kMaxSleepSlice = 1.0f;
// Shortest interval for which the sampling thread asks for raised
// scheduling. A raised sampler takes the core the moment it wakes, which is
// what keeps the report true on a shared core while it sleeps nearly all
// the time; one that wakes every few microseconds would hold that core
// against the profiled thread (at real-time and 10 us, frames took 17
// times as long on one core; at normal priority 4 times).
constexpr float kMinRaisedInterval = 50e-6f;
// A sample is late when it is taken more than kLateNanos after its
// deadline and the sampling thread waited more than kQueuedNanos for a
// processor since the previous sample. A sampler that gets its core only
// when the profiled thread blocks is late by the rest of the work in
// progress: a thread that works 0.09 ms between 0.3 ms waits makes it late
// by less than 0.1 ms, and its shares 15 points off. But a waking idle core
// is late by tens of microseconds by itself, without any wait for a
// processor, and lateness alone could not tell them apart (share of a 2 s
// run's samples later than 0.05 ms on a virtual machine of 15 cores:
// healthy runs 0.5 to 3.8 per cent, the blocking thread 2.6 to 6.8). The
// wait for a processor does: over 20 us in at most 1.2 per cent of the
// samples of healthy runs, in 11.5 to 16.3 of the blocking thread's.
// Absolute, not a share of the interval: a late sample shows the stack of
// that much later whatever the interval. Where the system does not say how
// long the thread waited, lateness alone decides.
constexpr int64_t kLateNanos = 20000;
constexpr int64_t kQueuedNanos = 20000;
// Earliest a real sleep of the sampling thread ends before its deadline, in
// nanoseconds: it aims early by at most 0.2 ms, the kernel's usual lateness.
constexpr int64_t kEarlyNanos = 200000;
// Time after a sample's start, in nanoseconds, beyond which a stack copy
// that keeps finding its thread's stack moved gives up after its first few
// checks: the module lock's hold per sample is its threads' depth to copy
// plus about this.
constexpr int64_t kCopyBudgetNanos = 200000;
// The share of late samples above which the report says so.
constexpr double kMaxLateShare = 0.03;
// Decimals that show kLateNanos in milliseconds exactly in the late message.
constexpr int kLateDecimals = [] {
  int D = 0;
  for (int64_t Unit = 1000000; D < 6 && kLateNanos % Unit != 0; Unit /= 10) ++D;
  return D;
}();

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A uniform random number in [0, 1) from a splitmix64 step: cheap, and
// good enough to scatter sample times.
double NextUnitRandom(uint64_t &State) {
  uint64_t Z = (State += 0x9e3779b97f4a7c15u);
  Z = (Z ^ (Z >> 30)) * 0xbf58476d1ce4e5b9u;
  Z = (Z ^ (Z >> 27)) * 0x94d049bb133111ebu;
  return static_cast<double>((Z ^ (Z >> 31)) >> 11) * 0x1.0p-53;
}

// Says when the sampler fell behind: SampleCnt samples in TotTime seconds
// of counted frames, below 95 per cent of one per Interval by more than the
// one sample that counting whole samples can lose. A sampler that gets the
// core only when the profiled thread blocks misses what follows each wait:
// its shares are wrong without looking so, unless the report says it.
void SendRateMsg(kvn_CUtilMsgHandler *MsgHandler, kvn_CUtilMsg &Msg, const kvn_CUtilStr &Info, int SampleCnt,
                 float TotTime, float Interval) {
  const double Asked = double(TotTime) / double(Interval);
  if (!(double(SampleCnt) < 0.95 * Asked - 1.0)) return;
  kvn_LibProfileSendMsg(MsgHandler, Msg, "app/player/player.profile_rate",
                        "Profile: Sample rate [2]/s of [1]/s asked. The sampler did not keep up; shares are less "
                        "accurate.",
                        Info, kvn_CUtilStrUtil::StrOfFloat(GuardedRatio(1.0 / double(Interval)), 0, 0, 1),
                        kvn_CUtilStrUtil::StrOfFloat(GuardedRatio(double(SampleCnt) / double(TotTime)), 0, 0, 1));
}

// Says when samples came late: LateCnt of the SampleCnt samples of the
// counted frames, above kMaxLateShare of them by more than the one sample
// that a single stall of the machine makes. A sampler that shares the
// profiled thread's core and gets it only when that thread blocks keeps
// nearly its whole rate, but samples what runs after each wait only at the
// next wait: its shares are wrong, and the rate message cannot tell.
void SendLateMsg(kvn_CUtilMsgHandler *MsgHandler, kvn_CUtilMsg &Msg, const kvn_CUtilStr &Info, int SampleCnt,
                 int LateCnt) {
  if (!(double(LateCnt) > kMaxLateShare * double(SampleCnt) + 1.0)) return;
  kvn_LibProfileSendMsg(MsgHandler, Msg, "app/player/player.profile_late",
                        "Profile: [1]% of samples came more than [2]ms late; shares are less accurate.",
                        Info, kvn_CUtilStrUtil::StrOfFloat(GuardedRatio(100.0 * LateCnt / SampleCnt), 0, 0, 1),
                        kvn_CUtilStrUtil::StrOfFloat(static_cast<float>(kLateNanos * 1e-6), 0, 0, kLateDecimals));
}

}  // namespace

kvn_CLibProfileCollect::kvn_CLibProfileCollect(kvn_CUtilMsgHandler *MsgHandler,
                                               const kvn_CUtilStr &Info, int SampleLimit,
                                               float Interval)
    // The handler is held before m_Activity is built, whose stack record
    // may fail to allocate: every failure then throws with the handler
    // held, so its reference is released (a handler nobody else holds is
    // deleted).
    : m_Info((m_MsgHandler = MsgHandler, Info)), m_Activity(kvn_SysThreadGetCurrent()) {
  // The failures below also destroy the members built so far, which ends
  // the tracking that m_Activity began.
  if (!m_Activity.OwnsTracking())
    throw std::logic_error(
        "kvn_CLibProfileCollect: another collector is alive, or the last one's thread is still stopped inside "
        "a hook; one at a time is supported");
  m_SampleLimit = SampleLimit <= 0 ? kDefaultSampleLimit : SampleLimit;
  m_SampleCnt = 0;
  m_FrameSampleCnt = 0;
  // Throws std::bad_alloc for a limit whose byte size the hook cannot take.
  m_SampleArray.Alloc(m_SampleLimit);
  // A complete frame takes two positions at least: a sample's marker and
  // its frame end.
  m_FrameTimes.Alloc(m_SampleLimit / 2 + 1);
  m_SampleEndMark.Alloc(kvn_kLibProfileMarkCnt);
  // A non-finite interval would make the sampling thread sleep forever and
  // destruction wait for it.
  m_Interval = (Interval > 0 && std::isfinite(Interval)) ? Interval : kDefaultInterval;
  m_States.SetInterval(m_Interval);
  m_FrameCnt = 0;
  m_FrameTime = 0;
  m_TotTime = 0;
  m_PrevActivityCnt = 0;
  m_FrameActivityCnt = 0;
  m_TotActivityCnt = 0;
  m_FrameLateCnt = 0;
  m_TotLateCnt = 0;
  m_DeadlineStale = false;
  m_Running = false;
  m_FirstFrame = true;
  m_FinishThread = false;
  m_Pid = getpid();
  for (int &E : m_SlotEntry) E = -1;
  if (!ThreadCreate(0))
    throw std::runtime_error("kvn_CLibProfileCollect: the sampling thread could not be created");
  if (m_Interval >= kMinRaisedInterval) ThreadSetPriority(2);
}

kvn_CLibProfileCollect::~kvn_CLibProfileCollect() {
  // The recorder's thread first: a write-out in progress is abandoned (its
  // output refuses bytes, its temporary files go) and the thread ends.
  if (m_Rec != nullptr) {
    {
      kvn_CUtilMutexLock Lock(&kvn_LibProfileMutex());
      m_Rec->m_Finish = true;
    }
    m_Rec->m_Abandon.store(true);
    m_Rec->m_Wake.fetch_add(1);
    m_Rec->m_Wake.notify_all();
    kvn_LibProfileRecorderJoin(*m_Rec);
  }
  SetFinishThread();
  ThreadResume();
  ThreadWaitFinished();
  // The added threads' tracking ends here; the constructing thread's with
  // m_Activity. Each waits until its thread is outside its hooks, all of
  // them together for one handshake's time at most: an added thread
  // stopped inside its hook is left with its record, which is its own.
  kvn_CUtilMutexLock Lock(&kvn_LibProfileMutex());
  const int64_t Deadline = NowNanos() + kvn_CLibProfileThreadStack::kHandshakeNanos;
  for (int Slot = 1; Slot <= kMaxAddedThreads; ++Slot)
    if (m_SlotEntry[Slot] >= 0)
      if (kvn_CLibProfileThreadStack *const S = kvn_CLibProfileThreadStack::InSlot(Slot)) S->Untrack(false, Deadline);
  delete m_Rec;
}

namespace {

// Copies Name into Out (Len bytes), cut before a character that would not
// fit whole.
void CopyThreadName(char *Out, int Len, const char *Name) {
  int N = 0;
  if (Name != nullptr)
    while (N < Len - 1 && Name[N] != '\0') ++N;
  if (Name != nullptr && Name[N] != '\0')
    while (N > 0 && (static_cast<unsigned char>(Name[N]) & 0xc0) == 0x80) --N;
  for (int I = 0; I < N; ++I) Out[I] = Name[I];
  Out[N] = '\0';
}

}  // namespace

bool kvn_CLibProfileCollect::AddThread(const char *ThreadName) {
  kvn_CUtilMutexLock Lock(&kvn_LibProfileMutex());
  if (getpid() != m_Pid) return false;
  // Whether the calling thread is profiled is its own record's to say: the
  // system may give a new thread the handle of one that ended, even the
  // constructing thread's.
  if (const kvn_CLibProfileThreadStack *const Mine = kvn_CLibProfileThreadStack::Current();
      Mine != nullptr && Mine->IsTracked())
    return false;
  int Slot = 1;
  while (Slot <= kMaxAddedThreads && kvn_CLibProfileThreadStack::InSlot(Slot) != nullptr) ++Slot;
  if (Slot > kMaxAddedThreads || m_ThreadEntryCnt == kMaxThreadEntries) {
    if (!m_ThreadLimitSent) {
      m_ThreadLimitSent = true;
      kvn_CUtilMsg Msg;
      kvn_LibProfileSendMsg(m_MsgHandler.Get(), Msg, "app/player/player.profile_thread_limit",
                            "Profile: Thread limit reached ([1] at once, [2] since the last reset); thread '[3]' "
                            "and any others added before the next reset are not profiled.",
                            m_Info, kvn_CUtilStrUtil::StrOfIntps(kMaxAddedThreads, 0, 0),
                            kvn_CUtilStrUtil::StrOfIntps(kMaxThreadEntries, 0, 0),
                            ThreadName != nullptr ? ThreadName : "");
    }
    return false;
  }
  kvn_CLibProfileThreadStack *Stack;
  try {
    // The tags are taken once, at the first added thread, so that a
    // collector without one allocates what it always did; the entries grow.
    if (m_ThreadTags.Get() == nullptr) m_ThreadTags.Alloc(kMaxThreadEntries);
    if (m_ThreadEntryCnt == m_ThreadEntryCap) {
      const int Cap = m_ThreadEntryCap == 0 ? 16 : 2 * m_ThreadEntryCap;
      kvn_CUtilOwnArray<ThreadEntry> Bigger;
      Bigger.Alloc(Cap);
      for (int I = 0; I < m_ThreadEntryCnt; ++I) Bigger.Get()[I] = m_ThreadEntries.Get()[I];
      m_ThreadEntries.Swap(Bigger);
      m_ThreadEntryCap = Cap;
    }
    Stack = &kvn_CLibProfileThreadStack::Mine();
  } catch (...) {
    return false;
  }
  Stack->Track(Slot, nullptr, nullptr, nullptr);
  // A thread that ended in this slot since the last sample is no longer
  // tracked, whatever its entry says.
  if (m_SlotEntry[Slot] >= 0) m_ThreadEntries.Get()[m_SlotEntry[Slot]].m_Slot = -1;
  const int64_t Cnt = Stack->GetCnt();
  ThreadEntry &E = m_ThreadEntries.Get()[m_ThreadEntryCnt];
  CopyThreadName(E.m_Name, kThreadNameLen, ThreadName);
  E.m_Slot = Slot;
  E.m_InFrame = false;
  E.m_TotActivityCnt = 0;
  E.m_FrameActivityCnt = 0;
  E.m_PrevCnt = Cnt;
  E.m_LastCnt = Cnt;
  E.m_Busy = {};
  m_SlotEntry[Slot] = m_ThreadEntryCnt++;
  return true;
}

void kvn_CLibProfileCollect::RemoveThread() {
  kvn_CUtilMutexLock Lock(&kvn_LibProfileMutex());
  kvn_CLibProfileThreadStack *const Mine = kvn_CLibProfileThreadStack::Current();
  if (Mine == nullptr || !Mine->IsTracked() || Mine->GetSlot() < 1) return;
  const int Slot = Mine->GetSlot();
  if (m_SlotEntry[Slot] >= 0) {
    ThreadEntry &E = m_ThreadEntries.Get()[m_SlotEntry[Slot]];
    E.m_LastCnt = Mine->GetCnt();
    E.m_Slot = -1;
  }
  m_SlotEntry[Slot] = -1;
  Mine->Untrack();
}

int64_t kvn_CLibProfileCollect::ThreadCnt(const ThreadEntry &E) const {
  const kvn_CLibProfileThreadStack *const S = E.m_Slot >= 0 ? kvn_CLibProfileThreadStack::InSlot(E.m_Slot) : nullptr;
  return S != nullptr ? S->GetCnt() : E.m_LastCnt;
}

kvn_CLibProfileFrameReader kvn_CLibProfileCollect::MakeReader() const {
  return kvn_CLibProfileFrameReader(m_SampleArray.Get(), m_SampleEndMark.Get(), m_FrameSampleCnt, m_FrameTimes.Get(),
                                    m_ThreadTags.Get(), m_ThreadEntryCnt);
}

void kvn_CLibProfileCollect::Start() {
  kvn_CUtilMutexLock Lock(&kvn_LibProfileMutex());
  if (m_Running) return;
  ThreadResume();
  m_Running = true;
  m_FirstFrame = true;
  m_DeadlineStale = true;
}

void kvn_CLibProfileCollect::Stop() {
  kvn_CUtilMutexLock Lock(&kvn_LibProfileMutex());
  if (!m_Running) return;
  // Suspending under the lock: the sampling thread is not inside the lock
  // now, and the held flag is visible to it once it next acquires.
  ThreadSuspend();
  m_Running = false;
  m_FirstFrame = true;
  // A hitch that waits for its frames after is written with those it has.
  if (m_Rec != nullptr) RecHandOver(*m_Rec, -1);
}

void kvn_CLibProfileCollect::Reset() {
  kvn_CUtilMutexLock Lock(&kvn_LibProfileMutex());
  Stop();
  m_FrameSampleCnt = 0;
  m_SampleCnt = 0;
  m_Running = false;
  m_FirstFrame = true;
  m_FrameCnt = 0;
  m_TotTime = 0;
  m_TotActivityCnt = 0;
  m_FrameLateCnt = 0;
  m_TotLateCnt = 0;
  m_States.m_Main = {};
  if (m_Rec != nullptr) {
    // Emptied by moving the head, never back: a reader copying the ring now
    // keeps what it copies. A write-out asked for before is void.
    kvn_CLibProfileRecorderState &R = *m_Rec;
    R.m_HeadPos = R.m_FrameEndPos = R.m_WritePos;
    R.m_HeadFrame = R.m_FrameBase = R.m_NextFrame;
    R.m_HeadPair = R.m_NextPair;
    R.m_FrameLateCnt = 0;
    R.m_Clock = 0;
    R.m_RecentCnt = R.m_RecentNext = R.m_SinceMedian = 0;
    R.m_Median = 0;
    R.m_WriteOutCnt = 0;
    R.m_LastHitchStart = 0;
    R.m_Pending.m_Frame = R.m_Due.m_Frame = -1;
    ++R.m_Generation;
  }
  // The buffer holds no tag any more: only the threads still profiled keep
  // an entry, in their order, with their totals cleared.
  int Kept = 0;
  for (int I = 0; I < m_ThreadEntryCnt; ++I) {
    ThreadEntry E = m_ThreadEntries.Get()[I];
    if (E.m_Slot < 0) continue;
    E.m_TotActivityCnt = 0;
    E.m_InFrame = false;
    E.m_Busy = {};
    m_SlotEntry[E.m_Slot] = Kept;
    m_ThreadEntries.Get()[Kept++] = E;
  }
  m_ThreadEntryCnt = Kept;
  m_ThreadLimitSent = false;
}

int kvn_CLibProfileCollect::ThreadMain() {
  // Sample K is meant for Start + (K + U) steps of one interval, U a random
  // point of its own step: the samples keep the asked rate on average and
  // cannot lock in phase with frames of a regular length, which would count
  // a short activity in every frame or in none. The sampler sleeps until
  // that time, so neither a sample's own cost nor a late wake-up moves the
  // samples after it. A sample taken after its step has passed causes no
  // burst: the next one is meant for the step that holds the present time
  // if its point is still ahead, else for the step after it, and the steps
  // skipped are missing from the rate the report judges. (Going straight
  // to the step after the present cost a late sample the next step too:
  // 1 per cent of the rate where wake-ups came tens of microseconds late.)
  // Steps are counted in a double, exact for far more samples than any run
  // takes, and in range for any interval.
  const double StepNanos = double(m_Interval) * 1e9;
  int64_t Start = NowNanos();
  uint64_t Random = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(this)) ^ static_cast<uint64_t>(Start);
  double Step = 0;  ///< the step of the next sample
  for (;;) {
    if (GetFinishThread()) return 0;
    // Capped at 30 years from the start, so that it stays in range for any
    // interval.
    auto DeadlineOf = [&](double K) {
      return Start + static_cast<int64_t>(std::fmin((K + NextUnitRandom(Random)) * StepNanos, 1e18));
    };
    int64_t Deadline = DeadlineOf(Step);
    if (Deadline < NowNanos()) Deadline = DeadlineOf(++Step);
    // A long interval is slept in slices with a look at the finish flag
    // between them, so that destruction never waits for more than a slice
    // (an interval of an hour, or of 1e30 seconds, would hang it). One
    // sleep call per sample otherwise: a sleep that returns early (a test's
    // stepping sleep, or one that aims early by the kernel's usual
    // lateness) is not slept again.
    float Left = static_cast<float>(double(Deadline - NowNanos()) * 1e-9);
    for (; Left > kMaxSleepSlice; Left -= kMaxSleepSlice) {
      kvn_SysSleep(kMaxSleepSlice);
      if (GetFinishThread()) return 0;
    }
    if (Left > 0) kvn_SysSleep(Left);
    const int64_t SampleTime = CatchSample(Deadline);
    // A sleep that ended far earlier than any real sleep does (a test's
    // stepping sleep) did not sleep: the grid moves so that this sample
    // counts as taken at its deadline, and the next deadline stays within
    // two steps of the present.
    if (Deadline - SampleTime > kEarlyNanos) Start -= Deadline - SampleTime;
    const double Now = std::floor(double(SampleTime - Start) / StepNanos);
    Step = std::fmax(Step + 1, std::isfinite(Now) ? Now : Step + 1);
  }
}

namespace {

// The one writer of a sample: the names that Next gives (innermost first,
// null when there are no more), then the end-of-sample marker, as far as
// there is room; names that do not fit are dropped and the sample is cut.
// Returns the new count of written positions.
template <class NextFn>
int WriteSample(const char **Data, int Cnt, int Limit, const char *Mark, NextFn Next) {
  for (const char *Name; Cnt < Limit && (Name = Next()) != nullptr;) Data[Cnt++] = Name;
  if (Cnt < Limit) Data[Cnt++] = Mark;
  return Cnt;
}

}  // namespace

int64_t kvn_CLibProfileCollect::CatchSample(int64_t Deadline) {
  // The run-queue read costs a read of a file (about half a microsecond),
  // and each profiled thread's state two more (about 3 us): taken outside
  // the lock, which frame marks and reports wait for. Only the sampling
  // thread reads and applies the threads' states, so nothing else moves
  // what the plan holds meanwhile.
  // The tick's time on the sampler's grid: when it began, before the reads
  // below, so that what they cost moves no later deadline.
  const int64_t Began = NowNanos();
  const int64_t Queued = kvn_SysLoadRelaxed(kvn_SysThreadQueuedNanosFunc)();
  kvn_CLibProfileThreadStates::Plan StatePlan;
  {
    kvn_CUtilMutexLock Lock(&kvn_LibProfileMutex());
    m_States.PlanTick(StatePlan);
  }
  kvn_CLibProfileThreadStates::ReadPlan(StatePlan);
  kvn_CUtilMutexLock Lock(&kvn_LibProfileMutex());
  // Read under the lock: waiting for it makes a sample late too. A sample
  // that Stop held until the next Start is late by the time stopped, which
  // says nothing of the sampler. Deadline is never below 0, so the
  // difference cannot overflow.
  const int64_t Now = NowNanos();
  const bool Waited = Queued < 0 || m_PrevQueued < 0 || Queued - m_PrevQueued > kQueuedNanos;
  m_PrevQueued = Queued;
  const bool Late = Now - Deadline > kLateNanos && Waited && !m_DeadlineStale;
  m_States.ApplyTick(Now, m_DeadlineStale, StatePlan);
  m_DeadlineStale = false;
  // The copies' checks beyond the first few stop here, so that the lock's
  // hold per sample stays bounded by the stacks' depth plus this.
  const int64_t CopyDeadline = Now + kCopyBudgetNanos;
  [[maybe_unused]] const int Before = m_SampleCnt;
  // In recorder mode the tick is written whole into the recorder's scratch
  // first, then into the ring.
  const bool Rec = m_Rec != nullptr;
  const char **const Data = Rec ? m_Rec->m_Scratch.Get() : m_SampleArray.Get();
  const int Limit = Rec ? m_Rec->m_ScratchCap : m_SampleLimit;
  const char *const Mark = m_SampleEndMark.Get();
  int Cnt = Rec ? 0 : m_SampleCnt;
  // Every profiled thread's stack at this tick, from its record and without
  // its help; layers without a name are left out, a thread without a record
  // (the constructing one's tracking ended) gives the marker alone. A
  // thread whose stack moved under every check of its copy loses its own
  // sample of this tick (counted in m_SkippedCnt); the others keep theirs.
  // The constructing thread's frames are every thread's, so a tick without
  // its sample has none of any thread. An added thread's sample begins with
  // its tag.
  auto Append = [&](const kvn_CLibProfileThreadStack *Stack, const char *Tag) {
    const int Start = Cnt;
    if (Tag != nullptr && Cnt < Limit) Data[Cnt++] = Tag;
    if (Stack != nullptr) {
      const int NameCnt = Stack->CopyNames(Data + Cnt, Limit - Cnt, CopyDeadline);
      if (NameCnt < 0) {
        Cnt = Start;
        ++m_SkippedCnt;
        return false;
      }
      Cnt += NameCnt;
    }
    if (Cnt < Limit) Data[Cnt++] = Mark + m_States.CodeOf(Stack);
    return true;
  };
  if (!Append(kvn_CLibProfileThreadStack::InSlot(0), nullptr)) return Began;
  uint64_t Sampled = 1;  ///< slots with a sample in this tick
  for (int Slot = 1; Slot <= kMaxAddedThreads && m_ThreadEntryCnt > 0; ++Slot) {
    const int Entry = m_SlotEntry[Slot];
    if (Entry < 0) continue;
    const kvn_CLibProfileThreadStack *const Stack = kvn_CLibProfileThreadStack::InSlot(Slot);
    ThreadEntry &E = m_ThreadEntries.Get()[Entry];
    if (Stack == nullptr) {
      // Its thread ended since the last tick.
      E.m_Slot = -1;
      m_SlotEntry[Slot] = -1;
      continue;
    }
    E.m_LastCnt = Stack->GetCnt();
    if (!Append(Stack, m_ThreadTags.Get() + Entry)) continue;
    Sampled |= uint64_t(1) << Slot;
  }
  if (!Rec) {
    m_SampleCnt = Cnt;
  } else if ((Cnt == Limit && !kvn_LibProfileIsMark(Data[Cnt - 1], Mark)) || !RecCommit(Data, Cnt)) {
    // A tick cut at the scratch's end, or without room in the ring: its
    // waits go to the next tick's samples.
    if (Cnt == Limit && !kvn_LibProfileIsMark(Data[Cnt - 1], Mark)) ++m_Rec->m_DroppedTicks;
    return Began;
  }
  m_States.Commit(Sampled);
  for (int Slot = 1; Slot <= kMaxAddedThreads; ++Slot)
    if (((Sampled >> Slot) & 1) != 0) m_ThreadEntries.Get()[m_SlotEntry[Slot]].m_InFrame = true;
  if (Late) ++m_FrameLateCnt;
  // The sample just written: checking the whole frame in progress would make
  // a long frame quadratic in debug builds.
  assert(Rec || CheckSampleBuffer(Before) == nullptr);
  return Began;
}

void kvn_CLibProfileCollect::AppendSample(const char *const *Names, int NameCnt) {
  KVN_LIB_PROFILE_ASSERT_LOCKED("AppendSample");
  int K = 0;
  m_SampleCnt = WriteSample(m_SampleArray.Get(), m_SampleCnt, m_SampleLimit, m_SampleEndMark.Get(),
                            [&] { return K < NameCnt ? Names[K++] : static_cast<const char *>(nullptr); });
}

const char *kvn_CLibProfileCollect::CheckSampleBuffer(int From) const {
  KVN_LIB_PROFILE_ASSERT_LOCKED("CheckSampleBuffer");
  if (!(0 <= m_FrameSampleCnt && m_FrameSampleCnt <= m_SampleCnt && m_SampleCnt <= m_SampleLimit))
    return "counters out of order: 0 <= frame count <= written <= limit";
  const char *const *Data = m_SampleArray.Get();
  const char *const Mark = m_SampleEndMark.Get();
  if (Mark == nullptr) return "the end-of-sample marker is null";
  const bool Full = m_FrameSampleCnt == m_SampleLimit;
  // Before the buffer fills, the evaluated positions end with a frame end.
  if (!Full && m_FrameSampleCnt > 0 && Data[m_FrameSampleCnt - 1] != nullptr)
    return "the evaluated positions do not end with a frame end";
  // Every frame holds at least one sample, every sample before a frame end
  // has its marker; only a tail at the limit may end with a cut sample.
  // The check starts at a frame boundary, or right after a sample of the
  // frame in progress, where a writer of one sample checks just that one.
  bool InSample = false;  // names since the last marker
  const bool AfterSample = From > 0 && From <= m_SampleCnt && kvn_LibProfileMarkCode(Data[From - 1], Mark) >= 0;
  int FrameSamples = AfterSample ? 1 : 0;
  if (From < 0 || From > m_SampleCnt || (From > 0 && From < m_SampleCnt && Data[From - 1] != nullptr && !AfterSample))
    return "the check does not start at a frame or sample boundary";
  for (int I = From; I < m_SampleCnt; ++I) {
    if (Data[I] == nullptr) {
      if (InSample) return "a frame end inside a sample";
      if (FrameSamples == 0) return "an empty frame";
      if (I >= m_FrameSampleCnt) return "a frame end after the evaluated positions";
      FrameSamples = 0;
    } else if (kvn_LibProfileMarkCode(Data[I], Mark) >= 0) {
      InSample = false;
      ++FrameSamples;
    } else {
      InSample = true;
    }
  }
  if (InSample && m_SampleCnt != m_SampleLimit) return "a cut sample before the buffer is full";
  return nullptr;
}

void kvn_CLibProfileCollect::SetFinishThread() {
  kvn_CUtilMutexLock Lock(&kvn_LibProfileMutex());
  m_FinishThread = true;
}

bool kvn_CLibProfileCollect::GetFinishThread() {
  kvn_CUtilMutexLock Lock(&kvn_LibProfileMutex());
  return m_FinishThread;
}

namespace {

// Out of line, so that the frame mark keeps a small stack frame: the
// message lives on the stack.
__attribute__((noinline, cold)) void SendFullMsg(kvn_CUtilMsgHandler *Handler, const kvn_CUtilStr &Info,
                                                 int SampleLimit) {
  kvn_CUtilMsg Msg;
  kvn_LibProfileSendMsg(Handler, Msg, "app/player/player.profile_full",
                        "Profile: Sample limit [1] reached. No more data will be collected. ", Info,
                        kvn_CUtilStrUtil::StrOfIntps(SampleLimit, 0, 0));
}

}  // namespace

void kvn_CLibProfileCollect::CatchFrame() {
  MarkFrame([this] { return m_TimeState.Update(); });
}

void kvn_CLibProfileCollect::CatchFrameOfLength(float Seconds) {
  MarkFrame([Seconds] { return Seconds; });
}

template <class TimeFn>
void kvn_CLibProfileCollect::MarkFrame(TimeFn TakeTime) {
  kvn_CUtilMutexLock Lock(&kvn_LibProfileMutex());
  if (!m_Running) return;
  const int64_t Prev = m_PrevActivityCnt;
  const int64_t Cur = kvn_SysLoadRelaxed(kvn_CLibProfileActivity::m_Cnt);
  m_PrevActivityCnt = Cur;
  const float FrameTime = TakeTime();
  // Late samples count with the frame that holds them, or not at all.
  const int LateCnt = m_FrameLateCnt;
  m_FrameLateCnt = 0;
  // What the frame in progress took: a mark that finds no sample since the
  // last frame end closes nothing, and its time and activities go to the
  // frame that the next mark closes, for every thread alike. Counted: this
  // mark adds to the frame in progress; Closed: it ends it.
  bool Counted = false, Closed = false;
  struct ThreadTotals {
    kvn_CLibProfileCollect &C;
    const bool &Counted;
    const bool &Closed;
    ~ThreadTotals() {
      C.m_States.m_Main.Mark(C.m_States.ReadingOf(0), Counted);
      for (int I = 0; I < C.m_ThreadEntryCnt; ++I) {
        ThreadEntry &E = C.m_ThreadEntries.Get()[I];
        const int64_t Cnt = C.ThreadCnt(E);
        E.m_Busy.Mark(E.m_Slot >= 0 ? C.m_States.ReadingOf(E.m_Slot) : kvn_CLibProfileSchedReading{},
                      Counted && E.m_InFrame);
        if (Counted) E.m_FrameActivityCnt += static_cast<uint32_t>(Cnt - E.m_PrevCnt);
        E.m_PrevCnt = Cnt;
        if (!Closed && Counted) continue;
        if (Closed && E.m_InFrame) {
          E.m_TotActivityCnt += E.m_FrameActivityCnt;
          if (C.m_Rec != nullptr) C.RecPushPair(I, E.m_FrameActivityCnt);
        }
        E.m_FrameActivityCnt = 0;
        E.m_InFrame = false;
      }
    }
  } Threads{*this, Counted, Closed};
  if (m_FirstFrame) {
    m_FirstFrame = false;
    m_SampleCnt = m_FrameSampleCnt;
    if (m_Rec != nullptr) m_Rec->m_WritePos = m_Rec->m_FrameEndPos, m_Rec->m_FrameLateCnt = 0;
    m_FrameTime = 0;
    m_FrameActivityCnt = 0;
    return;
  }
  if (m_Rec != nullptr) {
    Counted = true;
    Closed = RecMark(FrameTime, static_cast<uint32_t>(Cur - Prev), LateCnt);
    return;
  }
  // Once the buffer is full its frames no longer change, so neither may the
  // totals that the report divides by their number.
  if (m_FrameSampleCnt == m_SampleLimit) return;
  const bool HasSamples = m_SampleCnt > m_FrameSampleCnt;
  [[maybe_unused]] const int FrameBegin = m_FrameSampleCnt;
  if (HasSamples && m_SampleCnt >= m_SampleLimit) {
    // No room for the frame end: this frame never closes and adds nothing.
    m_FrameSampleCnt = m_SampleCnt;
  } else {
    m_FrameTime += FrameTime;
    m_FrameActivityCnt += static_cast<uint32_t>(Cur - Prev);
    m_TotLateCnt += LateCnt;
    Counted = true;
    if (!HasSamples) return;
    Closed = true;
    m_FrameTimes.Get()[m_FrameCnt++] = m_FrameTime;
    m_TotTime += m_FrameTime;
    m_TotActivityCnt += m_FrameActivityCnt;
    m_FrameTime = 0;
    m_FrameActivityCnt = 0;
    m_SampleArray.Get()[m_SampleCnt++] = nullptr;
    m_FrameSampleCnt = m_SampleCnt;
    assert(CheckSampleBuffer(FrameBegin) == nullptr);
    if (m_SampleCnt < m_SampleLimit) return;
  }
  // The buffer is full, whether the last position took a name, a marker or
  // this frame end: say so once per fill.
  SendFullMsg(m_MsgHandler.Get(), m_Info, m_SampleLimit);
}

// ---------------------------------------------------------------------------
// Evaluation and report
//
// The report reads the complete frames of the buffer, finds the best frames
// (fewest samples) and the worst frames (most samples), counts every sample
// once under each of its keys in an entry tree: the total entry ('', ''),
// (X, '') and ('', X) for every name X of the sample, and (X, Y) for every
// two names of it with X the outer one. The entries are then keyed into
// groups, sorted into report order and sent as messages. Names are compared
// by their characters and never copied; every temporary lives in the pool.

// One counted pair of names.
struct kvn_CLibProfileEntry {
  kvn_CUtilCoStr m_Name1;  ///< first name; entries with equal first names form a group
  kvn_CUtilCoStr m_Name2;  ///< second name
  int m_CntAll = 0;        ///< evaluated samples counted for the pair
  int m_CntBest = 0;       ///< of these, samples in best frames
  int m_CntWorst = 0;      ///< of these, samples in worst frames
  int m_GroupKey = 0;      ///< minus the count of the entry that opens the group
  int m_OwnKey = 0;        ///< minus m_CntAll
};

namespace {

const char kEmptyName[] = "";

// Search key of the entry tree.
struct kvn_CLibProfileEntryKey {
  kvn_CUtilCoStr m_Name1;
  kvn_CUtilCoStr m_Name2;
};

// Name-pair comparison: first names, then second names, by characters.
int kvn_LibProfileComparePair(const kvn_CLibProfileEntry *E, const kvn_CLibProfileEntryKey &K) {
  const int R = CompareNames(E->m_Name1, K.m_Name1);
  return R != 0 ? R : CompareNames(E->m_Name2, K.m_Name2);
}
// The tree tests, found by argument-dependent lookup in this namespace.
bool kvn_UtilTreeLess(kvn_CLibProfileEntry *const &E, const kvn_CLibProfileEntryKey &K) {
  return kvn_LibProfileComparePair(E, K) < 0;
}
bool kvn_UtilTreeEqual(kvn_CLibProfileEntry *const &E, const kvn_CLibProfileEntryKey &K) {
  return kvn_LibProfileComparePair(E, K) == 0;
}

// The entry order: group key, first name, own key, second name.
struct kvn_CLibProfileEntryCompare {
  int Compare(const kvn_CLibProfileEntry *A, const kvn_CLibProfileEntry *B) const {
    if (A->m_GroupKey != B->m_GroupKey) return A->m_GroupKey < B->m_GroupKey ? -1 : 1;
    int R = CompareNames(A->m_Name1, B->m_Name1);
    if (R != 0) return R;
    if (A->m_OwnKey != B->m_OwnKey) return A->m_OwnKey < B->m_OwnKey ? -1 : 1;
    return CompareNames(A->m_Name2, B->m_Name2);
  }
  bool Less(const kvn_CLibProfileEntry *A, const kvn_CLibProfileEntry *B) const {
    return Compare(A, B) == -1;
  }
};

// One name occurrence of a sample; m_Pos is minus its index in the sample
// (0 innermost). Ascending order groups equal names, outermost first.
struct kvn_CLibProfileNamePos {
  kvn_CUtilCoStr m_Name;
  int32_t m_Pos = 0;
  int Compare(const kvn_CLibProfileNamePos &B) const {
    const int R = CompareNames(m_Name, B.m_Name);
    if (R != 0) return R;
    return m_Pos < B.m_Pos ? -1 : m_Pos > B.m_Pos ? 1 : 0;
  }
  bool operator<(const kvn_CLibProfileNamePos &B) const { return Compare(B) == -1; }
};

// One distinct name of a sample at its outermost position. Ascending order
// runs from the outermost name to the innermost.
struct kvn_CLibProfilePosName {
  int32_t m_Pos = 0;
  kvn_CUtilCoStr m_Name;
  int Compare(const kvn_CLibProfilePosName &B) const {
    if (m_Pos != B.m_Pos) return m_Pos < B.m_Pos ? -1 : 1;
    return CompareNames(m_Name, B.m_Name);
  }
  bool operator<(const kvn_CLibProfilePosName &B) const { return Compare(B) == -1; }
};

}  // namespace

void kvn_CLibProfileCollect::Report(kvn_CUtilMemPool *Pool) {
  kvn_CLibProfileReadScope Scope(Pool);
  Pool = Scope.GetPool();
  kvn_CLibProfileView View = TakeView(Scope);

  // The constructing thread's evaluation message counts the positions that
  // the buffer would hold without the added threads' samples.
  int Positions = View.m_End;
  if (View.m_ThreadEntryCnt > 0) {
    const kvn_CLibProfileFrameReader Reader = View.Reader();
    bool Start = true, Tagged = false;
    for (int I = 0; I < View.m_End; ++I) {
      const char *const P = Reader.m_Data[I];
      if (Start) Tagged = Reader.ThreadOf(P) != 0;
      Positions -= Tagged;
      Start = Reader.IsMark(P) || P == nullptr;
    }
  }
  kvn_CUtilMsg Msg;
  kvn_LibProfileSendMsg(m_MsgHandler.Get(), Msg, "app/player/player.profile_evaluating",
                        "Profile: [1] samples. Evaluating...", m_Info, kvn_CUtilStrUtil::StrOfIntps(Positions, 0, 0));
  // In batch mode a handler may change the collector while the report
  // runs (under the same lock): each step reads it as it is then.
  if (!View.m_Copied) View = TakeView(Scope);
  const int TotSampleCnt = ReportThread(Pool, View, 0, View.m_TotActivityCnt);
  SendRateMsg(m_MsgHandler.Get(), Msg, m_Info, TotSampleCnt, View.m_TotTime, m_Interval);
  SendLateMsg(m_MsgHandler.Get(), Msg, m_Info, TotSampleCnt, View.m_TotLateCnt);
  {
    // Each thread's samples against the kernel's count of its busy time.
    const int ThreadCnt = View.m_ThreadEntryCnt + 1;
    int *const Ready = kvn_UtilMemPoolAllocArray<int>(Pool, 2 * static_cast<size_t>(ThreadCnt));
    int *const Known = Ready + ThreadCnt;
    kvn_LibProfileCountStates(View.Reader(), ThreadCnt, Ready, Known);
    kvn_LibProfileCheckStates(m_MsgHandler.Get(), Msg, m_Info, "main", Ready[0], Known[0], View.m_MainBusy);
    for (int I = 0; I < View.m_ThreadEntryCnt; ++I)
      kvn_LibProfileCheckStates(m_MsgHandler.Get(), Msg, m_Info, View.m_ThreadNames[I], Ready[I + 1], Known[I + 1],
                                View.m_ThreadBusy[I]);
  }
  for (int I = 0; I < View.m_ThreadEntryCnt; ++I) {
    SendThreadMsg(Msg, View, I);
    if (!View.m_Copied) View = TakeView(Scope);
    if (I >= View.m_ThreadEntryCnt) break;
    ReportThread(Pool, View, I + 1, View.m_ThreadActivityCnt[I]);
  }
}

void kvn_CLibProfileCollect::SendThreadMsg(kvn_CUtilMsg &Msg, const kvn_CLibProfileView &View, int Entry) const {
  kvn_LibProfileSendMsg(m_MsgHandler.Get(), Msg, "app/player/player.profile_thread", "Profile: Thread [1]", m_Info,
                        View.m_ThreadNames[Entry]);
}

int kvn_CLibProfileCollect::ReportThread(kvn_CUtilMemPool *Pool, const kvn_CLibProfileView &View, int Thread,
                                         uint64_t ActivityCnt) {
  KVN_LIB_PROFILE_ASSERT_READABLE(View, "ReportThread");
  // Each thread's evaluation frees what it took from the pool.
  const kvn_CUtilMemPoolFrm Frm(Pool);
  kvn_CUtilTree<kvn_CLibProfileEntry *> Tree;
  int TotSampleCnt, BestSampleCnt, WorstSampleCnt, TotFrameCnt, BestFrameCnt, WorstFrameCnt, ThreadPositions;
  // The measured length of the frames the thread has samples in, summed as
  // the frame marks sum the constructing thread's: a thread with samples in
  // every frame gets its time to the bit.
  float TotTime = 0;
  {
    const kvn_CLibProfileFrameReader Reader = View.Reader();
    kvn_CLibProfileFrameReader::Frame F;
    while (Reader.NextFrame(F, Thread))
      if (F.m_ThreadSampleCnt > 0) TotTime += static_cast<float>(F.m_Length);
  }
  if (Thread == 0) {
    EvalSamples(Pool, View, Tree, TotSampleCnt, BestSampleCnt, WorstSampleCnt, TotFrameCnt, BestFrameCnt,
                WorstFrameCnt);
  } else {
    EvalThreadSamples(Pool, View, Tree, Thread, TotSampleCnt, BestSampleCnt, WorstSampleCnt, TotFrameCnt,
                      BestFrameCnt, WorstFrameCnt, ThreadPositions);
    // An added thread's evaluation message counts the positions of its
    // own samples.
    kvn_CUtilMsg Msg;
    kvn_LibProfileSendMsg(m_MsgHandler.Get(), Msg, "app/player/player.profile_evaluating",
                          "Profile: [1] samples. Evaluating...", m_Info,
                          kvn_CUtilStrUtil::StrOfIntps(ThreadPositions, 0, 0));
  }
  CalcEntryTreeKeys(Tree);
  kvn_CUtilMemPoolArray<kvn_CLibProfileEntry *> Array;
  EvalEntryTree(Pool, Tree, Array);
  kvn_CUtilSortRange<kvn_CLibProfileEntry *> Range(Array.GetCnt(), Array.GetPtr());
  kvn_CLibProfileEntryCompare Cmp;
  kvn_UtilSort(Range, Cmp);
  ShowEntryArray(Array, TotSampleCnt, BestSampleCnt, WorstSampleCnt, TotFrameCnt, BestFrameCnt, WorstFrameCnt,
                 TotTime, ActivityCnt);
  return TotSampleCnt;
}

void kvn_CLibProfileCollect::EvalSamples(kvn_CUtilMemPool *Pool, const kvn_CLibProfileView &View,
                                         kvn_CUtilTree<kvn_CLibProfileEntry *> &Tree,
                                         int &TotSampleCnt, int &BestSampleCnt, int &WorstSampleCnt,
                                         int &TotFrameCnt, int &BestFrameCnt, int &WorstFrameCnt) {
  int Positions;
  EvalThreadSamples(Pool, View, Tree, 0, TotSampleCnt, BestSampleCnt, WorstSampleCnt, TotFrameCnt, BestFrameCnt,
                    WorstFrameCnt, Positions);
}

void kvn_CLibProfileCollect::EvalThreadSamples(kvn_CUtilMemPool *Pool, const kvn_CLibProfileView &View,
                                               kvn_CUtilTree<kvn_CLibProfileEntry *> &Tree, int Thread, int &TotSampleCnt, int &BestSampleCnt,
                                               int &WorstSampleCnt, int &TotFrameCnt, int &BestFrameCnt,
                                               int &WorstFrameCnt, int &Positions) {
  KVN_LIB_PROFILE_ASSERT_READABLE(View, "EvalSamples");
  const kvn_CLibProfileFrameReader Reader = View.Reader();
  Tree.ExtractAll();
  TotSampleCnt = BestSampleCnt = WorstSampleCnt = TotFrameCnt = BestFrameCnt = WorstFrameCnt = Positions = 0;

  const kvn_CUtilCoStr Empty(kEmptyName);
  kvn_CUtilMemPoolArray<kvn_CLibProfileNamePos> Occurrences;
  kvn_CUtilMemPoolArray<kvn_CLibProfilePosName> Names;
  kvn_CLibProfileFrameReader::Frame F;
  while (Reader.NextFrame(F, Thread)) {
    // A frame counts for the thread when it has a sample of it: every one
    // for the constructing thread.
    if (F.m_ThreadSampleCnt == 0) continue;
    TotSampleCnt += F.m_ThreadSampleCnt;
    ++TotFrameCnt;
    if (F.m_Best) BestSampleCnt += F.m_ThreadSampleCnt, ++BestFrameCnt;
    if (F.m_Worst) WorstSampleCnt += F.m_ThreadSampleCnt, ++WorstFrameCnt;

    kvn_CLibProfileFrameReader::Sample S;
    for (int I = F.m_Begin; Reader.NextSample(I, F.m_End, S); I = S.m_Next) {
      if (S.m_Thread != Thread) continue;
      Positions += S.m_Next - I;
      const int NameCnt = S.m_NameCnt;
      Occurrences.RemoveAll();
      for (int K = 0; K < NameCnt; ++K) {
        kvn_CLibProfileNamePos Occ;
        Occ.m_Name = Reader.m_Data[S.m_Names + K];
        Occ.m_Pos = -K;
        Occurrences.Add(Pool, Occ);
      }
      kvn_CUtilSortRange<kvn_CLibProfileNamePos> OccRange(Occurrences.GetCnt(), Occurrences.GetPtr());
      kvn_UtilSort(OccRange);

      // Each distinct name once, at its outermost position; the empty name
      // equals the start value and is never taken.
      Names.RemoveAll();
      kvn_CUtilCoStr Last = Empty;
      for (int J = 0; J < Occurrences.GetCnt(); ++J) {
        const kvn_CLibProfileNamePos Occ = Occurrences[J];
        if (Occ.m_Name != Last) {
          Last = Occ.m_Name;
          kvn_CLibProfilePosName Name;
          Name.m_Pos = Occ.m_Pos;
          Name.m_Name = Occ.m_Name;
          Names.Add(Pool, Name);
        }
      }
      kvn_CUtilSortRange<kvn_CLibProfilePosName> NameRange(Names.GetCnt(), Names.GetPtr());
      kvn_UtilSort(NameRange);

      AddToEvalEntry(Pool, Tree, Empty, Empty, F.m_Best, F.m_Worst);
      const int D = Names.GetCnt();
      for (int U = 0; U < D; ++U) {
        const kvn_CUtilCoStr NameU = Names[U].m_Name;
        AddToEvalEntry(Pool, Tree, NameU, Empty, F.m_Best, F.m_Worst);
        AddToEvalEntry(Pool, Tree, Empty, NameU, F.m_Best, F.m_Worst);
        for (int V = U + 1; V < D; ++V) AddToEvalEntry(Pool, Tree, NameU, Names[V].m_Name, F.m_Best, F.m_Worst);
      }
    }
  }
}

void kvn_CLibProfileCollect::AddToEvalEntry(kvn_CUtilMemPool *Pool,
                                            kvn_CUtilTree<kvn_CLibProfileEntry *> &Tree,
                                            kvn_CUtilCoStr Name1, kvn_CUtilCoStr Name2, bool Best,
                                            bool Worst) {
  kvn_CLibProfileEntryKey Key;
  Key.m_Name1 = Name1;
  Key.m_Name2 = Name2;
  kvn_CLibProfileEntry *Entry = kvn_LibProfileFindOrInsert(Pool, Tree, Key, [&] {
    auto *E = new (Pool) kvn_CLibProfileEntry;
    E->m_Name1 = Name1;
    E->m_Name2 = Name2;
    return E;
  });
  ++Entry->m_CntAll;
  if (Best) ++Entry->m_CntBest;
  if (Worst) ++Entry->m_CntWorst;
}

void kvn_CLibProfileCollect::CalcEntryTreeKeys(kvn_CUtilTree<kvn_CLibProfileEntry *> &Tree) {
  // Loop invariant: GroupName and GroupKey belong to the group that the
  // previous entry is in; a differing first name opens a new group.
  kvn_CUtilCoStr GroupName;
  int GroupKey = 0;
  bool First = true;
  for (auto *Node = Tree.GetFirst(); Node != nullptr; Node = Node->GetNext()) {
    kvn_CLibProfileEntry *E = Node->m_Val;
    if (First || E->m_Name1 != GroupName) {
      First = false;
      GroupName = E->m_Name1;
      GroupKey = -E->m_CntAll;
    }
    E->m_GroupKey = GroupKey;
    E->m_OwnKey = -E->m_CntAll;
  }
}

void kvn_CLibProfileCollect::EvalEntryTree(kvn_CUtilMemPool *Pool,
                                           const kvn_CUtilTree<kvn_CLibProfileEntry *> &Tree,
                                           kvn_CUtilMemPoolArray<kvn_CLibProfileEntry *> &Array) {
  Array.Reset();
  for (auto *Node = Tree.GetFirst(); Node != nullptr; Node = Node->GetNext()) Array.Add(Pool, Node->m_Val);
}

void kvn_CLibProfileCollect::ShowEntryArray(const kvn_CUtilMemPoolArray<kvn_CLibProfileEntry *> &Array,
                                            int TotSampleCnt, int BestSampleCnt, int WorstSampleCnt,
                                            int TotFrameCnt, int BestFrameCnt, int WorstFrameCnt, float TotTime,
                                            uint64_t TotActivityCnt) {
  kvn_CUtilMsg Msg;
  const float AvgSamples = GuardedRatio(double(TotSampleCnt) / double(TotFrameCnt));
  const float AvgBestSamples = GuardedRatio(double(BestSampleCnt) / double(BestFrameCnt));
  const float AvgWorstSamples = GuardedRatio(double(WorstSampleCnt) / double(WorstFrameCnt));
  const float AvgTime = GuardedRatio(double(TotTime) / double(TotFrameCnt));
  const float AvgActivityCnt = GuardedRatio(double(TotActivityCnt) / double(TotFrameCnt));

  kvn_LibProfileSendMsg(m_MsgHandler.Get(), Msg, "app/player/player.profile_tot",
                        "Profile: FrmCnt: [1] [2] [3] Avg: [4] [5] [6] AvgTime: [7]ms AvgActivityCnt: [8]",
                        m_Info, kvn_CUtilStrUtil::StrOfIntps(BestFrameCnt, 0, 0),
                        kvn_CUtilStrUtil::StrOfIntps(TotFrameCnt, 0, 0),
                        kvn_CUtilStrUtil::StrOfIntps(WorstFrameCnt, 0, 0),
                        kvn_CUtilStrUtil::StrOfFloat(AvgBestSamples, 0, 0, 4),
                        kvn_CUtilStrUtil::StrOfFloat(AvgSamples, 0, 0, 4),
                        kvn_CUtilStrUtil::StrOfFloat(AvgWorstSamples, 0, 0, 4),
                        kvn_CUtilStrUtil::StrOfFloat(static_cast<float>(1000.0 * AvgTime), 0, 0, 4),
                        kvn_CUtilStrUtil::StrOfFloat(AvgActivityCnt, 0, 0, 4));

  // Best and worst shares are measured against an average frame, so the
  // three shares of an entry are on one scale.
  const float AllFactor = GuardedRatio(1.0 / double(TotSampleCnt));
  const float BestFactor =
      GuardedRatio((1.0 / double(BestSampleCnt)) * (double(AvgBestSamples) / double(AvgSamples)));
  const float WorstFactor =
      GuardedRatio((1.0 / double(WorstSampleCnt)) * (double(AvgWorstSamples) / double(AvgSamples)));

  const int Cnt = Array.GetCnt();
  for (int I = 0; I < Cnt; ++I) {
    const kvn_CLibProfileEntry *E = Array[I];
    const float AllShare = static_cast<float>(E->m_CntAll * double(AllFactor));
    const float BestShare = static_cast<float>(E->m_CntBest * double(BestFactor));
    const float WorstShare = static_cast<float>(E->m_CntWorst * double(WorstFactor));
    const float TimeShare = static_cast<float>(double(AllShare) * double(AvgTime));
    kvn_LibProfileSendMsg(m_MsgHandler.Get(), Msg, "app/player/player.profile_entry",
                          "Profile: [1] Best: [4] [5]% Worst: [6] [7]% All: [8] [9]% [10]ms '[2]' '[3]'",
                          m_Info, kvn_CUtilStrUtil::StrOfIntps(I, 5, 0), E->m_Name1.GetChars(),
                          E->m_Name2.GetChars(), kvn_CUtilStrUtil::StrOfIntps(E->m_CntBest, 6, 0),
                          kvn_CUtilStrUtil::StrOfFloat(static_cast<float>(100.0 * BestShare), 8, 0, 4),
                          kvn_CUtilStrUtil::StrOfIntps(E->m_CntWorst, 6, 0),
                          kvn_CUtilStrUtil::StrOfFloat(static_cast<float>(100.0 * WorstShare), 8, 0, 4),
                          kvn_CUtilStrUtil::StrOfIntps(E->m_CntAll, 6, 0),
                          kvn_CUtilStrUtil::StrOfFloat(static_cast<float>(100.0 * AllShare), 8, 0, 4),
                          kvn_CUtilStrUtil::StrOfFloat(static_cast<float>(1000.0 * TimeShare), 8, 0, 4));
  }
}
