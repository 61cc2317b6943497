// The activity hooks and the static state of activity tracking: where
// tracking begins and ends (tracker, fork; a thread's end is its stack
// record's), and the module lock.
#include "lib/profile/lib_profile_activity.h"

#include <pthread.h>

#include <atomic>
#include <cassert>

#include "lib/profile/lib_profile_lock.h"
#include "lib/profile/lib_profile_thread.h"
#include "util/base/util_mutexlock.h"

void *kvn_CLibProfileActivity::m_ThreadHandle = nullptr;
// Written at every begin and end of the profiled thread: each on a cache
// line of its own, away from anything another thread reads often.
alignas(64) const kvn_CSysActivityLayer *kvn_CLibProfileActivity::m_Root = nullptr;
alignas(64) int64_t kvn_CLibProfileActivity::m_Cnt = 0;

// Constant-initialised, so the lock exists before any dynamic
// initialisation of the module (the version check runs after it) and
// before any hook call; never destroyed.
constinit kvn_CLibProfileMutexStorage kvn_g_LibProfileMutexStorage;

namespace {

// The tracker that began tracking, until it is destroyed. Guarded by the lock.
const kvn_CLibProfileActivity *s_Owner = nullptr;

using A = kvn_CLibProfileActivity;

// A tracker's thread that is not the one that constructed it, until its
// first begin makes its record (one such thread at a time). Read by the
// begin hook of every thread without a record, so it is written only when
// tracking begins and ends, and has a cache line of its own: next to
// m_Root, which the profiled thread writes at every begin and end, every
// other thread's hooks took three times as long.
struct alignas(64) kvn_CLibProfileAdopt {
  std::atomic<void *> m_Handle{nullptr};
};
kvn_CLibProfileAdopt s_AdoptLine;
std::atomic<void *> &s_Adopt = s_AdoptLine.m_Handle;

// The calling thread's record becomes the tracked one. The lock must be
// held; may throw std::bad_alloc.
void TrackCaller() {
  kvn_CLibProfileThreadStack::Mine().Track(0, &A::m_Root, &A::m_Cnt, &A::m_ThreadHandle);
  s_Adopt.store(nullptr, std::memory_order_relaxed);
}

// The first begin of a tracker's thread that did not construct it. A
// record that cannot be had leaves the thread untracked.
__attribute__((noinline, cold)) void AdoptAndPush(kvn_CSysActivityLayer *Layer) {
  {
    kvn_CUtilMutexLock Lock(&kvn_LibProfileMutex());
    if (s_Adopt.load(std::memory_order_relaxed) != kvn_SysThreadGetCurrent()) return;
    try {
      TrackCaller();
    } catch (...) {
      return;
    }
  }
  kvn_CLibProfileThreadStack::Current()->Push(Layer);
}

// Tracking over until a tracker begins it again: no handle, the standard
// hooks back, whatever was installed before. The lock must be held.
void EndTracking(bool InForkChild) {
  s_Adopt.store(nullptr, std::memory_order_relaxed);
  if (kvn_CLibProfileThreadStack *const S = kvn_CLibProfileThreadStack::InSlot(0)) S->Untrack(InForkChild);
  // Also for a tracker whose thread never made its record.
  std::atomic_ref<void *>(A::m_ThreadHandle).store(nullptr, std::memory_order_release);
  kvn_SysStoreRelaxed(kvn_SysActivityBeginFunc, &kvn_SysActivityBeginStd);
  kvn_SysStoreRelaxed(kvn_SysActivityEndFunc, &kvn_SysActivityEndStd);
}

// Around fork: the forking thread takes the lock, so no other thread is
// inside it at the moment of the copy and the guarded state is whole. The
// child has none of the parent's other threads: no sampling thread, and
// profiled threads that are gone, so its lock is reset to the forking
// thread's own hold and it goes back to the standard hooks; a collector's
// buffer stays readable.
void ForkPrepare() { kvn_LibProfileMutex().Lock(); }
void ForkParent() { kvn_LibProfileMutex().Unlock(); }
void ForkChild() {
  kvn_LibProfileMutex().ResetInForkChild();
  EndTracking(true);
  kvn_CLibProfileThreadStack::ForgetOtherThreadsInForkChild();
  kvn_LibProfileMutex().Unlock();
}
[[maybe_unused]] const int s_AtFork = pthread_atfork(&ForkPrepare, &ForkParent, &ForkChild);

}  // namespace

constinit kvn_CUtilMutex &kvn_CLibProfileActivity::m_Mutex = kvn_g_LibProfileMutexStorage.m_Mutex;

kvn_CLibProfileActivity::kvn_CLibProfileActivity(void *ThreadHandle) {
  kvn_CUtilMutexLock Lock(&m_Mutex);
  if (s_Owner != nullptr) return;
  // A thread whose tracking ended without the handshake (it was stopped
  // inside its hook) may still store into m_Root and m_Cnt once: no new
  // tracking until that hook has ended.
  if (!kvn_CLibProfileThreadStack::PublishedRootFree(&m_Root)) return;
  s_Owner = this;
  kvn_SysStoreRelaxed(kvn_SysActivityBeginFunc, &ActivityBegin);
  kvn_SysStoreRelaxed(kvn_SysActivityEndFunc, &ActivityEnd);
  kvn_SysStoreRelaxed(m_Root, static_cast<const kvn_CSysActivityLayer *>(nullptr));
  std::atomic_ref<void *>(m_ThreadHandle).store(ThreadHandle, std::memory_order_release);
  // A stack record is kept by its own thread's hooks: another thread's is
  // made at that thread's first begin. This thread's may fail to allocate:
  // then nothing is tracked, the exception reaches the caller, and the
  // destructor of this object never runs.
  if (ThreadHandle != kvn_SysThreadGetCurrent()) {
    s_Adopt.store(ThreadHandle, std::memory_order_relaxed);
    return;
  }
  try {
    TrackCaller();
  } catch (...) {
    s_Owner = nullptr;
    EndTracking(false);
    throw;
  }
}

kvn_CLibProfileActivity::~kvn_CLibProfileActivity() {
  kvn_CUtilMutexLock Lock(&m_Mutex);
  if (s_Owner != this) return;
  s_Owner = nullptr;
  EndTracking(false);
}

kvn_CLibProfileActivity &kvn_CLibProfileActivity::operator=(const kvn_CLibProfileActivity &) {
  return *this;
}

bool kvn_CLibProfileActivity::OwnsTracking() const {
  kvn_CUtilMutexLock Lock(&m_Mutex);
  return s_Owner == this;
}

// Both hooks are one load and one comparison on a thread without a stack
// record; the begin hook also looks for a tracker's thread that has none
// yet (rare: one that did not construct its tracker).
void kvn_CLibProfileActivity::ActivityBegin(kvn_CSysActivityLayer *Layer) {
  if (kvn_CLibProfileThreadStack *const S = kvn_CLibProfileThreadStack::Current()) return S->Push(Layer);
  if (void *const Adopt = s_Adopt.load(std::memory_order_relaxed);
      __builtin_expect(Adopt != nullptr, 0) && Adopt == kvn_SysThreadGetCurrent())
    AdoptAndPush(Layer);
}

void kvn_CLibProfileActivity::ActivityEnd(kvn_CSysActivityLayer *Layer) {
  if (kvn_CLibProfileThreadStack *const S = kvn_CLibProfileThreadStack::Current()) S->Pop(Layer);
}
