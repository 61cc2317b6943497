// The stack of open activities of each profiled thread, as the activity
// hooks keep it for the sampling thread, and the set of threads that are
// profiled. Internal to the library: nothing here is exported.
//
// Each profiled thread has a record of its own (kvn_CLibProfileThreadStack)
// that the tracker owns: an array of the names of the thread's open
// activities, innermost last, their number, and a sequence number. Only the thread
// itself changes its record, from its hooks, with plain stores in program
// order and no lock: the number becomes odd, the entry and the depth
// change, the number becomes even again. The sampling thread copies the
// names while the thread runs on: it reads the number (acquire), the depth
// and the names, then the number again after an acquire fence, and keeps
// the copy only when both reads found the same even number, which means no
// change overlapped the copy. Otherwise it tries again, a bounded number of
// times, and skips the sample when the thread stays inside a change (it
// was interrupted in its hook). So:
//
// - A sample never sees a torn stack: a copy that overlapped a change is
//   thrown away (the writer's release fence after its odd store and the
//   reader's acquire fence before its second read; every word is an
//   atomic, so the racing reads are not a data race).
// - A sample never sees a dead stack: the sampler reads only the record,
//   never a layer. The record lives until its thread ends, and is freed
//   then under the module lock, which the sampler holds while it reads; a
//   layer whose memory is gone (a thread that left its scopes by
//   pthread_exit without unwinding) is never followed by anyone but its own
//   thread.
// - The name pointers reach the sampler by the release store of the even
//   number, so whatever the thread wrote into a name before its begin hook
//   happens before the report reads the characters.
//
// Tracking of a record begins on its own thread, so no hook of that thread
// runs meanwhile. It ends on its own thread (its exit, a removal), on the
// thread that destroys the collector, or in the child of a fork. Ending it
// from another thread is a handshake: that thread sets m_Mode, forces
// a process-wide barrier (kvn_SysProcessBarrier) and waits until the
// sequence number is even. Each hook stores its odd number before it reads
// m_Mode, so either its read comes after the barrier and sees the clear,
// or its odd number is seen after the barrier and waited out. After the
// handshake the thread never writes the record's published root or count
// again, so a collector that replaces this one at once, on any thread,
// starts from a stack nobody else writes. Where the barrier cannot be had,
// the hooks run a full fence after their odd store instead. In the child of
// a fork only the forking thread exists, so no handshake is needed there.
//
// The module lock guards the set of tracked records and their lifetimes;
// the hooks never take it.
#pragma once

#include <atomic>
#include <cassert>
#include <cstdint>

#include "platform/korvane_sys.h"

// The fences of the protocol. ThreadSanitizer does not model standalone
// fences (and warns about them); every word they order is an atomic, so its
// builds only keep the compiler from moving the accesses, which is all a
// release or acquire fence does on x86-64, and take a locked operation for
// the full fence.
#if defined(__SANITIZE_THREAD__)
#define KVN_LIB_PROFILE_FENCE_RELEASE() std::atomic_signal_fence(std::memory_order_seq_cst)
#define KVN_LIB_PROFILE_FENCE_ACQUIRE() std::atomic_signal_fence(std::memory_order_seq_cst)
#define KVN_LIB_PROFILE_FENCE_FULL() kvn_g_LibProfileFenceWord.fetch_add(0, std::memory_order_seq_cst)
inline std::atomic<int> kvn_g_LibProfileFenceWord{0};
#else
#define KVN_LIB_PROFILE_FENCE_RELEASE() std::atomic_thread_fence(std::memory_order_release)
#define KVN_LIB_PROFILE_FENCE_ACQUIRE() std::atomic_thread_fence(std::memory_order_acquire)
#define KVN_LIB_PROFILE_FENCE_FULL() std::atomic_thread_fence(std::memory_order_seq_cst)
#endif

class kvn_CLibProfileThreadStack {
 public:
  /// Entries in the record itself; deeper stacks take chunks of this many
  /// from the allocation hook, once per depth reached, kept until the
  /// thread ends.
  static constexpr int kChunkLen = 128;
  /// Chunks at most: layers deeper than kChunkLen * kMaxChunks are kept in
  /// the count but not sampled.
  static constexpr int kMaxChunks = 512;
  /// Threads tracked at once: slot 0 is the tracker's thread.
  static constexpr int kMaxThreads = 64;
  /// Tries at copying a stack before the sampler gives up on it.
  static constexpr int kCopyTries = 200;

