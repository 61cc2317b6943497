// The utility library's recursive mutex: its slow paths, and the bias toward
// one thread (the profiled one), whose lock and unlock then make no atomic
// read-modify-write. The protocol and why it holds are in korvane_util.h.
#include <cassert>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#if defined(__linux__)
#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include "platform/korvane_util.h"

namespace {

#if defined(__linux__) && defined(SYS_membarrier)
#define KVN_UTIL_MUTEX_BARRIER 1
#endif

// Whether the process-wide barrier can be had; registers the process for it
// when it can. A process started with KVN_UTIL_MUTEX_NO_BIAS set to
// anything but "" or "0" goes without, so that the tests can run the same
// checks on the path every thread takes then.
bool ProbeBarrier() {
#if defined(KVN_UTIL_MUTEX_BARRIER)
  const char *Off = std::getenv("KVN_UTIL_MUTEX_NO_BIAS");
  if (Off != nullptr && *Off != '\0' && std::strcmp(Off, "0") != 0) return false;
  const long Cmds = syscall(SYS_membarrier, MEMBARRIER_CMD_QUERY, 0, 0);
  if (Cmds < 0 || (Cmds & MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0) return false;
  return syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
#else
  return false;
#endif
}

// A full memory barrier on every running thread of this process. Only
// reached while a bias is set, so after ProbeBarrier succeeded; the
// registered command cannot fail then (a forked child inherits the
// registration).
void ProcessBarrier() {
#if defined(KVN_UTIL_MUTEX_BARRIER)
  const long Rc = syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0);
  assert(Rc == 0 && "membarrier failed after registration");
  (void)Rc;
#else
  assert(false && "a bias is set without a process-wide barrier");
#endif
}

// Frees the state word and wakes one sleeper if there may be one. Release:
// everything the holder did happens before the next acquisition.
inline void ReleaseState(std::atomic<int> &State) {
  if (State.exchange(0, std::memory_order_release) == 2) State.notify_one();
}

// Spin rounds before a waiter sleeps: the module's critical sections last
// well under a microsecond, and a sleep and wake cost more than that. Kept
// short: on one core, or against a waiter of raised priority, the thread
// waited for cannot run while the waiter spins.
constexpr int kSpinCnt = 100;

// How long a holder of S waits for the biased thread's answer before it
// forces the barrier instead: a profiled thread that begins or ends an
// activity at least this often answers in time, and the wait is about what
// one barrier costs under a hypervisor. Bounded, so on one core, where the
// biased thread cannot answer while the waiter spins, little is lost.
constexpr int64_t kAskNanos = 10000;

}  // namespace

bool kvn_CUtilMutex::BiasAvailable() {
  static const bool s_Available = ProbeBarrier();
  return s_Available;
}

bool kvn_CUtilMutex::IsCallerHeldSlow() {
  const kvn_CUtilThread *const Self = kvn_CUtilThread::GetCurrent();
  return Self != nullptr && Self->IsHeld();
}

kvn_CUtilMutex::~kvn_CUtilMutex() {
  assert(m_State.load(std::memory_order_relaxed) == 0 && m_Owner.load(std::memory_order_relaxed) == nullptr &&
         "kvn_CUtilMutex destroyed while locked");
  while (BiasRecord *const R = m_Records) {
    m_Records = R->m_Next;
    delete R;
  }
}

void kvn_CUtilMutex::SetBias(void *ThreadHandle) {
  if (ThreadHandle != nullptr && !BiasAvailable()) ThreadHandle = nullptr;
  if (ThreadHandle == nullptr && m_Bias.load(std::memory_order_relaxed) == nullptr) return;
  // Through S, whoever calls: with S won and the old biased thread waited
  // out, nobody is inside while the bias changes. A holder through S may
  // change it at once; a holder by the bias only once it is outside.
  const bool Outer = !IsHeldByMe();
  if (!Outer && m_Biased) {
    m_BiasPending = true;
    m_BiasWanted = ThreadHandle;
    return;
  }
  if (Outer) LockSlow(false);
  BiasRecord *R = m_Records;
  while (R != nullptr && R->m_Thread != ThreadHandle) R = R->m_Next;
  if (R == nullptr && ThreadHandle != nullptr) {
    R = new (std::nothrow) BiasRecord{ThreadHandle, {0}, {0}, m_Records};
    if (R != nullptr) m_Records = R;
  }
  m_Bias.store(R, std::memory_order_release);
  if (Outer) Unlock();
}

void *kvn_CUtilMutex::GetBias() const {
  const BiasRecord *const R = m_Bias.load(std::memory_order_relaxed);
  return R != nullptr ? R->m_Thread : nullptr;
}

