// The profiled threads' stack records: their deep chunks, the sampler's
// copy, the beginning and end of tracking (with the handshake for an end
// from another thread), and their lifetime, which ends with their thread.
#include "lib/profile/lib_profile_thread.h"

#include <cstdint>
#include <new>

#include "lib/profile/lib_profile_lock.h"
#include "util/base/util_mutexlock.h"

constinit thread_local kvn_CLibProfileThreadStack *kvn_CLibProfileThreadStack::t_Current = nullptr;
kvn_CLibProfileThreadStack *kvn_CLibProfileThreadStack::s_Slots[kMaxThreads] = {};

namespace {

// Every record of a living thread (and, in a fork child, of the parent's
// other threads until they are forgotten). Module lock.
kvn_CLibProfileThreadStack *s_All = nullptr;

}  // namespace

// Owns the calling thread's record and frees it when the thread ends: other
// thread-local destructors may still open scopes before this one runs (the
// record serves them) or after it (the hooks then find no record).
struct kvn_CLibProfileThreadStackOwner {
  kvn_CLibProfileThreadStack *m_Stack = nullptr;
  ~kvn_CLibProfileThreadStackOwner() {
    if (m_Stack == nullptr) return;
    kvn_CUtilMutexLock Lock(&kvn_LibProfileMutex());
    kvn_CLibProfileThreadStack::t_Current = nullptr;
    m_Stack->Untrack();
    for (kvn_CLibProfileThreadStack **P = &s_All; *P != nullptr; P = &(*P)->m_Next) {
      if (*P == m_Stack) {
        *P = m_Stack->m_Next;
        break;
      }
    }
    kvn_CLibProfileThreadStack::Free(m_Stack);
    m_Stack = nullptr;
  }
};

namespace {
thread_local kvn_CLibProfileThreadStackOwner t_Owner;
}  // namespace

kvn_CLibProfileThreadStack::kvn_CLibProfileThreadStack()
    : m_FullFence(!kvn_SysProcessBarrierAvailable()),
      m_RootAt(&m_OwnRoot),
      m_CntAt(&m_OwnCnt),
      m_HandleAt(&m_OwnHandle),
      m_Thread(kvn_SysThreadGetCurrent()) {}

kvn_CLibProfileThreadStack::~kvn_CLibProfileThreadStack() {
  for (int C = 1; C < kMaxChunks; ++C)
    if (const char **const Names = m_Chunks[C].load(std::memory_order_relaxed)) kvn_SysLoadRelaxed(kvn_SysDeleteFunc)(Names);
}

void kvn_CLibProfileThreadStack::Free(kvn_CLibProfileThreadStack *S) {
  void *const Mem = S->m_Alloc;
  S->~kvn_CLibProfileThreadStack();
  kvn_SysLoadRelaxed(kvn_SysDeleteFunc)(Mem);
}

kvn_CLibProfileThreadStack &kvn_CLibProfileThreadStack::Mine() {
  KVN_LIB_PROFILE_ASSERT_LOCKED("kvn_CLibProfileThreadStack::Mine");
  kvn_CLibProfileThreadStackOwner &Owner = t_Owner;
  if (Owner.m_Stack == nullptr) {
    // At a cache-line boundary, whatever the allocation hook aligns to.
    void *const Mem = kvn_SysLoadRelaxed(kvn_SysNewFunc)(sizeof(kvn_CLibProfileThreadStack) + 63);
    void *const At = reinterpret_cast<void *>((reinterpret_cast<uintptr_t>(Mem) + 63) & ~uintptr_t(63));
    Owner.m_Stack = new (At) kvn_CLibProfileThreadStack;
    Owner.m_Stack->m_Alloc = Mem;
    Owner.m_Stack->m_Next = s_All;
    s_All = Owner.m_Stack;
  }
  return *Owner.m_Stack;
}

