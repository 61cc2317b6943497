// The system layer stand-in: the activity hook pointers and their standard
// hooks, the replaceable precise sleep, string comparison, the allocation
// hooks on malloc and free, and the build compatibility check. Everything
// here exists once per process because this is a shared library.
#include "platform/korvane_sys.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/membarrier.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

// ---------------------------------------------------------------------------
// Activity hooks

// Constant-initialised: the pointers are valid before any dynamic
// initialisation of any module, so an activity scope in a static
// constructor already finds a callable hook.
kvn_TSysActivityFunc kvn_SysActivityBeginFunc = &kvn_SysActivityBeginStd;
kvn_TSysActivityFunc kvn_SysActivityEndFunc = &kvn_SysActivityEndStd;

void kvn_SysActivityBeginStd(kvn_CSysActivityLayer *) {}
void kvn_SysActivityEndStd(kvn_CSysActivityLayer *) {}

// ---------------------------------------------------------------------------
// Process-wide barrier

namespace {

bool RegisterProcessBarrier() {
#if defined(__linux__) && defined(SYS_membarrier)
  const long Cmds = syscall(SYS_membarrier, MEMBARRIER_CMD_QUERY, 0, 0);
  if (Cmds < 0 || (Cmds & MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0) return false;
  return syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
#else
  return false;
#endif
}

}  // namespace

bool kvn_SysProcessBarrierAvailable() {
  // A forked child inherits the registration.
  static const bool s_Available = RegisterProcessBarrier();
  return s_Available;
}

bool kvn_SysProcessBarrier() {
  if (!kvn_SysProcessBarrierAvailable()) return false;
#if defined(__linux__) && defined(SYS_membarrier)
  return syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) == 0;
#else
  return false;
#endif
}

// ---------------------------------------------------------------------------
// Run-queue delay

int64_t (*kvn_SysThreadQueuedNanosFunc)() = &kvn_SysThreadQueuedNanosStd;

namespace {

// The open scheduler statistics files of the process's threads, each as its
// descriptor + 1 (0: a free place). A fork child has none of those threads:
// its fork handler closes what they left open, so that no fork generation
// keeps one descriptor more, and a new generation number tells the forking
// thread that its own file is gone (it reads the parent's thread anyway).
constexpr int kSchedStatPlaces = 64;
std::atomic<int> s_SchedStatFds[kSchedStatPlaces];
std::atomic<unsigned> s_SchedStatForkGen{0};

void ForgetSchedStatInForkChild() {
  for (std::atomic<int> &Place : s_SchedStatFds)
    if (const int Fd = Place.exchange(0, std::memory_order_relaxed) - 1; Fd >= 0) close(Fd);
  s_SchedStatForkGen.fetch_add(1, std::memory_order_relaxed);
}
[[maybe_unused]] const int s_SchedStatAtFork = pthread_atfork(nullptr, nullptr, &ForgetSchedStatInForkChild);

// The calling thread's scheduler statistics file, opened at its first read
// and closed when the thread ends: "<on cpu ns> <run-queue ns> <slices>".
// One that finds no free place in s_SchedStatFds is opened for each read.
struct ThreadSchedStat {
  int m_Fd = -2;        ///< -2 not opened yet, -1 not to be had, -3 opened per read
  int m_Place = -1;     ///< its place in s_SchedStatFds, or -1: opened per read
  unsigned m_Gen = 0;   ///< fork generation it was opened in
  ~ThreadSchedStat() {
    if (m_Fd < 0 || m_Gen != s_SchedStatForkGen.load(std::memory_order_relaxed)) return;
    int Expected = m_Fd + 1;
    if (m_Place >= 0 && s_SchedStatFds[m_Place].compare_exchange_strong(Expected, 0)) close(m_Fd);
  }
};
thread_local ThreadSchedStat t_SchedStat;

constexpr const char *kSchedStatPath = "/proc/thread-self/schedstat";

// "<on cpu ns> <run-queue ns> <slices>" read at Fd: the run-queue time, or
// -1. A kernel that keeps no scheduler statistics writes zeros: a thread
// that is running now has been given a processor at least once, so zero
// slices mean "cannot say" (its time on a processor may still read 0 just
// after a fork).
int64_t ParseQueuedNanos(int Fd) {
  char Buf[96];
  const ssize_t Len = pread(Fd, Buf, sizeof Buf - 1, 0);
  if (Len <= 0) return -1;
  Buf[Len] = '\0';
  char *End = nullptr;
  std::strtoll(Buf, &End, 10);
  if (End == Buf) return -1;
  char *const Queued = End;
  const long long Nanos = std::strtoll(Queued, &End, 10);
  if (End == Queued || Nanos < 0) return -1;
  char *const Slices = End;
  const long long SliceCnt = std::strtoll(Slices, &End, 10);
  return End == Slices || SliceCnt <= 0 ? -1 : static_cast<int64_t>(Nanos);
}

}  // namespace

