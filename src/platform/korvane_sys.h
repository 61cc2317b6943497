// The engine's system layer as the profile library sees it: activity layer
// records and the two replaceable activity hooks, the current thread's
// handle, a replaceable sleep, string comparison, the four allocation hooks
// and the build compatibility check.
//
// Hook pointers and the sleep and allocation pointers are plain global
// variables so that an application (or a test) can put its own functions
// behind them. Reads and writes that may cross threads go through
// std::atomic_ref with relaxed order: the declared types stay plain
// pointers, yet a store while another thread calls through the pointer is
// race-free.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#define KVN_SYS_API __attribute__((visibility("default")))

// Build identifier: the product word, a version code and the build flavour.
// Every module built with this header against the same system layer hands
// the same string to kvn_SysVersionCheckWith.
#define KVN_SYS_VERSION_CODE "0100"
#if defined(__x86_64__)
#define KVN_SYS_PLATFORM "linux_x64"
#elif defined(__aarch64__)
#define KVN_SYS_PLATFORM "linux_arm64"
#else
#define KVN_SYS_PLATFORM "linux_other"
#endif
#if defined(__clang__)
#define KVN_SYS_TOOLCHAIN "clang"
#else
#define KVN_SYS_TOOLCHAIN "gcc"
#endif
#if defined(NDEBUG)
#define KVN_SYS_FLAVOUR "release"
#else
#define KVN_SYS_FLAVOUR "debug"
#endif
#define KVN_SYS_BUILD_ID                                                     \
  "korvane_" KVN_SYS_VERSION_CODE "_" KVN_SYS_PLATFORM "_" KVN_SYS_TOOLCHAIN \
  "_" KVN_SYS_FLAVOUR

// One record per open activity, owned by whoever opened the activity.
// Only the first two fields are known to the hooks.
struct kvn_CSysActivityLayer {
  const char *m_Name;                  ///< activity name, may be null; must outlive the last report of any collector
  const kvn_CSysActivityLayer *m_Prev; ///< written by the begin hook of a tracker
};

using kvn_TSysActivityFunc = void (*)(kvn_CSysActivityLayer *Layer);

// The hooks called when an activity begins and ends, on the thread where it
// happens. Default: the standard hooks, which do nothing.
extern KVN_SYS_API kvn_TSysActivityFunc kvn_SysActivityBeginFunc;
extern KVN_SYS_API kvn_TSysActivityFunc kvn_SysActivityEndFunc;
KVN_SYS_API void kvn_SysActivityBeginStd(kvn_CSysActivityLayer *Layer);
KVN_SYS_API void kvn_SysActivityEndStd(kvn_CSysActivityLayer *Layer);

// Relaxed atomic access to a pointer-sized global that other threads may
// store into at the same time.
template <class T>
inline T kvn_SysLoadRelaxed(T &Var) {
  return std::atomic_ref<T>(Var).load(std::memory_order_relaxed);
}
template <class T>
inline void kvn_SysStoreRelaxed(T &Var, T Val) {
  std::atomic_ref<T>(Var).store(Val, std::memory_order_relaxed);
}

// Handle of the calling thread, compared by value; distinct between threads
// alive at the same time. Inline and free of system calls: every activity
// hook on every thread asks for it.
inline void *kvn_SysThreadGetCurrent() {
#if defined(__x86_64__) || defined(__aarch64__)
  // The thread pointer register: on these targets the C library keeps its
  // thread descriptor there, so this is pthread_self() without the call.
  return __builtin_thread_pointer();
#else
  return reinterpret_cast<void *>(pthread_self());
#endif
}

// Tells the processor that the caller is spinning on a value that another
// thread will change.
inline void kvn_SysCpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// A full memory barrier on every running thread of this process, for the
// rare changes whose other side must stay free of fences: a thread that
// stores, calls this, then loads, is ordered against every other thread as
// if each had run a full fence at some point during the call. Linux
// membarrier (private expedited); the first call registers the process.
// Returns false, having done nothing, where the system cannot give it
// (then the other side must fence for itself). One system call, which
// interrupts every running thread of the process: for teardown, not for
// every sample.
KVN_SYS_API bool kvn_SysProcessBarrier();
// Whether kvn_SysProcessBarrier works in this process; decided at the
// first call, a few system calls.
KVN_SYS_API bool kvn_SysProcessBarrierAvailable();

// The engine's way to open an activity: the layer lives in the scope object,
// the begin hook runs on construction and the end hook on destruction.
// Name is not copied: a collector keeps the pointer in its sample buffer and
// reads the characters in its reports, so they must stay valid until that
// collector's last Report or ReportStacks (a string literal always does; the
// characters of a std::string that dies before then are a use after free).
class kvn_CSysActivityScope {
 public:
  explicit kvn_CSysActivityScope(const char *Name) : m_Layer{Name, nullptr} {
    kvn_SysLoadRelaxed(kvn_SysActivityBeginFunc)(&m_Layer);
  }
  ~kvn_CSysActivityScope() { kvn_SysLoadRelaxed(kvn_SysActivityEndFunc)(&m_Layer); }
  kvn_CSysActivityScope(const kvn_CSysActivityScope &) = delete;
  kvn_CSysActivityScope &operator=(const kvn_CSysActivityScope &) = delete;

 private:
  kvn_CSysActivityLayer m_Layer;
};

