// The stack of open activities of each profiled thread, as the activity
// hooks keep it for the sampling thread, and the set of threads that are
// profiled. Internal to the library: nothing here is exported.
//
// Each profiled thread has a record of its own (kvn_CLibProfileThreadStack)
// that the tracker owns: the names of the thread's open activities, outermost
// first, each entry beside the number of the change that wrote it; their
// number, the depth; and a 64-bit sequence number that counts the changes
// (odd while one is under way; it never wraps). Only the thread itself
// changes its record, from its hooks, with plain stores in program order and
// no lock, and every change is published by its last store of the depth:
//
// - a push stores the sequence number odd (then a release fence), the
//   entry beyond the top (its change number, a release fence, the name),
//   then the depth one higher (release), then the number even again;
// - a pop, also one that cuts the stack below the top, stores the depth
//   lower between the same two stores of the number.
//
// So every state between a change's stores is a valid stack: the entries
// below the depth are the stack, and a push writes only above it. A reader
// never waits for a change to end; the number only tells it whether the
// record moved while it read. The sampling thread copies the record while
// the thread runs on: it reads the number (acquire), the depth (acquire)
// and the entries below it, then after an acquire fence the number again.
// When both reads agree, the copy is the stack of that moment, whatever the
// writer was in the middle of (a preempted writer or one stopped inside its
// hook costs no sample). When they differ, it does not start over: the
// entries of a stack have change numbers that rise from the bottom up, so
// from the top down it looks for the first entry whose change came before
// the copy of that entry began; the entries from there down are unchanged,
// and only those above are copied again before the next check. So:
//
// - A sample never sees a torn stack. A name read that a push wrote makes
//   that push's change number visible to the later read of the entry's
//   number (the writer's release fence between the two, the reader's
//   acquire fence after its copy), and a push that the copy did not see is
//   seen there too, once the reader's acquire read of the sequence number
//   has passed it; the first entry from the top whose number is older than
//   its copy is a level that no push touched since, so neither did a push
//   reach below it (it would have had to push that level again). The last
//   check then finds the number unchanged, so every read saw one state.
//   Every word is an atomic, so the racing reads are not a data race.
// - A sample never sees a dead stack: the sampler reads only the record,
//   never a layer. The record lives until its thread ends and is freed
//   then by that thread under the module lock, which the sampler holds
//   while it reads; a layer whose memory is gone (a thread that left its
//   scopes by pthread_exit without unwinding) is never followed by anyone
//   but its own thread.
// - The name pointers reach the sampler by the release store of the
//   depth, so whatever the thread wrote into a name before its begin hook
//   happens before the report reads the characters.
// - A copy costs O(depth) once and O(what moved) per further check, at
//   most kCopyRounds checks (fewer once a deadline passes); a thread that
//   changes its stack faster than a check takes loses that sample.
//
// Nothing inside a change allocates or calls out: a push that needs a new
// chunk of entries takes it before its change begins, and a push that runs
// while its own thread is taking one (an allocation hook that opens an
// activity) keeps its layer counted but not sampled.
//
// Tracking of a record begins on its own thread, so no hook of that thread
// runs meanwhile. It ends on its own thread (its exit, a removal), on the
// thread that destroys the collector, or in the child of a fork. Ending it
// from another thread is a handshake: that thread sets m_Mode, forces a
// process-wide barrier (kvn_SysProcessBarrier) and waits until the hook the
// owner is in, if any, has ended. Each hook stores its odd number before it
// reads m_Mode, so either its read comes after the barrier and sees the
// clear, or its odd number is seen after the barrier and waited out. After
// the handshake the thread never writes the record's published root or
// count again, so a collector that replaces this one at once, on any
// thread, starts from a stack nobody else writes. Where the barrier cannot
// be had, the hooks run a full fence after their odd store instead.
//
// The wait is bounded (kHandshakeNanos): an owner stopped inside its hook
// (a signal handler that waits, a suspender that waits for the destroying
// thread) may never finish it. Then the record is orphaned: untracked, no
// longer sampled, and still owned by its thread, which frees it at its end
// as always, so the stores it still makes land in live memory. Its one
// unfinished hook may still store into the published root and count it was
// given: where those are the tracker's (kvn_CLibProfileActivity::m_Root and
// m_Cnt), PublishedRootFree reports them busy until that hook has ended,
// and a new tracker is refused meanwhile.
//
// In the child of a fork only the forking thread exists, so no handshake is
// needed there; and the child frees nothing in its fork handler (another
// handler may hold the allocator's lock): the records of the parent's
// other threads are freed by the next Mine, outside any handler.
//
// The module lock guards the set of tracked records and their lifetimes;
// the hooks never take it.
#pragma once