  /// A record for the calling thread, tracked nowhere yet. Its root and
  /// count are its own until Track says otherwise.
  kvn_CLibProfileThreadStack();
  ~kvn_CLibProfileThreadStack();
  kvn_CLibProfileThreadStack(const kvn_CLibProfileThreadStack &) = delete;
  kvn_CLibProfileThreadStack &operator=(const kvn_CLibProfileThreadStack &) = delete;

  /// Begin hook of the owning thread: pushes Layer and counts it. Once
  /// tracking has ended it changes nothing and the thread forgets the
  /// record. Inline for the usual case (tracked, not deeper than the
  /// record's own entries), which saves no register and makes no call.
  void Push(kvn_CSysActivityLayer *Layer) {
    const uint32_t Seq = BeginChange();
    const int32_t Depth = m_Depth.load(std::memory_order_relaxed);
    if (__builtin_expect((m_Mode.load(std::memory_order_relaxed) != kFast) | (Depth >= kChunkLen), 0))
      return PushSlow(Layer, Seq);
    std::atomic_ref<const char *>(m_First[Depth]).store(Layer->m_Name, std::memory_order_relaxed);
    m_Depth.store(Depth + 1, std::memory_order_relaxed);
    Link(Layer);
    EndChange(Seq);
  }

  /// End hook of the owning thread: pops Layer. A layer that is not on the
  /// stack (it began before tracking did) changes nothing. One below the
  /// top is a broken invariant: debug builds assert, release builds cut the
  /// stack below it. After tracking has ended, as for Push.
  void Pop(kvn_CSysActivityLayer *Layer) {
    const uint32_t Seq = BeginChange();
    const kvn_CSysActivityLayer *const Root = kvn_SysLoadRelaxed(*m_RootAt);
    if (__builtin_expect((m_Mode.load(std::memory_order_relaxed) != kFast) | (Root != Layer), 0))
      return PopSlow(Layer, Seq);
    const kvn_CSysActivityLayer **const RootAt = m_RootAt;
    m_Depth.store(m_Depth.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
    kvn_SysStoreRelaxed(*RootAt, Layer->m_Prev);
    EndChange(Seq);
  }

  /// Sampling thread, module lock held: copies the names of the stack,
  /// innermost first and null names left out, into Out, at most Room of
  /// them. Returns how many it stored, or -1 when the thread changed its
  /// stack during every try (the copy is then garbage). Reads only this
  /// record. O(depth) per try.
  int CopyNames(const char **Out, int Room) const;

  /// On the owning thread, module lock held: tracking begins with an empty
  /// stack. The innermost layer is published at *RootAt (set to null now),
  /// each begin counted at *CntAt (kept as it is), and the owner's handle
  /// at *HandleAt (release; cleared when tracking ends); a null pointer
  /// means the record's own field. The calling thread's hooks use this
  /// record from now on.
  /// The record is sampled as Slot (0 <= Slot < kMaxThreads, free) until
  /// tracking ends.
  void Track(int Slot, const kvn_CSysActivityLayer **RootAt, int64_t *CntAt, void **HandleAt);
  /// Module lock held, on any thread: tracking ends, with the handshake
  /// above when the caller is not the owner (unless InForkChild, where
  /// the owner is gone), and the published root is cleared. Nothing if it
  /// was not tracked.
  void Untrack(bool InForkChild = false);
  /// True while tracked.
  bool IsTracked() const { return m_Mode.load(std::memory_order_relaxed) != kUntracked; }
  /// Begins counted so far, as a frame mark reads them (any thread).
  int64_t GetCnt() const { return kvn_SysLoadRelaxed(*m_CntAt); }
  /// The slot it is tracked in, or -1. Module lock held.
  int GetSlot() const { return m_Slot; }
  /// The kernel thread id of the owning thread (kvn_SysThreadGetTid).
  int GetTid() const { return m_Tid; }
  /// The record tracked as Slot, or null. Module lock held.
  static kvn_CLibProfileThreadStack *InSlot(int Slot) { return s_Slots[Slot]; }

  /// The record the calling thread's hooks use: non-null from the start of
  /// its tracking until a hook finds it ended, or the thread ends.
  static kvn_CLibProfileThreadStack *Current() { return t_Current; }
  /// The calling thread's record, made on first use (through the
  /// allocation hook, which may throw); freed when the thread ends, after
  /// its tracking ends. Module lock held.
  static kvn_CLibProfileThreadStack &Mine();
  /// In the child of a fork, module lock held: every record ends its
  /// tracking, and those of the parent's other threads (which the child
  /// does not have) are freed.
  static void ForgetOtherThreadsInForkChild();

 private:
  friend struct kvn_CLibProfileThreadStackOwner;

  /// Destroys a record that Mine made and frees its block.
  static void Free(kvn_CLibProfileThreadStack *S);

  /// What the hooks do: the usual path, the same with a full fence after
  /// the odd number (no process-wide barrier here), or nothing.
  enum : uint8_t { kFast = 0, kFenced = 1, kUntracked = 2 };

  /// The number odd: the stack is changing. The release fence keeps the
  /// writes of the change after it for a reader that sees one of them.
  uint32_t BeginChange() {
    const uint32_t Seq = m_Seq.load(std::memory_order_relaxed);
    m_Seq.store(Seq + 1, std::memory_order_relaxed);
    KVN_LIB_PROFILE_FENCE_RELEASE();
    return Seq;
  }
  /// The number even again (release: the change happens before any copy
  /// that reads this number).
  void EndChange(uint32_t Seq) { m_Seq.store(Seq + 2, std::memory_order_release); }
  /// Links Layer above the root and counts it.
  void Link(kvn_CSysActivityLayer *Layer) {
    // Both pointers first: the layer might alias anything, so after the
    // store into it the compiler would load them again.
    const kvn_CSysActivityLayer **const RootAt = m_RootAt;
    int64_t *const CntAt = m_CntAt;
    Layer->m_Prev = kvn_SysLoadRelaxed(*RootAt);
    kvn_SysStoreRelaxed(*RootAt, static_cast<const kvn_CSysActivityLayer *>(Layer));
    kvn_SysStoreRelaxed(*CntAt, kvn_SysLoadRelaxed(*CntAt) + 1);
  }
  /// The rest of Push and Pop: a mode other than kFast, a deep stack, an
  /// end that is not the top's. The record is then forgotten if tracking
  /// has ended.
  void PushSlow(kvn_CSysActivityLayer *Layer, uint32_t Seq);
  void PopSlow(kvn_CSysActivityLayer *Layer, uint32_t Seq);
  /// After the odd number: false (the number even again, the record
  /// forgotten by its thread) when tracking has ended; a full fence first
  /// in kFenced.
  bool StillTracked(uint32_t Seq);
  /// Where the name of depth Depth (0 outermost) is kept, or null beyond
  /// what can be kept. Grow (owner only): take the chunk if missing.
  const char **NameAt(int32_t Depth, bool Grow) const;

  /// Current() of each thread. Initial-exec: one thread-pointer-relative
  /// load, no call, which is all that a hook on a thread that is not
  /// profiled costs beyond its own call.
  static constinit thread_local kvn_CLibProfileThreadStack *t_Current __attribute__((tls_model("initial-exec")));

  /// The tracked records by slot. Module lock.
  static kvn_CLibProfileThreadStack *s_Slots[kMaxThreads];

  // What a hook and a copy touch first lies in the record's first cache
  // line (the record is allocated at a line boundary), with the names of
  // the four outermost layers: a copy of a shallow stack reads one line,
  // which a thread that changes its stack all the time takes back less
  // often from under it.
  std::atomic<uint32_t> m_Seq{0};              ///< odd while the owner changes the stack
  std::atomic<int32_t> m_Depth{0};             ///< open layers since tracking began, kept or not
  std::atomic<uint8_t> m_Mode{kUntracked};     ///< what the hooks do; set by Track, Untrack
  bool m_FullFence;                            ///< no process-wide barrier: tracked means kFenced
  const kvn_CSysActivityLayer **m_RootAt;      ///< where the innermost layer is published
  int64_t *m_CntAt;                            ///< where begins are counted
  /// Names of the open layers, innermost last: depth D is m_First[D] below
  /// kChunkLen, else entry D % kChunkLen of chunk D / kChunkLen (chunk 0
  /// is m_First). A chunk is stored with release when taken.
  const char *m_First[kChunkLen];
  mutable std::atomic<const char **> m_Chunks[kMaxChunks] = {};
  const kvn_CSysActivityLayer *m_OwnRoot = nullptr;  ///< root of a record that publishes it nowhere else
  int64_t m_OwnCnt = 0;                        ///< count of a record that counts nowhere else
  void *m_OwnHandle = nullptr;                 ///< handle of a record that publishes it nowhere else
  void **m_HandleAt;                           ///< where the owner's handle is published while tracked
  void *m_Thread;                              ///< handle of the owning thread
  int m_Tid;                                   ///< kernel thread id of the owning thread
  int m_Slot = -1;                             ///< where it is tracked, or -1
  kvn_CLibProfileThreadStack *m_Next = nullptr;  ///< next record of every thread's; module lock
  void *m_Alloc = nullptr;                     ///< the block the record was placed in
};