int64_t kvn_SysThreadQueuedNanosStd() {
  ThreadSchedStat &S = t_SchedStat;
  const unsigned Gen = s_SchedStatForkGen.load(std::memory_order_relaxed);
  // Forked since it was opened: the child's handler closed it.
  if (S.m_Fd >= 0 && S.m_Gen != Gen) S.m_Fd = -2;
  if (S.m_Fd == -2) {
    S.m_Fd = open(kSchedStatPath, O_RDONLY | O_CLOEXEC);
    S.m_Gen = Gen;
    S.m_Place = -1;
    for (int P = 0; S.m_Fd >= 0 && P < kSchedStatPlaces && S.m_Place < 0; ++P) {
      int Expected = 0;
      if (s_SchedStatFds[P].compare_exchange_strong(Expected, S.m_Fd + 1)) S.m_Place = P;
    }
    if (S.m_Fd >= 0 && S.m_Place < 0) {
      close(S.m_Fd);
      S.m_Fd = -3;
    }
  }
  if (S.m_Fd == -3) {
    // No place to register it: opened and closed for each read.
    const int Fd = open(kSchedStatPath, O_RDONLY | O_CLOEXEC);
    if (Fd < 0) return -1;
    const int64_t Nanos = ParseQueuedNanos(Fd);
    close(Fd);
    return Nanos;
  }
  if (S.m_Fd < 0) return -1;
  return ParseQueuedNanos(S.m_Fd);
}

// ---------------------------------------------------------------------------
// Other threads' scheduling

int kvn_SysThreadGetTid() { return static_cast<int>(syscall(SYS_gettid)); }

void (*kvn_SysThreadSchedReadFunc)(kvn_CSysThreadSchedFiles &Files, int Tid, kvn_CSysThreadSched &Out) =
    &kvn_SysThreadSchedReadStd;

void kvn_SysThreadSchedClose(kvn_CSysThreadSchedFiles &Files) {
  if (Files.m_StatFd >= 0) close(Files.m_StatFd);
  if (Files.m_SchedFd >= 0) close(Files.m_SchedFd);
  Files = kvn_CSysThreadSchedFiles{};
}

namespace {

// Opens /proc/self/task/<Tid>/<Name>; the tid is a number of this process,
// so the path names a file of one of its own threads and nothing else.
int OpenTaskFile(int Tid, const char *Name) {
  char Path[64];
  std::snprintf(Path, sizeof Path, "/proc/self/task/%d/%s", Tid, Name);
  return open(Path, O_RDONLY | O_CLOEXEC);
}

// The file's first bytes, zero-terminated, or 0 when it cannot be read.
ssize_t ReadHead(int Fd, char *Buf, size_t Size) {
  if (Fd < 0) return 0;
  const ssize_t Len = pread(Fd, Buf, Size - 1, 0);
  if (Len <= 0) return 0;
  Buf[Len] = '\0';
  return Len;
}

}  // namespace