// Sleeps the calling thread for Seconds through kvn_SysSleepFunc. The
// default function sleeps on the monotonic clock with a small timer slack;
// a value <= 0 or NaN returns at once. Tests replace the pointer to step a
// sleeping thread by hand.
extern KVN_SYS_API void (*kvn_SysSleepFunc)(float Seconds);
KVN_SYS_API void kvn_SysSleepStd(float Seconds);
KVN_SYS_API void kvn_SysSleep(float Seconds);

// The calling thread's time spent runnable but waiting for a processor, in
// nanoseconds, summed since it started (the kernel's run-queue delay), or
// -1 where the system does not say (also where it keeps no scheduler
// statistics and shows zeros). A sleeper that is late because its
// processor was busy with another thread waited here; one that is late
// because an idle processor woke slowly did not. The default reads the
// kernel's per-thread scheduler statistics (one read of an open file, about
// a microsecond; the child of a fork closes the files of the threads it
// does not have); tests replace the pointer to fake the waits.
extern KVN_SYS_API int64_t (*kvn_SysThreadQueuedNanosFunc)();
KVN_SYS_API int64_t kvn_SysThreadQueuedNanosStd();

// The kernel thread id of the calling thread (gettid): what names a thread
// to kvn_SysThreadSchedReadFunc. One system call.
KVN_SYS_API int kvn_SysThreadGetTid();

// What the kernel says of one thread's scheduling at one instant.
struct kvn_CSysThreadSched {
  /// Values of m_State.
  enum : int { kUnknown = 0, kReady = 1, kOff = 2 };
  int m_State = kUnknown;      ///< kReady: on a processor or waiting for one; kOff: sleeping or blocked
  int64_t m_RunNanos = -1;     ///< processor time since the thread started, or -1 where the system does not say
  int64_t m_QueuedNanos = -1;  ///< time spent runnable but waiting for a processor since it started, or -1
  /// kReady, and on the run queue of the processor the reading thread runs
  /// on: it waits for that processor and is not running. False where the
  /// system cannot say.
  bool m_BehindReader = false;
};

// The files a reader keeps open between reads of one thread, so that a
// read costs no open. Owned by the reader, one per thread it reads; starts
// closed, and kvn_SysThreadSchedClose closes it again.
struct kvn_CSysThreadSchedFiles {
  int m_Tid = 0;        ///< the thread the files are of; 0 none
  int m_StatFd = -1;    ///< its state file, or -1
  int m_SchedFd = -1;   ///< its scheduler statistics, or -1
};

// Reads thread Tid of this process (Tid from kvn_SysThreadGetTid) into
// Out; fields the system cannot give stay at their "cannot say" values
// (a thread that ended gives nothing). Files are opened for Tid at the first
// read of it and kept in Files (reopened when Tid changes, closed after a
// read that failed). Called by a profiler's sampling thread once per
// profiled thread and tick: the default reads the thread's state letter and
// processor (/proc/self/task/TID/stat) and its processor and run-queue
// times (.../schedstat), two reads of open files, about 3 us together.
// Tests replace the pointer to play states and times.
extern KVN_SYS_API void (*kvn_SysThreadSchedReadFunc)(kvn_CSysThreadSchedFiles &Files, int Tid,
                                                      kvn_CSysThreadSched &Out);
KVN_SYS_API void kvn_SysThreadSchedReadStd(kvn_CSysThreadSchedFiles &Files, int Tid, kvn_CSysThreadSched &Out);
// Closes what Files holds open; it can be read with again afterwards.
KVN_SYS_API void kvn_SysThreadSchedClose(kvn_CSysThreadSchedFiles &Files);

// Three-way character comparison (unsigned char order, like strcmp); never
// given null. Only the sign of the result is meaningful. Inline and cheap
// in the common cases: the report compares names in every step of its tree
// searches, where the same name string meets itself often (equal at once)
// and different names mostly differ in their first character.
inline int kvn_SysStrcmp(const char *A, const char *B) {
  if (A == B) return 0;
  const unsigned char CA = static_cast<unsigned char>(*A), CB = static_cast<unsigned char>(*B);
  if (CA != CB) return CA < CB ? -1 : 1;
  return CA == 0 ? 0 : __builtin_strcmp(A + 1, B + 1);
}

// Allocation hooks. The defaults use malloc and free; a request that cannot
// be met throws std::bad_alloc, and a size of 0 gives a unique non-null
// address. The delete hooks accept null.
extern KVN_SYS_API void *(*kvn_SysNewFunc)(unsigned int Size);
extern KVN_SYS_API void (*kvn_SysDeleteFunc)(void *Ptr);
extern KVN_SYS_API void *(*kvn_SysNewArrayInfoFunc)(unsigned int Size, const char *File, int Line);
extern KVN_SYS_API void (*kvn_SysDeleteArrayFunc)(void *Ptr);
KVN_SYS_API void *kvn_SysNewStd(unsigned int Size);
KVN_SYS_API void kvn_SysDeleteStd(void *Ptr);
KVN_SYS_API void *kvn_SysNewArrayInfoStd(unsigned int Size, const char *File, int Line);
KVN_SYS_API void kvn_SysDeleteArrayStd(void *Ptr);

// Compares Build with the identifier the system layer was built with
// (KVN_SYS_BUILD_ID as the system layer saw it). On a mismatch writes one
// warning line to stderr naming File and both identifiers, once per
// process. No other effect.
KVN_SYS_API void kvn_SysVersionCheckWith(const char *File, const char *Build);
// The identifier the system layer was built with.
KVN_SYS_API const char *kvn_SysBuildId();
