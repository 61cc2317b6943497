// The activity hooks and the static state of activity tracking.
#include "lib/profile/lib_profile_activity.h"

#include <cassert>

#include "util/base/util_mutexlock.h"

void *kvn_CLibProfileActivity::m_ThreadHandle = nullptr;
const kvn_CSysActivityLayer *kvn_CLibProfileActivity::m_Root = nullptr;
int64_t kvn_CLibProfileActivity::m_Cnt = 0;
// Constant-initialised, so it exists before any dynamic initialisation of
// the module (the version check runs after it) and before any hook call.
constinit kvn_CUtilMutex kvn_CLibProfileActivity::m_Mutex;

namespace {

// The stack is cleared under the lock: the sampling thread of a collector
// that is going away may still be walking it.
void ClearStack() {
  kvn_CUtilMutexLock Lock(&kvn_CLibProfileActivity::m_Mutex);
  kvn_CLibProfileActivity::m_Root = nullptr;
}

}  // namespace

kvn_CLibProfileActivity::kvn_CLibProfileActivity(void *ThreadHandle) {
  // Hooks first, handle last: while the handle is still null the new hooks
  // find no matching thread and do nothing.
  kvn_SysStoreRelaxed(kvn_SysActivityBeginFunc, &ActivityBegin);
  kvn_SysStoreRelaxed(kvn_SysActivityEndFunc, &ActivityEnd);
  ClearStack();
  // The profiled thread's hooks then lock without atomic read-modify-write.
  m_Mutex.SetBias(ThreadHandle);
  kvn_SysStoreRelaxed(m_ThreadHandle, ThreadHandle);
}

kvn_CLibProfileActivity::~kvn_CLibProfileActivity() {
  kvn_SysStoreRelaxed(m_ThreadHandle, static_cast<void *>(nullptr));
  m_Mutex.SetBias(nullptr);
  kvn_SysStoreRelaxed(kvn_SysActivityBeginFunc, &kvn_SysActivityBeginStd);
  kvn_SysStoreRelaxed(kvn_SysActivityEndFunc, &kvn_SysActivityEndStd);
  ClearStack();
}

kvn_CLibProfileActivity &kvn_CLibProfileActivity::operator=(const kvn_CLibProfileActivity &) {
  return *this;
}

void kvn_CLibProfileActivity::ActivityBegin(kvn_CSysActivityLayer *Layer) {
  // The thread test is relaxed and unlocked: only the profiled thread itself
  // can match, and its own handle was stored before it could reach here.
  if (kvn_SysThreadGetCurrent() != kvn_SysLoadRelaxed(m_ThreadHandle)) return;
  kvn_CUtilMutexLock Lock(&m_Mutex);
  Layer->m_Prev = m_Root;
  m_Root = Layer;
  ++m_Cnt;
}

void kvn_CLibProfileActivity::ActivityEnd(kvn_CSysActivityLayer *Layer) {
  if (kvn_SysThreadGetCurrent() != kvn_SysLoadRelaxed(m_ThreadHandle)) return;
  kvn_CUtilMutexLock Lock(&m_Mutex);
  if (Layer == m_Root) {
    m_Root = Layer->m_Prev;
    return;
  }
  assert(false && "kvn_CLibProfileActivity::ActivityEnd: layer is not the innermost open one");
  // A layer that began before tracking began has an unwritten m_Prev; only
  // a layer found on the stack may be followed.
  for (const kvn_CSysActivityLayer *L = m_Root; L != nullptr; L = L->m_Prev) {
    if (L == Layer) {
      m_Root = Layer->m_Prev;
      return;
    }
  }
}
