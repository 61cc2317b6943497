// The profiled threads' stack records: their deep chunks, the sampler's
// copy, the beginning and end of tracking (with the bounded handshake for an
// end from another thread), and their lifetime, which ends with their thread.
#include "lib/profile/lib_profile_thread.h"

#include <chrono>
#include <cstdint>
#include <new>

#include "lib/profile/lib_profile_lock.h"
#include "util/base/util_mutexlock.h"

constinit thread_local kvn_CLibProfileThreadStack *kvn_CLibProfileThreadStack::t_Current = nullptr;
kvn_CLibProfileThreadStack *kvn_CLibProfileThreadStack::s_Slots[kMaxThreads] = {};

namespace {

// Every record of a living thread, and in a fork child those of the
// parent's other threads until the next Mine frees them. Module lock.
kvn_CLibProfileThreadStack *s_All = nullptr;
// A fork child left records of threads it does not have in s_All.
bool s_LeftInForkChild = false;
// An orphaned record whose unfinished hook may still store into a
// tracker's published root and count, and its sequence number when it was
// orphaned (odd: inside that hook). Module lock.
const kvn_CLibProfileThreadStack *s_Stray = nullptr;
const kvn_CSysActivityLayer *const *s_StrayRootAt = nullptr;
uint64_t s_StraySeq = 0;

// The racing reads of an entry, which its owner may be writing.
const char *LoadName(const kvn_CLibProfileThreadStack::Entry &E) {
  return std::atomic_ref<const char *>(const_cast<const char *&>(E.m_Name)).load(std::memory_order_relaxed);
}
[[maybe_unused]] uint64_t LoadChange(const kvn_CLibProfileThreadStack::Entry &E) {
  return std::atomic_ref<uint64_t>(const_cast<uint64_t &>(E.m_Change)).load(std::memory_order_relaxed);
}

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Waits until Done() or the steady clock passes Deadline, without the
// replaceable sleep (a test's stepping sleep must not hold a teardown).
// An owner inside its hook is a few stores from its end: spin first, then
// sleep while it waits for a processor.
template <class DoneFn>
bool WaitUntil(int64_t Deadline, DoneFn Done) {
  for (int Spin = 0; !Done(); ++Spin) {
    if (Spin < 1000) {
      kvn_SysCpuRelax();
    } else {
      if (NowNanos() > Deadline) return false;
      kvn_SysSleepStd(50e-6f);
    }
  }
  return true;
}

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
    if (s_Stray == m_Stack) s_Stray = nullptr;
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
      m_Thread(kvn_SysThreadGetCurrent()),
      m_Tid(kvn_SysThreadGetTid()) {}

kvn_CLibProfileThreadStack::~kvn_CLibProfileThreadStack() {
  for (int C = 1; C < kMaxChunks; ++C)
    if (Entry *const Entries = m_Chunks[C].load(std::memory_order_relaxed)) kvn_SysLoadRelaxed(kvn_SysDeleteFunc)(Entries);
}

void kvn_CLibProfileThreadStack::Free(kvn_CLibProfileThreadStack *S) {
  void *const Mem = S->m_Alloc;
  S->~kvn_CLibProfileThreadStack();
  kvn_SysLoadRelaxed(kvn_SysDeleteFunc)(Mem);
}

kvn_CLibProfileThreadStack &kvn_CLibProfileThreadStack::Mine() {
  KVN_LIB_PROFILE_ASSERT_LOCKED("kvn_CLibProfileThreadStack::Mine");
  kvn_CLibProfileThreadStackOwner &Owner = t_Owner;
  if (s_LeftInForkChild) {
    // Outside the fork handler now: nobody holds the allocator's lock for
    // the fork any more.
    s_LeftInForkChild = false;
    for (kvn_CLibProfileThreadStack **P = &s_All; *P != nullptr;) {
      kvn_CLibProfileThreadStack *const S = *P;
      if (S->m_Thread != nullptr) {
        P = &S->m_Next;
        continue;
      }
      *P = S->m_Next;
      Free(S);
    }
  }
  if (Owner.m_Stack == nullptr) {
    // At a cache-line boundary, whatever the allocation hook aligns to.
    void *const Mem = kvn_SysLoadRelaxed(kvn_SysNewFunc)(sizeof(kvn_CLibProfileThreadStack) + 63);
    if (Mem == nullptr) throw std::bad_alloc();
    void *const At = reinterpret_cast<void *>((reinterpret_cast<uintptr_t>(Mem) + 63) & ~uintptr_t(63));
    Owner.m_Stack = new (At) kvn_CLibProfileThreadStack;
    Owner.m_Stack->m_Alloc = Mem;
    Owner.m_Stack->m_Next = s_All;
    s_All = Owner.m_Stack;
  }
  return *Owner.m_Stack;
}

// Chunks are taken in depth order, each only once the one below it exists,
// by a push at the chunk's first depth, and never given back before the
// thread ends. A chunk that cannot be had leaves its layers counted but not
// kept, and so do the layers above it until the stack is below the chunk
// again; a layer is kept only when every layer below it is, so the kept
// layers are the bottom of the stack and each entry of them was written by
// the push that opened it.
void kvn_CLibProfileThreadStack::Grow(int32_t C) {
  if (m_Growing || C < 1 || C >= kMaxChunks) return;
  if (C > 1 && m_Chunks[C - 1].load(std::memory_order_relaxed) == nullptr) return;
  // A scope that the allocation hook opens comes back here: it finds the
  // flag and leaves its layer unkept instead of taking the chunk again.
  m_Growing = true;
  Entry *Entries = nullptr;
  try {
    Entries = static_cast<Entry *>(kvn_SysLoadRelaxed(kvn_SysNewFunc)(sizeof(Entry) * kChunkLen));
  } catch (...) {
    Entries = nullptr;
  }
  m_Growing = false;
  if (Entries == nullptr) return;
  for (int I = 0; I < kChunkLen; ++I) new (&Entries[I]) Entry;
  // Release: the sampler that finds the chunk finds its memory whole.
  m_Chunks[C].store(Entries, std::memory_order_release);
}

bool kvn_CLibProfileThreadStack::StillTracked(uint64_t Seq) {
  uint8_t Mode = m_Mode.load(std::memory_order_relaxed);
  if (Mode == kSlow && m_FullFence) {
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

void kvn_CLibProfileThreadStack::PushSlow(kvn_CSysActivityLayer *Layer, uint64_t Seq) {
  if (!StillTracked(Seq)) return;
  int32_t Depth = m_Depth.load(std::memory_order_relaxed);
  if (m_Unkept == 0 && Depth >= kChunkLen && Depth % kChunkLen == 0 &&
      m_Chunks[Depth / kChunkLen].load(std::memory_order_relaxed) == nullptr && !m_Growing) {
    // The chunk is taken between two changes: the allocation hook may open
    // an activity of its own, whose push and pop are whole changes of their
    // own. That one is unkept (the flag), so the depth is as it was after.
    EndChange(Seq);
    Grow(Depth / kChunkLen);
    Seq = BeginChange();
    if (!StillTracked(Seq)) return;
    Depth = m_Depth.load(std::memory_order_relaxed);
  }
  const bool Kept = m_Unkept == 0 && Depth < kChunkLen * kMaxChunks &&
                    (Depth < kChunkLen || m_Chunks[Depth / kChunkLen].load(std::memory_order_relaxed) != nullptr);
  if (Kept) {
    Store(const_cast<Entry &>(EntryAt(Depth)), Layer->m_Name, Seq + 1);
    m_Depth.store(Depth + 1, std::memory_order_release);
  } else if (++m_Unkept == 1) {
    SetSlow(true);
  }
  Link(Layer);
  EndChange(Seq);
}

void kvn_CLibProfileThreadStack::PopSlow(kvn_CSysActivityLayer *Layer, uint64_t Seq) {
  if (!StillTracked(Seq)) return;
  const int32_t Depth = m_Depth.load(std::memory_order_relaxed);
  const int32_t Open = Depth + m_Unkept;
  // Loop invariant: L is the layer K places below the top. A layer that is
  // not on the stack began before tracking did (a scope around the
  // collector's construction): its m_Prev was never written by this
  // tracker, and it changes nothing. The walk follows only this thread's
  // own open layers, and no further than the open count.
  int32_t K = 0;
  const kvn_CSysActivityLayer *L = kvn_SysLoadRelaxed(*m_RootAt);
  for (; L != nullptr && L != Layer && K < Open; L = L->m_Prev) ++K;
  if (L == Layer && K < Open) {
    assert(K == 0 && "kvn_CLibProfileActivity::ActivityEnd: layer is not the innermost open one");
    // The unkept layers are the top ones: they go first, then kept ones,
    // with one store of the depth.
    int32_t Gone = K + 1;
    const int32_t FromUnkept = Gone < m_Unkept ? Gone : m_Unkept;
    m_Unkept -= FromUnkept;
    if (FromUnkept > 0 && m_Unkept == 0) SetSlow(false);
    Gone -= FromUnkept;
    if (Gone > 0) m_Depth.store(Depth - Gone, std::memory_order_release);
    kvn_SysStoreRelaxed(*m_RootAt, Layer->m_Prev);
  }
  EndChange(Seq);
}

void kvn_CLibProfileThreadStack::CopyRange(const char **Out, int32_t From, int32_t To) const {
  // Chunk by chunk: one chunk pointer per kChunkLen names.
  while (From < To) {
    const int32_t C = From / kChunkLen;
    const Entry *const Entries = C == 0 ? m_First : m_Chunks[C].load(std::memory_order_relaxed);
    const int32_t End = (C + 1) * kChunkLen < To ? (C + 1) * kChunkLen : To;
    for (int32_t D = From; D < End; ++D)
      Out[D] = LoadName(Entries[D % kChunkLen]);
    From = End;
  }
}

int kvn_CLibProfileThreadStack::CopyCut(const char **Out, int Room) const {
  for (int Round = 0; Round < kCopyRounds; ++Round) {
    const uint64_t Seq = m_Seq.load(std::memory_order_acquire);
    const int32_t Depth = m_Depth.load(std::memory_order_acquire);
    int Cnt = 0;
    for (int32_t D = Depth - 1; D >= 0 && Cnt < Room; --D)
      if (const char *const Name = LoadName(EntryAt(D))) Out[Cnt++] = Name;
    KVN_LIB_PROFILE_FENCE_ACQUIRE();
    if (m_Seq.load(std::memory_order_relaxed) == Seq) return Cnt;
  }
  return -1;
}

int kvn_CLibProfileThreadStack::CopyNames(const char **Out, int Room, [[maybe_unused]] int64_t DeadlineNanos) const {
  KVN_LIB_PROFILE_ASSERT_LOCKED("kvn_CLibProfileThreadStack::CopyNames");
  // Out[D] holds the name of depth D while the copy is checked; it is
  // turned innermost first at the end.
  [[maybe_unused]] uint64_t Seq = m_Seq.load(std::memory_order_acquire);
  int32_t Depth = m_Depth.load(std::memory_order_acquire);
  if (Depth > Room) return CopyCut(Out, Room);
  CopyRange(Out, 0, Depth);
#if !defined(KVN_LIB_PROFILE_TEST_NO_SECOND_READ)
  // Built without this loop only for the test that shows that a copy
  // without the second read is caught giving stacks that never were.
  // Copied depths in runs, bottom up: run R holds depths from
  // RunFrom[R] up to the next run's start, copied after the sequence number
  // read RunSeq[R]. An entry of run R is unchanged since its copy when its
  // change number is below RunSeq[R].
  int32_t RunFrom[kCopyRounds + 1];
  uint64_t RunSeq[kCopyRounds + 1];
  int RunCnt = 1;
  RunFrom[0] = 0;
  RunSeq[0] = Seq;
  for (int Round = 0;; ++Round) {
    // Acquire: a name read above that a change wrote makes that change's
    // numbers visible to the reads below.
    KVN_LIB_PROFILE_FENCE_ACQUIRE();
    const uint64_t Now = m_Seq.load(std::memory_order_acquire);
    if (Now == Seq) break;
    if (Round + 1 >= kCopyRounds || (Round + 1 >= kMinCopyRounds && (Round & 3) == 3 && NowNanos() > DeadlineNanos))
      return -1;
    Seq = Now;
    const int32_t NewDepth = m_Depth.load(std::memory_order_acquire);
    if (NewDepth > Room) return CopyCut(Out, Room);
    // Loop invariant: depths above D are to be copied again. From the top
    // of what is both copied and still open, the first entry whose change
    // came before its run's copy began is unchanged, and so is everything
    // below it: a push below it would have pushed its depth again, later.
    int32_t Keep = 0;
    int R = RunCnt - 1;
    for (int32_t D = (Depth < NewDepth ? Depth : NewDepth) - 1; D >= 0; --D) {
      while (RunFrom[R] > D) --R;
      if (LoadChange(EntryAt(D)) < RunSeq[R]) {
        Keep = D + 1;
        break;
      }
    }
    RunCnt = Keep > 0 ? R + 1 : 0;
    if (Keep < NewDepth) {
      RunFrom[RunCnt] = Keep;
      RunSeq[RunCnt] = Seq;
      ++RunCnt;
    }
    CopyRange(Out, Keep, NewDepth);
    Depth = NewDepth;
  }
#endif
  // Innermost first, null names left out.
  int Cnt = 0;
  for (int32_t D = 0; D < Depth; ++D)
    if (Out[D] != nullptr) Out[Cnt++] = Out[D];
  for (int I = 0, J = Cnt - 1; I < J; ++I, --J) {
    const char *const T = Out[I];
    Out[I] = Out[J];
    Out[J] = T;
  }
  return Cnt;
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
  m_Unkept = 0;
  kvn_SysStoreRelaxed(*m_RootAt, static_cast<const kvn_CSysActivityLayer *>(nullptr));
  m_Mode.store(m_FullFence ? kSlow : kFast, std::memory_order_relaxed);
  std::atomic_ref<void *>(*m_HandleAt).store(m_Thread, std::memory_order_release);
  m_Slot = Slot;
  s_Slots[Slot] = this;
  t_Current = this;
}

bool kvn_CLibProfileThreadStack::Untrack(bool InForkChild, int64_t DeadlineNanos) {
  KVN_LIB_PROFILE_ASSERT_LOCKED("kvn_CLibProfileThreadStack::Untrack");
  if (!IsTracked()) return true;
  s_Slots[m_Slot] = nullptr;
  m_Slot = -1;
  std::atomic_ref<void *>(*m_HandleAt).store(nullptr, std::memory_order_release);
  m_Mode.store(kUntracked, std::memory_order_seq_cst);
  if (m_Thread == kvn_SysThreadGetCurrent()) {
    t_Current = nullptr;
    m_Depth.store(0, std::memory_order_relaxed);
    m_Unkept = 0;
  } else if (!InForkChild) {
    // The handshake: after the barrier (or, without one, against the
    // hooks' own full fence) a hook of the owner either sees the clear or
    // has its odd number seen here, and is waited out, for a while.
    if (!m_FullFence) kvn_SysProcessBarrier();
    KVN_LIB_PROFILE_FENCE_FULL();
    const uint64_t Seq = m_Seq.load(std::memory_order_acquire);
    if ((Seq & 1) != 0) {
      const int64_t Deadline = DeadlineNanos >= 0 ? DeadlineNanos : NowNanos() + kHandshakeNanos;
      if (!WaitUntil(Deadline, [&] { return m_Seq.load(std::memory_order_acquire) != Seq; })) {
        // Orphaned: the owner's unfinished hook may still store into the
        // published root and count; the record stays its thread's.
        if (m_RootAt != &m_OwnRoot) {
          s_Stray = this;
          s_StrayRootAt = m_RootAt;
          s_StraySeq = Seq;
        }
        return false;
      }
    }
  }
  // The depth is left to the next Track: only the owner writes it.
  kvn_SysStoreRelaxed(*m_RootAt, static_cast<const kvn_CSysActivityLayer *>(nullptr));
  return true;
}

bool kvn_CLibProfileThreadStack::PublishedRootFree(const kvn_CSysActivityLayer *const *RootAt) {
  KVN_LIB_PROFILE_ASSERT_LOCKED("kvn_CLibProfileThreadStack::PublishedRootFree");
  if (s_Stray == nullptr || s_StrayRootAt != RootAt) return true;
  const kvn_CLibProfileThreadStack *const S = s_Stray;
  if (!WaitUntil(NowNanos() + kHandshakeNanos, [&] { return S->m_Seq.load(std::memory_order_acquire) != s_StraySeq; }))
    return false;
  s_Stray = nullptr;
  return true;
}

void kvn_CLibProfileThreadStack::ForgetOtherThreadsInForkChild() {
  KVN_LIB_PROFILE_ASSERT_LOCKED("kvn_CLibProfileThreadStack::ForgetOtherThreadsInForkChild");
  // The owner of an orphan does not exist here: its hook never ends.
  s_Stray = nullptr;
  kvn_CLibProfileThreadStack *const Mine = t_Owner.m_Stack;
  for (kvn_CLibProfileThreadStack *S = s_All; S != nullptr; S = S->m_Next) {
    S->Untrack(true);
    if (S != Mine) {
      // Its handle may be given to a thread of the child: it matches none.
      S->m_Thread = nullptr;
      s_LeftInForkChild = true;
    }
  }
}