// Takes the mutex from the state of not holding it: waits for the state
// word (futex protocol: 0 free, 1 taken, 2 contended), and when the caller
// turns out to be held, lets go again and waits for its resume before the
// next try. A short spin comes first. With S won, waits for a biased
// thread other than the caller to be outside.
void kvn_CUtilMutex::LockSlow(bool Acquired) {
  kvn_CUtilThread *const Self = kvn_CUtilThread::GetCurrent();
  void *const Me = kvn_SysThreadGetCurrent();
  // The biased thread waiting for S acknowledges each holder that asks.
  BiasRecord *const Mine = [&] {
    BiasRecord *const B = m_Bias.load(std::memory_order_acquire);
    return B != nullptr && B->m_Thread == Me ? B : nullptr;
  }();
  for (;; Acquired = false) {
    bool Taken = Acquired;
    for (int Spin = 0; Spin < kSpinCnt && !Taken; ++Spin) {
      int State = m_State.load(std::memory_order_relaxed);
      if (State == 0) {
        Taken = m_State.compare_exchange_weak(State, 1, std::memory_order_acquire,
                                              std::memory_order_relaxed);
      } else if (State == 2) {
        break;
      } else {
        if (Mine != nullptr) Acknowledge(Mine);
        kvn_SysCpuRelax();
      }
    }
    if (!Taken) {
      if (Mine != nullptr) Acknowledge(Mine);
      while (m_State.exchange(2, std::memory_order_acquire) != 0) {
        m_State.wait(2, std::memory_order_relaxed);
        if (Mine != nullptr) Acknowledge(Mine);
      }
    }
    if (Self == nullptr || !Self->IsHeld()) break;
    ReleaseState(m_State);
    Self->WaitWhileHeld();
  }
  // The biased thread stores its I only in its own Lock, so when it is the
  // caller it is outside.
  BiasRecord *const Bias = m_Bias.load(std::memory_order_relaxed);
  if (Bias != nullptr && Bias->m_Thread != Me) WaitBiasedOutside(Bias);
  m_Owner.store(Me, std::memory_order_relaxed);
  m_Cnt = 1;
  m_Biased = false;
}

void kvn_CUtilMutex::WakeOne() { m_State.notify_one(); }

// The pending change is read while still inside: once outside, another
// biased holder may write it.
void kvn_CUtilMutex::LeaveBiasedAndApply() {
  void *const Wanted = m_BiasWanted;
  m_BiasPending = false;
  LeaveBiased(m_Bias.load(std::memory_order_relaxed));
  SetBias(Wanted);
}

// B stored I = 0 with a plain release store, which may still wait in its
// store buffer while the wake below looks for sleepers. Storing the 0 again
// with seq_cst (only B stores I) orders it before that look, so a sleeper
// that is just going to sleep cannot miss both the 0 and the wake.
void kvn_CUtilMutex::WakeInside(BiasRecord *Bias) {
  Bias->m_Inside.store(0, std::memory_order_seq_cst);
  Bias->m_Inside.notify_all();
}

// Holds S. An acknowledgement of this request ends the wait at once. Past
// the barrier, the loop invariant: this thread holds S and the barrier has
// run since it won it, so the biased thread cannot enter any more (its read
// of S sees it taken) and only has to leave.
void kvn_CUtilMutex::WaitBiasedOutside(BiasRecord *Bias) {
  // Ask first: the biased thread's next try sees S taken and answers.
  const uint64_t Request = m_Request.load(std::memory_order_relaxed) + 1;
  m_Request.store(Request, std::memory_order_release);
  const int64_t End = kvn_CUtilTimeState::NowNanos() + kAskNanos;
  for (int Spin = 1;; ++Spin) {
    if (Bias->m_Ack.load(std::memory_order_acquire) == Request) return;
    kvn_SysCpuRelax();
    if (Spin % kSpinCnt == 0 && kvn_CUtilTimeState::NowNanos() >= End) break;
  }
  ProcessBarrier();
  for (int Spin = 0; Spin < kSpinCnt; ++Spin) {
    if (Bias->m_Inside.load(std::memory_order_acquire) == 0) return;
    kvn_SysCpuRelax();
  }
  // Announce, then a second barrier: the biased thread's unlock either sees
  // the announcement and wakes this thread, or its I = 0 is seen below.
  m_Waiting.store(1, std::memory_order_relaxed);
  ProcessBarrier();
  while (Bias->m_Inside.load(std::memory_order_acquire) != 0) Bias->m_Inside.wait(1, std::memory_order_acquire);
  m_Waiting.store(0, std::memory_order_relaxed);
}