// Chunks are taken in depth order, each only once the one below it exists,
// and never given back before the thread ends. A chunk that cannot be had
// leaves its layers counted but not sampled, and so do the layers above it
// until it can be had; a new chunk holds no name until its layers store
// theirs, so none of its entries is garbage.
const char **kvn_CLibProfileThreadStack::NameAt(int32_t Depth, bool Grow) const {
  if (Depth < kChunkLen) return const_cast<const char **>(&m_First[Depth]);
  const int32_t C = Depth / kChunkLen;
  if (C >= kMaxChunks) return nullptr;
  const char **Names = m_Chunks[C].load(std::memory_order_acquire);
  if (Names == nullptr && Grow && (C == 1 || m_Chunks[C - 1].load(std::memory_order_relaxed) != nullptr)) {
    try {
      Names = static_cast<const char **>(kvn_SysLoadRelaxed(kvn_SysNewFunc)(sizeof(const char *) * kChunkLen));
    } catch (...) {
      return nullptr;
    }
    for (int I = 0; I < kChunkLen; ++I) Names[I] = nullptr;
    // Release: the sampler that finds the chunk finds its memory whole.
    m_Chunks[C].store(Names, std::memory_order_release);
  }
  return Names != nullptr ? &Names[Depth % kChunkLen] : nullptr;
}

bool kvn_CLibProfileThreadStack::StillTracked(uint32_t Seq) {
  uint8_t Mode = m_Mode.load(std::memory_order_relaxed);
  if (Mode == kFenced) {
    // Without the process-wide barrier the handshake needs the odd number
    // stored before m_Mode is read, on this side.
    KVN_LIB_PROFILE_FENCE_FULL();
    Mode = m_Mode.load(std::memory_order_relaxed);
  }
  if (Mode != kUntracked) return true;
  EndChange(Seq);
  t_Current = nullptr;
  return false;
}

void kvn_CLibProfileThreadStack::PushSlow(kvn_CSysActivityLayer *Layer, uint32_t Seq) {
  if (!StillTracked(Seq)) return;
  const int32_t Depth = m_Depth.load(std::memory_order_relaxed);
  if (const char **const Name = NameAt(Depth, true))
    std::atomic_ref<const char *>(*Name).store(Layer->m_Name, std::memory_order_relaxed);
  m_Depth.store(Depth + 1, std::memory_order_relaxed);
  Link(Layer);
  EndChange(Seq);
}

void kvn_CLibProfileThreadStack::PopSlow(kvn_CSysActivityLayer *Layer, uint32_t Seq) {
  if (!StillTracked(Seq)) return;
  const int32_t Depth = m_Depth.load(std::memory_order_relaxed);
  // Loop invariant: L is the layer K places below the top. A layer that is
  // not on the stack began before tracking did (a scope around the
  // collector's construction): its m_Prev was never written by this
  // tracker, and it changes nothing. The walk follows only this thread's
  // own open layers, and no further than the depth.
  int32_t K = 0;
  const kvn_CSysActivityLayer *L = kvn_SysLoadRelaxed(*m_RootAt);
  for (; L != nullptr && L != Layer && K < Depth; L = L->m_Prev) ++K;
  if (L == Layer && K < Depth) {
    assert(K == 0 && "kvn_CLibProfileActivity::ActivityEnd: layer is not the innermost open one");
    m_Depth.store(Depth - K - 1, std::memory_order_relaxed);
    kvn_SysStoreRelaxed(*m_RootAt, Layer->m_Prev);
  }
  EndChange(Seq);
}

int kvn_CLibProfileThreadStack::CopyNames(const char **Out, int Room) const {
  KVN_LIB_PROFILE_ASSERT_LOCKED("kvn_CLibProfileThreadStack::CopyNames");
  // Loop invariant: Out holds nothing that a caller may keep; a try keeps
  // its copy only when the number it read first is even and unchanged
  // after the copy.
  for (int Try = 0; Try < kCopyTries; ++Try) {
    const uint32_t Seq = m_Seq.load(std::memory_order_acquire);
    if ((Seq & 1) != 0) {
      kvn_SysCpuRelax();
      continue;
    }
    int32_t Depth = m_Depth.load(std::memory_order_relaxed);
    if (Depth > kChunkLen * kMaxChunks) Depth = kChunkLen * kMaxChunks;
    int Cnt = 0;
    for (int32_t D = Depth - 1; D >= 0 && Cnt < Room; --D) {
      // Missing: beyond what the record keeps, or a chunk that a change the
      // second read will see is just taking.
      const char **const At = NameAt(D, false);
      if (At == nullptr) continue;
      const char *const Name = std::atomic_ref<const char *>(*At).load(std::memory_order_relaxed);
      if (Name != nullptr) Out[Cnt++] = Name;
    }
#if defined(KVN_LIB_PROFILE_TEST_NO_SECOND_READ)
    // Built so only for the test that shows that a copy without the second
    // read is caught giving stacks that never were.
    return Cnt;
#endif
    // Acquire: a name read above that a change wrote makes that change's
    // odd number visible to the read below.
    KVN_LIB_PROFILE_FENCE_ACQUIRE();
    if (m_Seq.load(std::memory_order_relaxed) == Seq) return Cnt;
    kvn_SysCpuRelax();
  }
  return -1;
}

