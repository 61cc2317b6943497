// The utility library's recursive mutex: its slow paths (contention, a held
// caller) and its reset in the child of a fork. The fast paths are inline
// in korvane_util.h.
#include <cassert>

#include "platform/korvane_util.h"

namespace {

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

}  // namespace

bool kvn_CUtilMutex::IsCallerHeldSlow() {
  const kvn_CUtilThread *const Self = kvn_CUtilThread::GetCurrent();
  return Self != nullptr && Self->IsHeld();
}

kvn_CUtilMutex::~kvn_CUtilMutex() {
  assert(m_State.load(std::memory_order_relaxed) == 0 && m_Owner.load(std::memory_order_relaxed) == nullptr &&
         "kvn_CUtilMutex destroyed while locked");
}

// Takes the mutex from the state of not holding it: waits for the state
// word (futex protocol: 0 free, 1 taken, 2 contended), and when the caller
// turns out to be held, lets go again and waits for its resume before the
// next try. A short spin comes first.
void kvn_CUtilMutex::LockSlow(bool Acquired) {
  kvn_CUtilThread *const Self = kvn_CUtilThread::GetCurrent();
  for (;; Acquired = false) {
    bool Taken = Acquired;
    for (int Spin = 0; Spin < kSpinCnt && !Taken; ++Spin) {
      int State = m_State.load(std::memory_order_relaxed);
      if (State == 0) {
        Taken = m_State.compare_exchange_weak(State, 1, std::memory_order_acquire, std::memory_order_relaxed);
      } else if (State == 2) {
        break;
      } else {
        kvn_SysCpuRelax();
      }
    }
    if (!Taken) {
      while (m_State.exchange(2, std::memory_order_acquire) != 0) m_State.wait(2, std::memory_order_relaxed);
    }
    if (Self == nullptr || !Self->IsHeld()) break;
    ReleaseState(m_State);
    Self->WaitWhileHeld();
  }
  m_Owner.store(kvn_SysThreadGetCurrent(), std::memory_order_relaxed);
  m_Cnt = 1;
}

void kvn_CUtilMutex::WakeOne() { m_State.notify_one(); }

// The child's only thread is the one that forked. Whatever another thread
// of the parent held, or waited for, is gone with that thread: only the
// forking thread's own hold survives, as taken without waiters.
void kvn_CUtilMutex::ResetInForkChild() {
  if (m_Owner.load(std::memory_order_relaxed) == kvn_SysThreadGetCurrent() && m_Cnt > 0) {
    m_State.store(1, std::memory_order_relaxed);
    return;
  }
  m_Owner.store(nullptr, std::memory_order_relaxed);
  m_Cnt = 0;
  m_State.store(0, std::memory_order_relaxed);
}