void kvn_SysThreadSchedReadStd(kvn_CSysThreadSchedFiles &Files, int Tid, kvn_CSysThreadSched &Out) {
  Out = kvn_CSysThreadSched{};
  if (Tid <= 0) return;
  if (Files.m_Tid != Tid) {
    kvn_SysThreadSchedClose(Files);
    Files.m_Tid = Tid;
    Files.m_StatFd = OpenTaskFile(Tid, "stat");
    Files.m_SchedFd = OpenTaskFile(Tid, "schedstat");
  }
  bool Failed = false;
  // "pid (comm) S ...": the name may hold spaces and parentheses, so the
  // state letter is the first one after the last ')'. The processor whose
  // run queue holds the thread is the 39th field, 36 after the state; the
  // line is a few hundred bytes (the name at most 16, each number at most
  // 20 digits).
  char Buf[1024];
  if (ReadHead(Files.m_StatFd, Buf, sizeof Buf) > 0) {
    const char *Close = std::strrchr(Buf, ')');
    if (Close != nullptr && Close[1] == ' ' && Close[2] != '\0') {
      // R: running or runnable; everything else (S, D, T, t, I, Z, X, P,
      // W, K) is off the processor.
      const bool Ready = Close[2] == 'R';
      Out.m_State = Ready ? kvn_CSysThreadSched::kReady : kvn_CSysThreadSched::kOff;
      const char *Field = Close + 2;
      for (int K = 0; K < 36 && Field != nullptr; ++K) {
        Field = std::strchr(Field, ' ');
        if (Field != nullptr) ++Field;
      }
      char *End = nullptr;
      const long Cpu = Field != nullptr ? std::strtol(Field, &End, 10) : -1;
      // The reader runs on its processor, so a thread queued there is not
      // running.
      Out.m_BehindReader = Ready && End != Field && Cpu >= 0 && Cpu == sched_getcpu();
    } else {
      Failed = true;
    }
  } else {
    Failed = Files.m_StatFd >= 0;
  }
  // "<on cpu ns> <run-queue ns> <slices>"; all zero where the kernel keeps
  // no scheduler statistics, which says nothing.
  if (ReadHead(Files.m_SchedFd, Buf, sizeof Buf) > 0) {
    char *End = nullptr;
    const long long Run = std::strtoll(Buf, &End, 10);
    char *const Queued = End;
    const long long Wait = End != Buf ? std::strtoll(Queued, &End, 10) : 0;
    if (End != Queued && Run >= 0 && Wait >= 0 && (Run > 0 || Wait > 0)) {
      Out.m_RunNanos = Run;
      Out.m_QueuedNanos = Wait;
    }
  } else {
    Failed = Failed || Files.m_SchedFd >= 0;
  }
  // A thread that ended: the next read opens its files again (a tid can be
  // reused by a new thread). Files that could not be opened are not tried
  // again for the same tid.
  if (Failed) kvn_SysThreadSchedClose(Files);
}

// ---------------------------------------------------------------------------
// Sleep

void (*kvn_SysSleepFunc)(float Seconds) = &kvn_SysSleepStd;

namespace {

// Longest sleep taken in one call: about 31 years, far beyond any use, and
// small enough that the deadline cannot overflow time_t.
constexpr double kMaxSleepSeconds = 1e9;

// Whether this thread's timer slack was lowered already. Initial-exec: a
// thread-pointer-relative load at an offset fixed at load time, no call
// into the TLS resolver.
thread_local bool t_TimerSlackSet __attribute__((tls_model("initial-exec"))) = false;

// How late the kernel wakes this thread after the time it asked for, in
// nanoseconds: an average over its recent sleeps. A sleep asks to be woken
// that much before its deadline, so that it ends at the deadline on
// average. The kernel wakes a sleeper some tens of microseconds late, which
// alone would cost a 1 ms sampler about 3 per cent of its rate; polling the
// clock instead would burn the core that the profiled thread may share.
thread_local long t_WakeLateNanos __attribute__((tls_model("initial-exec"))) = 0;
// The most a sleep ends before its deadline.
constexpr long kMaxWakeLateNanos = 200000;

constexpr int64_t kNanosPerSecond = 1000000000;
inline int64_t NanosOf(const timespec &T) { return T.tv_sec * kNanosPerSecond + T.tv_nsec; }
inline timespec TimespecOf(int64_t Nanos) {
  return timespec{static_cast<time_t>(Nanos / kNanosPerSecond), static_cast<long>(Nanos % kNanosPerSecond)};
}

}  // namespace

