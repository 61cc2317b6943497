// The utility library's thread base class with cooperative suspension. The
// recursive mutex that honours it (util_mutex.cpp) asks GetCurrent for the
// running kvn_CUtilThread: a held thread stops at its next outermost Lock,
// so no thread is ever stopped inside malloc or while it owns the lock.
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cassert>
#include <cstdlib>
#include <cstdio>
#include <cstring>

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

// The kernel's scheduling attributes (their first version), which the C
// library does not declare.
struct SchedAttr {
  uint32_t m_Size;
  uint32_t m_Policy;
  uint64_t m_Flags;
  int32_t m_Nice;
  uint32_t m_Priority;
  uint64_t m_Runtime;  ///< for a normal thread: its slice in nanoseconds (0: the default)
  uint64_t m_Deadline;
  uint64_t m_Period;
};
// A real-time policy is not passed on to threads or processes that this
// thread would start.
constexpr uint64_t kSchedResetOnFork = 0x01;
// The slice asked for a normal thread above normal: the kernel's shortest.
// A waking thread with a short slice gets an early deadline and takes the
// core from a thread with the default slice of some milliseconds; the
// sampler's work per wake-up is a few microseconds, far within it.
constexpr uint64_t kShortSliceNanos = 100000;

bool GetSchedAttr(int Tid, SchedAttr &Attr) {
  Attr = SchedAttr{};
  return syscall(SYS_sched_getattr, Tid, &Attr, sizeof Attr, 0) == 0;
}

bool SetSchedAttr(int Tid, SchedAttr Attr) {
  Attr.m_Size = sizeof Attr;
  return syscall(SYS_sched_setattr, Tid, &Attr, 0) == 0;
}

// Makes Tid a normal thread with the given slice (0: the default) and its
// present nice value; true when the kernel reads a slice of SliceNanos back
// (kernels without custom slices accept the call and ignore the slice).
bool SetNormalSlice(int Tid, uint64_t SliceNanos) {
  SchedAttr Attr;
  if (!GetSchedAttr(Tid, Attr)) return false;
  Attr.m_Policy = SCHED_OTHER;
  Attr.m_Flags = 0;
  Attr.m_Priority = 0;
  Attr.m_Runtime = SliceNanos;
  return SetSchedAttr(Tid, Attr) && GetSchedAttr(Tid, Attr) && Attr.m_Runtime == SliceNanos;
}

// The most that above normal asks for: KVN_THREAD_SCHED may lower it. A
// value it does not know says so and gets the most modest scheduling: its
// user meant to cap what the thread asks for, never to raise it.
int SchedCeiling() {
  const char *Env = std::getenv("KVN_THREAD_SCHED");
  if (Env == nullptr || std::strcmp(Env, "real-time") == 0) return kvn_CUtilThread::kSchedRealTime;
  if (std::strcmp(Env, "short-slice") == 0) return kvn_CUtilThread::kSchedShortSlice;
  if (std::strcmp(Env, "normal") == 0) return kvn_CUtilThread::kSchedNormal;
  std::fprintf(stderr,
               "KVN_THREAD_SCHED=\"%s\" is not one of \"real-time\", \"short-slice\", \"normal\"; "
               "using normal scheduling\n",
               Env);
  return kvn_CUtilThread::kSchedNormal;
}

}  // namespace

// ---------------------------------------------------------------------------
// Thread

int (*kvn_UtilThreadCreateFunc)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *) =
    &pthread_create;

kvn_CUtilThread::kvn_CUtilThread()
    : m_Thread(), m_Created(false), m_Pid(0), m_Held(0), m_Finished(0), m_Cancel(false), m_Tid(0),
      m_Sched(kSchedNormal) {}

// Who decides whether ThreadMain runs: the thread, once it is let go from
// its start, and the destructor both exchange m_Cancel to true; whoever
// finds it false decides. So the destructor either cancels a ThreadMain
// that never started, or finds it started (and then it must have returned).
kvn_CUtilThread::~kvn_CUtilThread() {
  if (!m_Created || m_Pid != getpid()) return;  // none, or left behind by a fork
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
  m_Sched.store(kSchedNormal, std::memory_order_relaxed);
  // pthread_create orders these stores before everything the new thread does.
  if (kvn_SysLoadRelaxed(kvn_UtilThreadCreateFunc)(&m_Thread, nullptr, &Entry, this) != 0) {
    ThreadResume();
    return false;
  }
  m_Created = true;
  m_Pid = getpid();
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
  // In the child of a fork the thread does not exist: nothing to wait for.
  if (m_Pid != getpid()) {
    m_Created = false;
    ThreadResume();
    return;
  }
  assert(t_Current != this && "kvn_CUtilThread::ThreadWaitFinished called by the thread itself");
  pthread_join(m_Thread, nullptr);
  m_Created = false;
  ThreadResume();  // a finished thread is held no more
}

void kvn_CUtilThread::ThreadSetPriority(int Priority) {
  if (!m_Created) return;
  // Scheduling is per kernel thread on this system, so it needs the
  // thread's id, which the thread publishes as its first act.
  int Tid;
  while ((Tid = m_Tid.load(std::memory_order_acquire)) == 0) m_Tid.wait(0, std::memory_order_acquire);
  // A finished thread's id may belong to someone else soon.
  if (m_Finished.load(std::memory_order_acquire) != 0) return;
  const int Ceiling = Priority == 2 ? SchedCeiling() : kSchedNormal;
  // Best effort throughout: real-time and a lower nice value need a
  // privilege that the process may lack; a short slice needs a recent
  // kernel. The lowest real-time priority is enough to run at once on
  // waking, and leaves every other real-time thread of the system above it.
  SchedAttr Attr{};
  Attr.m_Policy = SCHED_FIFO;
  Attr.m_Flags = kSchedResetOnFork;
  Attr.m_Priority = static_cast<uint32_t>(sched_get_priority_min(SCHED_FIFO));
  int Got = kSchedNormal;
  if (Ceiling >= kSchedRealTime && SetSchedAttr(Tid, Attr)) {
    Got = kSchedRealTime;
  } else {
    // Back to the normal policy with its default slice first, should an
    // earlier call have raised the thread.
    SetNormalSlice(Tid, 0);
    const int Nice = Priority == 2 ? kNiceAbove : Priority == 1 ? kNiceBelow : kNiceNormal;
    (void)setpriority(PRIO_PROCESS, static_cast<id_t>(Tid), Nice);
    if (Ceiling >= kSchedShortSlice && SetNormalSlice(Tid, kShortSliceNanos)) Got = kSchedShortSlice;
  }
  m_Sched.store(Got, std::memory_order_relaxed);
}

const char *kvn_CUtilThread::GetSchedulingText(int Scheduling) {
  switch (Scheduling) {
    case kSchedNormal:
      return "normal";
    case kSchedShortSlice:
      return "short slice";
    case kSchedRealTime:
      return "real-time";
    default:
      return "unknown";
  }
}

kvn_CUtilThread *kvn_CUtilThread::GetCurrent() { return t_Current; }

void kvn_CUtilThread::WaitWhileHeld() {
  assert(t_Current == this && "kvn_CUtilThread::WaitWhileHeld called on another thread");
  while (m_Held.load(std::memory_order_acquire) != 0) m_Held.wait(1, std::memory_order_acquire);
}
