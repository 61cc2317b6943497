// The utility library's thread base class with cooperative suspension. The
// recursive mutex that honours it (util_mutex.cpp) asks GetCurrent for the
// running kvn_CUtilThread: a held thread stops at its next outermost Lock,
// so no thread is ever stopped inside malloc or while it owns the lock.
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cassert>

#include "platform/korvane_util.h"

namespace {

// The kvn_CUtilThread running on this thread, or null on threads that this
// class did not create. Initial-exec: every outermost Lock reads it, and
// this model makes the read a thread-pointer-relative load at an offset
// fixed at load time, with no call into the TLS resolver.
thread_local kvn_CUtilThread *t_Current __attribute__((tls_model("initial-exec"))) = nullptr;

// Nice values for the priorities 0 (normal), 1 (below) and 2 (above).
constexpr int kNiceNormal = 0;
constexpr int kNiceBelow = 5;
constexpr int kNiceAbove = -5;

}  // namespace

// ---------------------------------------------------------------------------
// Thread

kvn_CUtilThread::kvn_CUtilThread()
    : m_Thread(), m_Created(false), m_Held(0), m_Finished(0), m_Cancel(false), m_Tid(0) {}

// Who decides whether ThreadMain runs: the thread, once it is let go from
// its start, and the destructor both exchange m_Cancel to true; whoever
// finds it false decides. So the destructor either cancels a ThreadMain
// that never started, or finds it started (and then it must have returned).
kvn_CUtilThread::~kvn_CUtilThread() {
  if (!m_Created) return;
  const bool Started = m_Cancel.exchange(true, std::memory_order_acq_rel);
  assert((!Started || m_Finished.load(std::memory_order_acquire) != 0) &&
         "kvn_CUtilThread destroyed while ThreadMain runs: call ThreadWaitFinished first");
  (void)Started;
  ThreadResume();
  pthread_join(m_Thread, nullptr);
}

void *kvn_CUtilThread::Entry(void *Arg) {
  kvn_CUtilThread *Self = static_cast<kvn_CUtilThread *>(Arg);
  t_Current = Self;
  Self->m_Tid.store(static_cast<int>(syscall(SYS_gettid)), std::memory_order_release);
  Self->m_Tid.notify_all();
  Self->WaitWhileHeld();
  if (!Self->m_Cancel.exchange(true, std::memory_order_acq_rel)) Self->ThreadMain();
  t_Current = nullptr;
  Self->m_Finished.store(1, std::memory_order_release);
  return nullptr;
}

bool kvn_CUtilThread::ThreadCreate(int Flags) {
  if (m_Created) return false;
  ThreadResume();  // a held mark left from an earlier thread would stay counted
  if (Flags == 0) ThreadSuspend();
  m_Finished.store(0, std::memory_order_relaxed);
  m_Cancel.store(false, std::memory_order_relaxed);
  m_Tid.store(0, std::memory_order_relaxed);
  // pthread_create orders these stores before everything the new thread does.
  if (pthread_create(&m_Thread, nullptr, &Entry, this) != 0) {
    ThreadResume();
    return false;
  }
  m_Created = true;
  return true;
}

std::atomic<int> kvn_CUtilThread::s_HeldCnt{0};

void kvn_CUtilThread::ThreadResume() {
  if (m_Held.exchange(0, std::memory_order_acq_rel) != 0) s_HeldCnt.fetch_sub(1, std::memory_order_release);
  m_Held.notify_all();
}

// Release: a suspender that holds a kvn_CUtilMutex publishes the flag with
// its unlock, so the held thread sees it once it acquires that mutex (and
// then lets go again). Without such a mutex the flag takes effect at the
// thread's first outermost Lock that sees it.
void kvn_CUtilThread::ThreadSuspend() {
  if (m_Held.exchange(1, std::memory_order_acq_rel) == 0) s_HeldCnt.fetch_add(1, std::memory_order_release);
}

void kvn_CUtilThread::ThreadWaitFinished() {
  if (!m_Created) return;
  assert(t_Current != this && "kvn_CUtilThread::ThreadWaitFinished called by the thread itself");
  pthread_join(m_Thread, nullptr);
  m_Created = false;
  ThreadResume();  // a finished thread is held no more
}

void kvn_CUtilThread::ThreadSetPriority(int Priority) {
  if (!m_Created) return;
  // The nice value is per kernel thread on this system, so it needs the
  // thread's id, which the thread publishes as its first act.
  int Tid;
  while ((Tid = m_Tid.load(std::memory_order_acquire)) == 0) m_Tid.wait(0, std::memory_order_acquire);
  // A finished thread's id may belong to someone else soon.
  if (m_Finished.load(std::memory_order_acquire) != 0) return;
  const int Nice = Priority == 2 ? kNiceAbove : Priority == 1 ? kNiceBelow : kNiceNormal;
  // Best effort: raising needs a privilege that the process may lack.
  (void)setpriority(PRIO_PROCESS, static_cast<id_t>(Tid), Nice);
}

kvn_CUtilThread *kvn_CUtilThread::GetCurrent() { return t_Current; }

void kvn_CUtilThread::WaitWhileHeld() {
  assert(t_Current == this && "kvn_CUtilThread::WaitWhileHeld called on another thread");
  while (m_Held.load(std::memory_order_acquire) != 0) m_Held.wait(1, std::memory_order_acquire);
}