void kvn_SysSleepStd(float Seconds) {
  // The negated test also catches NaN.
  if (!(Seconds > 0.0f)) return;
  timespec Now;
  clock_gettime(CLOCK_MONOTONIC, &Now);
  if (!t_TimerSlackSet) {
    t_TimerSlackSet = true;
    // The default slack of 50 microseconds lets the kernel wake a 1 ms
    // sampler late by 5 per cent on every sample; 1 microsecond keeps the
    // asked rate. Best effort: a refusal only costs precision.
    prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL);
  }
  // The deadline is taken at entry, so the time spent getting here and
  // every interrupted wait count against the same interval.
  const double Wait = std::fmin(static_cast<double>(Seconds), kMaxSleepSeconds);
  const int64_t WaitNanos = static_cast<int64_t>(Wait * 1e9);
  const int64_t Deadline = NanosOf(Now) + WaitNanos;
  const int64_t Early = std::min<int64_t>(t_WakeLateNanos, WaitNanos / 2);
  const int64_t Target = Deadline - Early;
  const timespec Wake = TimespecOf(Target);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &Wake, nullptr) == EINTR) {
  }
  clock_gettime(CLOCK_MONOTONIC, &Now);
  // Learn the lateness of this wake-up, an eighth at a time; a sleep that a
  // busy machine delayed for long moves the estimate only a little.
  const int64_t Late = std::clamp<int64_t>(NanosOf(Now) - Target, 0, kMaxWakeLateNanos);
  t_WakeLateNanos += static_cast<long>((Late - t_WakeLateNanos) / 8);
}

void kvn_SysSleep(float Seconds) {
  void (*Func)(float) = kvn_SysLoadRelaxed(kvn_SysSleepFunc);
  // A null pointer stored by the application means the standard sleep.
  (Func != nullptr ? Func : &kvn_SysSleepStd)(Seconds);
}

// ---------------------------------------------------------------------------
// ---------------------------------------------------------------------------
// Allocation

void *(*kvn_SysNewFunc)(unsigned int Size) = &kvn_SysNewStd;
void (*kvn_SysDeleteFunc)(void *Ptr) = &kvn_SysDeleteStd;
void *(*kvn_SysNewArrayInfoFunc)(unsigned int Size, const char *File, int Line) =
    &kvn_SysNewArrayInfoStd;
void (*kvn_SysDeleteArrayFunc)(void *Ptr) = &kvn_SysDeleteArrayStd;

namespace {

// malloc that never returns null: a size of 0 takes one byte, so the block
// is unique and non-null like every other; failure throws.
void *AllocOrThrow(unsigned int Size) {
  void *Ptr = std::malloc(Size != 0 ? Size : 1);
  if (Ptr == nullptr) throw std::bad_alloc();
  return Ptr;
}

}  // namespace

void *kvn_SysNewStd(unsigned int Size) { return AllocOrThrow(Size); }
void kvn_SysDeleteStd(void *Ptr) { std::free(Ptr); }
void *kvn_SysNewArrayInfoStd(unsigned int Size, const char *, int) { return AllocOrThrow(Size); }
void kvn_SysDeleteArrayStd(void *Ptr) { std::free(Ptr); }

// ---------------------------------------------------------------------------
// Build compatibility

const char *kvn_SysBuildId() { return KVN_SYS_BUILD_ID; }

void kvn_SysVersionCheckWith(const char *File, const char *Build) {
  static std::atomic<bool> s_Warned{false};
  if (Build != nullptr && std::strcmp(Build, KVN_SYS_BUILD_ID) == 0) return;
  // One warning per process: a mismatched module usually has several units
  // that would all say the same.
  if (s_Warned.exchange(true, std::memory_order_relaxed)) return;
  std::fprintf(stderr, "korvane_sys: warning: %s was built as %s, the system layer as %s\n",
               File != nullptr ? File : "(unknown file)",
               Build != nullptr ? Build : "(no build identifier)", KVN_SYS_BUILD_ID);
}
