// The activity hooks and the static state of activity tracking: where
// tracking begins and ends (tracker, thread exit, fork), and the module lock.
#include "lib/profile/lib_profile_activity.h"

#include <pthread.h>

#include <atomic>
#include <cassert>

#include "lib/profile/lib_profile_eval.h"
#include "util/base/util_mutexlock.h"

void *kvn_CLibProfileActivity::m_ThreadHandle = nullptr;
const kvn_CSysActivityLayer *kvn_CLibProfileActivity::m_Root = nullptr;
int64_t kvn_CLibProfileActivity::m_Cnt = 0;

// Constant-initialised, so the lock exists before any dynamic
// initialisation of the module (the version check runs after it) and
// before any hook call; never destroyed.
constinit kvn_CLibProfileMutexStorage kvn_g_LibProfileMutexStorage;

namespace {

// The tracker that began tracking, until it is destroyed. Guarded by the lock.
const kvn_CLibProfileActivity *s_Owner = nullptr;

using A = kvn_CLibProfileActivity;

// The handle is stored with release and tested unlocked with acquire: a
// thread whose hook finds tracking ended returns without the lock, and then
// reuses the memory of its layers; the sampling thread read them under the
// lock and was joined before tracking ended. The acquire orders those reads
// before the reuse. Both are plain moves on x86-64.
void StoreHandle(void *Handle) {
  std::atomic_ref<void *>(A::m_ThreadHandle).store(Handle, std::memory_order_release);
}
bool IsProfiledThread() {
  const void *Handle = std::atomic_ref<void *>(A::m_ThreadHandle).load(std::memory_order_acquire);
  return Handle == kvn_SysThreadGetCurrent();
}

// Tracking off: no thread matches, and the stack is empty, so that neither
// the sampling thread nor a later tracker can reach a layer of this one. The
// lock must be held.
void StopTracking() {
  StoreHandle(nullptr);
  kvn_LibProfileMutex().SetBias(nullptr);
  A::m_Root = nullptr;
}

// Tracking over until a tracker begins it again: the standard hooks back,
// whatever was installed before. The lock must be held.
void EndTracking() {
  StopTracking();
  kvn_SysStoreRelaxed(kvn_SysActivityBeginFunc, &kvn_SysActivityBeginStd);
  kvn_SysStoreRelaxed(kvn_SysActivityEndFunc, &kvn_SysActivityEndStd);
}

// Ends tracking when the profiled thread ends. A thread that ends inside
// open scopes without unwinding (code built without exceptions calling
// pthread_exit) never runs their end hooks, and its stack goes to the next
// thread, which may also get the same handle.
struct kvn_CLibProfileThreadExit {
  bool m_Armed = false;
  ~kvn_CLibProfileThreadExit() {
    if (!m_Armed) return;
    kvn_CUtilMutexLock Lock(&kvn_LibProfileMutex());
    if (IsProfiledThread()) StopTracking();
  }
};
thread_local kvn_CLibProfileThreadExit t_ThreadExit;

// Around fork: the forking thread takes the lock, so no other thread holds
// it at the moment of the copy. The child has none of the parent's other
// threads: no sampling thread, and a profiled thread that may be gone, so
// it goes back to the standard hooks; a collector's buffer stays readable.
// The lock is taken through its state word, not the bias: a thread that
// waits for the biased one holds that word, and is gone in the child.
void ForkPrepare() {
  kvn_LibProfileMutex().SetBias(nullptr);
  kvn_LibProfileMutex().Lock();
}
void ForkParent() {
  kvn_LibProfileMutex().SetBias(kvn_SysLoadRelaxed(A::m_ThreadHandle));
  kvn_LibProfileMutex().Unlock();
}
void ForkChild() {
  EndTracking();
  kvn_LibProfileMutex().Unlock();
}
[[maybe_unused]] const int s_AtFork = pthread_atfork(&ForkPrepare, &ForkParent, &ForkChild);

}  // namespace

constinit kvn_CUtilMutex &kvn_CLibProfileActivity::m_Mutex = kvn_g_LibProfileMutexStorage.m_Mutex;