void kvn_CLibProfileThreadStack::Track(int Slot, const kvn_CSysActivityLayer **RootAt, int64_t *CntAt,
                                       void **HandleAt) {
  KVN_LIB_PROFILE_ASSERT_LOCKED("kvn_CLibProfileThreadStack::Track");
  assert(m_Thread == kvn_SysThreadGetCurrent() && "tracking begins on the record's own thread");
  assert(0 <= Slot && Slot < kMaxThreads && s_Slots[Slot] == nullptr && !IsTracked() && "a free slot");
  m_RootAt = RootAt != nullptr ? RootAt : &m_OwnRoot;
  m_CntAt = CntAt != nullptr ? CntAt : &m_OwnCnt;
  m_HandleAt = HandleAt != nullptr ? HandleAt : &m_OwnHandle;
  // No hook of this thread runs now, and no sampler reads the record before
  // the caller adds it to what is sampled, under the lock it holds.
  m_Depth.store(0, std::memory_order_relaxed);
  kvn_SysStoreRelaxed(*m_RootAt, static_cast<const kvn_CSysActivityLayer *>(nullptr));
  m_Mode.store(m_FullFence ? kFenced : kFast, std::memory_order_relaxed);
  std::atomic_ref<void *>(*m_HandleAt).store(m_Thread, std::memory_order_release);
  m_Slot = Slot;
  s_Slots[Slot] = this;
  t_Current = this;
}

void kvn_CLibProfileThreadStack::Untrack(bool InForkChild) {
  KVN_LIB_PROFILE_ASSERT_LOCKED("kvn_CLibProfileThreadStack::Untrack");
  if (!IsTracked()) return;
  s_Slots[m_Slot] = nullptr;
  m_Slot = -1;
  std::atomic_ref<void *>(*m_HandleAt).store(nullptr, std::memory_order_release);
  m_Mode.store(kUntracked, std::memory_order_seq_cst);
  if (m_Thread == kvn_SysThreadGetCurrent()) {
    t_Current = nullptr;
  } else if (!InForkChild) {
    // The handshake: after the barrier (or, without one, against the
    // hooks' own full fence) a hook of the owner either sees the clear or
    // has its odd number seen here, and is waited out. A hook is a few
    // stores long; a wait that lasts means the owner was preempted inside
    // one, so the wait sleeps after a while.
    if (!m_FullFence) kvn_SysProcessBarrier();
    KVN_LIB_PROFILE_FENCE_FULL();
    for (int Spin = 0; (m_Seq.load(std::memory_order_acquire) & 1) != 0; ++Spin) {
      if (Spin < 1000) {
        kvn_SysCpuRelax();
      } else {
        kvn_SysSleep(50e-6f);
      }
    }
  }
  kvn_SysStoreRelaxed(*m_RootAt, static_cast<const kvn_CSysActivityLayer *>(nullptr));
  m_Depth.store(0, std::memory_order_relaxed);
}

void kvn_CLibProfileThreadStack::ForgetOtherThreadsInForkChild() {
  KVN_LIB_PROFILE_ASSERT_LOCKED("kvn_CLibProfileThreadStack::ForgetOtherThreadsInForkChild");
  void *const Me = kvn_SysThreadGetCurrent();
  for (kvn_CLibProfileThreadStack **P = &s_All; *P != nullptr;) {
    kvn_CLibProfileThreadStack *const S = *P;
    S->Untrack(true);
    if (S->m_Thread == Me) {
      P = &S->m_Next;
      continue;
    }
    *P = S->m_Next;
    Free(S);
  }
}