#include <atomic>
#include <cassert>
#include <cstdint>

#include "platform/korvane_sys.h"

// ThreadSanitizer's builds: gcc says so by __SANITIZE_THREAD__, clang by
// __has_feature(thread_sanitizer).
#if defined(__SANITIZE_THREAD__)
#define KVN_LIB_PROFILE_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KVN_LIB_PROFILE_TSAN 1
#endif
#endif

// The fences of the protocol. ThreadSanitizer does not model standalone
// fences (and warns about them); every word they order is an atomic, so its
// builds only keep the compiler from moving the accesses, which is all a
// release or acquire fence does on x86-64, and take a locked operation for
// the full fence.
#if defined(KVN_LIB_PROFILE_TSAN)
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
  /// Checks of one copy at most before the sampler gives it up.
  static constexpr int kCopyRounds = 64;
  /// Checks of one copy that a passed deadline does not cut short.
  static constexpr int kMinCopyRounds = 8;
  /// Longest wait of a handshake for an owner inside its hook.
  static constexpr int64_t kHandshakeNanos = 50000000;

  /// A record for the calling thread, tracked nowhere yet. Its root and
  /// count are its own until Track says otherwise.
  kvn_CLibProfileThreadStack();
  ~kvn_CLibProfileThreadStack();
  kvn_CLibProfileThreadStack(const kvn_CLibProfileThreadStack &) = delete;
  kvn_CLibProfileThreadStack &operator=(const kvn_CLibProfileThreadStack &) = delete;

  /// Begin hook of the owning thread: pushes Layer and counts it. Once
  /// tracking has ended it changes nothing and the thread forgets the
  /// record. Inline for the usual case (tracked, not deeper than the
  /// record's own entries, every open layer kept: kFast), which saves no
  /// register and makes no call.
  void Push(kvn_CSysActivityLayer *Layer) {
    const uint64_t Seq = BeginChange();
    const int32_t Depth = m_Depth.load(std::memory_order_relaxed);
    if (__builtin_expect((m_Mode.load(std::memory_order_relaxed) != kFast) | (Depth >= kChunkLen),
                         0))
      return PushSlow(Layer, Seq);
    Store(m_First[Depth], Layer->m_Name, Seq + 1);
    m_Depth.store(Depth + 1, std::memory_order_release);
    Link(Layer);
    EndChange(Seq);
  }

  /// End hook of the owning thread: pops Layer. A layer that is not on the
  /// stack (it began before tracking did) changes nothing. One below the
  /// top is a broken invariant: debug builds assert, release builds cut the
  /// stack below it. After tracking has ended, as for Push.
  void Pop(kvn_CSysActivityLayer *Layer) {
    const uint64_t Seq = BeginChange();
    const kvn_CSysActivityLayer *const Root = kvn_SysLoadRelaxed(*m_RootAt);
    if (__builtin_expect((m_Mode.load(std::memory_order_relaxed) != kFast) | (Root != Layer), 0))
      return PopSlow(Layer, Seq);
    const kvn_CSysActivityLayer **const RootAt = m_RootAt;
    m_Depth.store(m_Depth.load(std::memory_order_relaxed) - 1, std::memory_order_release);
    kvn_SysStoreRelaxed(*RootAt, Layer->m_Prev);
    EndChange(Seq);
  }

  /// Sampling thread, module lock held: copies the names of the stack,
  /// innermost first and null names left out, into Out, at most Room of
  /// them (Out is scratch up to the depth meanwhile). Returns how many it
  /// stored, or -1 when the thread moved its stack under every check (the
  /// copy is then garbage): after kCopyRounds checks, or after
  /// kMinCopyRounds once the steady clock has passed DeadlineNanos. Reads
  /// only this record. O(depth) for the first copy, O(what moved) per
  /// further check.
  int CopyNames(const char **Out, int Room, int64_t DeadlineNanos = INT64_MAX) const;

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
  /// the owner is gone), and the published root is cleared. The handshake
  /// waits until DeadlineNanos (steady clock; by default kHandshakeNanos
  /// from now) at most; false when it ran out and the record is orphaned
  /// (its root is then left as the owner's unfinished hook leaves it).
  /// Nothing, and true, if it was not tracked.
  bool Untrack(bool InForkChild = false, int64_t DeadlineNanos = -1);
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
  /// allocation hook, which may throw; a null block counts as a failure,
  /// std::bad_alloc); freed when the thread ends, after its tracking ends.
  /// Frees the records that a fork child left of the parent's other
  /// threads. Module lock held.
  static kvn_CLibProfileThreadStack &Mine();
  /// In the child of a fork, module lock held: every record ends its
  /// tracking, and those of the parent's other threads (which the child
  /// does not have) are set aside for the next Mine to free; nothing is
  /// freed or allocated here.
  static void ForgetOtherThreadsInForkChild();
  /// Module lock held: true when no orphaned record's unfinished hook may
  /// still store into RootAt, the published root of a tracker; waits up to
  /// kHandshakeNanos for such a hook to end first.
  static bool PublishedRootFree(const kvn_CSysActivityLayer *const *RootAt);

  /// One level of the stack: its name, and the odd sequence number of the
  /// push that wrote it.
  struct Entry {
    const char *m_Name = nullptr;
    uint64_t m_Change = 0;
  };

 private:
  friend struct kvn_CLibProfileThreadStackOwner;

  /// Destroys a record that Mine made and frees its block.
  static void Free(kvn_CLibProfileThreadStack *S);

  /// What the hooks do: the usual path; the slow path (always where there
  /// is no process-wide barrier, with a full fence after the odd number;
  /// and while open layers are not kept, which the owner says by a
  /// compare-and-swap from kFast and back, so that it never undoes the
  /// clear of a concurrent Untrack); or nothing.
  enum : uint8_t { kFast = 0, kSlow = 1, kUntracked = 2 };

  /// The number odd: a hook is inside a change. Release, so that a copy
  /// that reads it finds every change before it whole; the release fence
  /// keeps the writes of the change after it for a reader that sees one of
  /// them.
  uint64_t BeginChange() {
    const uint64_t Seq = m_Seq.load(std::memory_order_relaxed);
    m_Seq.store(Seq + 1, std::memory_order_release);
    KVN_LIB_PROFILE_FENCE_RELEASE();
    return Seq;
  }
  /// The number even again (release: the change happens before any copy
  /// that reads this number).
  void EndChange(uint64_t Seq) { m_Seq.store(Seq + 2, std::memory_order_release); }
  /// Writes an entry beyond the top: its change number first, then (after
  /// a release fence) its name, so that a copy that reads the name finds
  /// the number too.
  static void Store(Entry &E, const char *Name, uint64_t Change) {
    std::atomic_ref<uint64_t>(E.m_Change).store(Change, std::memory_order_relaxed);
    KVN_LIB_PROFILE_FENCE_RELEASE();
    std::atomic_ref<const char *>(E.m_Name).store(Name, std::memory_order_relaxed);
  }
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
  /// The rest of Push and Pop: a mode other than kFast (also while open
  /// layers are not kept), a deep stack, an end that is not the top's. The
  /// record is then forgotten if tracking has ended.
  void PushSlow(kvn_CSysActivityLayer *Layer, uint64_t Seq);
  void PopSlow(kvn_CSysActivityLayer *Layer, uint64_t Seq);
  /// After the odd number: false (the number even again, the record
  /// forgotten by its thread) when tracking has ended; a full fence first
  /// without the process-wide barrier.
  bool StillTracked(uint64_t Seq);
  /// Owner only, outside any change: takes chunk C (the one below it
  /// exists) from the allocation hook; nothing when that fails or while
  /// a chunk is being taken already on this thread.
  void Grow(int32_t C);
  /// The entry of depth Depth (0 outermost), which must have storage: below
  /// kChunkLen, or in a chunk that was published before the depth that
  /// covers it.
  const Entry &EntryAt(int32_t Depth) const {
    if (Depth < kChunkLen) return m_First[Depth];
    return m_Chunks[Depth / kChunkLen].load(std::memory_order_relaxed)[Depth % kChunkLen];
  }
  /// Owner, inside a change: the slow path while Slow (unkept layers are
  /// open), the fast one again after; a mode that Untrack cleared stays.
  void SetSlow(bool Slow) {
    if (m_FullFence) return;
    uint8_t Expected = Slow ? kFast : kSlow;
    m_Mode.compare_exchange_strong(Expected, Slow ? kSlow : kFast, std::memory_order_relaxed);
  }
  /// Copies the names of depths [From, To) into Out[From, To).
  void CopyRange(const char **Out, int32_t From, int32_t To) const;
  /// CopyNames when the stack is deeper than Room: whole copies from the
  /// top down, as many as kCopyRounds allows.
  int CopyCut(const char **Out, int Room) const;

  /// Current() of each thread. Initial-exec: one thread-pointer-relative
  /// load, no call, which is all that a hook on a thread that is not
  /// profiled costs beyond its own call.
  static constinit thread_local kvn_CLibProfileThreadStack *t_Current __attribute__((tls_model("initial-exec")));

  /// The tracked records by slot. Module lock.
  static kvn_CLibProfileThreadStack *s_Slots[kMaxThreads];

  // What a hook and a copy touch first lies in the record's first cache
  // line (the record is allocated at a line boundary), with the entry of
  // the outermost layer: a copy of a shallow stack reads few lines, which a
  // thread that changes its stack all the time takes back less often from
  // under it.
  std::atomic<uint64_t> m_Seq{0};              ///< changes begun and ended; odd inside one
  std::atomic<int32_t> m_Depth{0};             ///< open layers kept in the record, the stack a copy sees
  std::atomic<uint8_t> m_Mode{kUntracked};     ///< what the hooks do; set by Track, Untrack
  bool m_FullFence;                            ///< no process-wide barrier: tracked means kSlow, fenced
  bool m_Growing = false;                      ///< owner only: a chunk is being taken
  int32_t m_Unkept = 0;                        ///< owner only: open layers above m_Depth, counted, not kept
  const kvn_CSysActivityLayer **m_RootAt;      ///< where the innermost layer is published
  int64_t *m_CntAt;                            ///< where begins are counted
  void **m_HandleAt;                           ///< where the owner's handle is published while tracked
  /// Entries of the open layers, outermost first: depth D is m_First[D]
  /// below kChunkLen, else entry D % kChunkLen of chunk D / kChunkLen
  /// (chunk 0 is m_First). A chunk is stored with release when taken,
  /// before any depth that covers it.
  Entry m_First[kChunkLen];
  mutable std::atomic<Entry *> m_Chunks[kMaxChunks] = {};
  const kvn_CSysActivityLayer *m_OwnRoot = nullptr;  ///< root of a record that publishes it nowhere else
  int64_t m_OwnCnt = 0;                        ///< count of a record that counts nowhere else
  void *m_OwnHandle = nullptr;                 ///< handle of a record that publishes it nowhere else
  void *m_Thread;                              ///< handle of the owning thread; null once a fork left it behind
  int m_Tid;                                   ///< kernel thread id of the owning thread
  int m_Slot = -1;                             ///< where it is tracked, or -1
  kvn_CLibProfileThreadStack *m_Next = nullptr;  ///< next record of every thread's; module lock
  void *m_Alloc = nullptr;                     ///< the block the record was placed in
};