kvn_CLibProfileActivity::kvn_CLibProfileActivity(void *ThreadHandle) {
  {
    kvn_CUtilMutexLock Lock(&m_Mutex);
    if (s_Owner != nullptr) return;
    s_Owner = this;
    // Hooks first, handle last: the hooks of another thread that read the
    // new handle unlocked find it is not theirs.
    kvn_SysStoreRelaxed(kvn_SysActivityBeginFunc, &ActivityBegin);
    kvn_SysStoreRelaxed(kvn_SysActivityEndFunc, &ActivityEnd);
    m_Root = nullptr;
    // The profiled thread's hooks then lock without atomic read-modify-write.
    m_Mutex.SetBias(ThreadHandle);
    StoreHandle(ThreadHandle);
  }
  if (ThreadHandle == kvn_SysThreadGetCurrent()) t_ThreadExit.m_Armed = true;
}

kvn_CLibProfileActivity::~kvn_CLibProfileActivity() {
  kvn_CUtilMutexLock Lock(&m_Mutex);
  if (s_Owner != this) return;
  s_Owner = nullptr;
  EndTracking();
}

kvn_CLibProfileActivity &kvn_CLibProfileActivity::operator=(const kvn_CLibProfileActivity &) {
  return *this;
}

bool kvn_CLibProfileActivity::OwnsTracking() const {
  kvn_CUtilMutexLock Lock(&m_Mutex);
  return s_Owner == this;
}

namespace {

// The stack work of the hooks, with the lock held by the profiled thread.
// Tracking may have ended or moved while this thread waited for the lock,
// hence the second test.
inline void Push(kvn_CSysActivityLayer *Layer) {
  if (!IsProfiledThread()) return;
  Layer->m_Prev = A::m_Root;
  A::m_Root = Layer;
  ++A::m_Cnt;
}

inline void Pop(kvn_CSysActivityLayer *Layer) {
  if (!IsProfiledThread()) return;
  if (__builtin_expect(Layer == A::m_Root, 1)) {
    A::m_Root = Layer->m_Prev;
    return;
  }
  // A layer that is not on the stack began before tracking did (a scope
  // around the collector's construction); its m_Prev was never written by
  // this tracker and is not followed.
  for (const kvn_CSysActivityLayer *L = A::m_Root; L != nullptr; L = L->m_Prev) {
    if (L == Layer) {
      assert(false && "kvn_CLibProfileActivity::ActivityEnd: layer is not the innermost open one");
      A::m_Root = Layer->m_Prev;
      return;
    }
  }
}

// The hooks' way through the ordinary lock, out of line, after the biased
// try failed: the bias is off, or the profiled thread holds the lock
// already, or another thread has it, or some thread is held. Push and Pop
// cannot throw.
template <void (*Work)(kvn_CSysActivityLayer *)>
__attribute__((noinline)) void WorkLocked(kvn_CSysActivityLayer *Layer, void *Me) {
  kvn_CUtilMutex &Mutex = kvn_LibProfileMutex();
  Mutex.LockAfterTry(Me);
  Work(Layer);
  Mutex.Unlock();
}

// Both hooks. Only the profiled thread itself can pass the unlocked test.
// It then mostly gets in by the bias, with no call and no atomic
// read-modify-write.
template <void (*Work)(kvn_CSysActivityLayer *)>
inline void Hook(kvn_CSysActivityLayer *Layer) {
  void *const Me = kvn_SysThreadGetCurrent();
  if (std::atomic_ref<void *>(A::m_ThreadHandle).load(std::memory_order_acquire) != Me) return;
  kvn_CUtilMutex &Mutex = kvn_LibProfileMutex();
  if (__builtin_expect(Mutex.TryLockBiased(Me), 1)) {
    Work(Layer);
    Mutex.UnlockBiased();
    return;
  }
  WorkLocked<Work>(Layer, Me);
}

}  // namespace

void kvn_CLibProfileActivity::ActivityBegin(kvn_CSysActivityLayer *Layer) { Hook<Push>(Layer); }

void kvn_CLibProfileActivity::ActivityEnd(kvn_CSysActivityLayer *Layer) { Hook<Pop>(Layer); }
