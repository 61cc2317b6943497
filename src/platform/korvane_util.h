// The engine's utility library as the profile library sees it: strings and
// number formatting, messages and their handlers, counted references, the
// thread base class with cooperative suspension, the recursive mutex that
// honours it, the frame timer, memory pools and pool frames, the intrusive
// balanced tree base, the report-and-throw step, and the heap allocation
// and owning array that it and the modules above it allocate with.
//
// It stands on the system layer alone: nothing here includes a header of
// the templates or of the modules built on it.
//
// Every class here is exported with default visibility, so that type
// information (for exceptions) and virtual tables are shared by all modules
// of the process even when a module hides its own symbols.
#pragma once

#include <atomic>
#include <cassert>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <new>

#include "platform/korvane_sys.h"

#define KVN_UTIL_API __attribute__((visibility("default")))

// ---------------------------------------------------------------------------
// Heap allocation
//
// Arrays go through the system layer's array hooks (with the allocating
// file and line), single objects through its object hooks. Class-level
// operators that route a class's new and delete (and their array forms)
// through the same hooks come as a macro, so that a collector deleted
// through its virtual destructor goes back to the system layer.

// Byte count of Cnt elements of Size bytes as the hooks take it, or throws
// std::bad_alloc when it does not fit their unsigned int (a wrapped count
// would hand out a short block).
inline unsigned int kvn_UtilAllocBytes(size_t Cnt, size_t Size) {
  if (Size != 0 && Cnt > UINT_MAX / Size) throw std::bad_alloc();
  return static_cast<unsigned int>(Cnt * Size);
}

// An uninitialised array of Cnt elements of T from kvn_SysNewArrayInfoFunc.
// A hook that gives null instead of throwing fails the same way: throws
// std::bad_alloc.
template <class T>
inline T *kvn_UtilNewArray(size_t Cnt, const char *File, int Line) {
  void *const Mem = kvn_SysLoadRelaxed(kvn_SysNewArrayInfoFunc)(kvn_UtilAllocBytes(Cnt, sizeof(T)), File, Line);
  if (Mem == nullptr) throw std::bad_alloc();
  return static_cast<T *>(Mem);
}

// Releases what kvn_UtilNewArray gave; null accepted.
inline void kvn_UtilDeleteArray(void *Ptr) { kvn_SysLoadRelaxed(kvn_SysDeleteArrayFunc)(Ptr); }

#define KVN_UTIL_NEW_ARRAY(T, Cnt) kvn_UtilNewArray<T>((Cnt), __FILE__, __LINE__)

// Class-level new and delete through the system layer's hooks.
#define KVN_UTIL_DECLARE_ALLOC                                                  \
  static void *operator new(size_t Size) {                                      \
    void *const Mem = kvn_SysLoadRelaxed(kvn_SysNewFunc)(kvn_UtilAllocBytes(Size, 1)); \
    if (Mem == nullptr) throw std::bad_alloc();                                 \
    return Mem;                                                                 \
  }                                                                             \
  static void operator delete(void *Ptr) { kvn_SysLoadRelaxed(kvn_SysDeleteFunc)(Ptr); } \
  static void *operator new[](size_t Size) {                                    \
    return kvn_UtilNewArray<char>(Size, __FILE__, __LINE__);                    \
  }                                                                             \
  static void operator delete[](void *Ptr) { kvn_UtilDeleteArray(Ptr); }

// An owning pointer to a heap array whose length its owner keeps. The
// collector holds its sample buffer and its end-of-sample marker in it; the
// array comes from the system layer's array hooks and goes back to them.
template <class T>
class kvn_CUtilOwnArray {
 public:
  kvn_CUtilOwnArray() : m_Data(nullptr) {}
  ~kvn_CUtilOwnArray() { kvn_UtilDeleteArray(m_Data); }
  kvn_CUtilOwnArray(const kvn_CUtilOwnArray &) = delete;
  kvn_CUtilOwnArray &operator=(const kvn_CUtilOwnArray &) = delete;

  /// Releases the present array and allocates Cnt uninitialised elements
  /// (Cnt >= 0, debug assertion). Alloc(0) gives a non-null address that no
  /// other live object has. Throws std::bad_alloc when the byte count does
  /// not fit the hooks' size type or the hook fails; the array is null then.
  void Alloc(int Cnt) {
    assert(Cnt >= 0 && "kvn_CUtilOwnArray::Alloc: negative count");
    kvn_UtilDeleteArray(m_Data);
    m_Data = nullptr;
    m_Data = KVN_UTIL_NEW_ARRAY(T, static_cast<size_t>(Cnt < 0 ? 0 : Cnt));
  }
  T *Get() const { return m_Data; }
  operator T *() const { return m_Data; }
  /// Exchanges the arrays of the two owners; allocates nothing.
  void Swap(kvn_CUtilOwnArray &Other) {
    T *const Data = m_Data;
    m_Data = Other.m_Data;
    Other.m_Data = Data;
  }

 private:
  T *m_Data;  ///< first element, or null while nothing is allocated
};

// The owning character array comes with the utility library.
extern template class KVN_UTIL_API kvn_CUtilOwnArray<char>;

// ---------------------------------------------------------------------------
// Strings

// Owns a zero-terminated copy of its characters. Short strings live inside
// the object; longer ones on the heap through the system layer's array
// hooks. Assignment reuses the storage it has when the new text fits.
class KVN_UTIL_API kvn_CUtilStr {
 public:
  kvn_CUtilStr();
  kvn_CUtilStr(const char *Chars);  // null is taken as ""
  kvn_CUtilStr(const kvn_CUtilStr &Other);
  ~kvn_CUtilStr();
  kvn_CUtilStr &operator=(const char *Chars);
  kvn_CUtilStr &operator=(const kvn_CUtilStr &Other);

  /// The characters; never null.
  const char *GetChars() const { return m_Chars; }
  /// Number of characters before the terminating zero.
  size_t GetLen() const { return m_Len; }
  /// Appends Len characters of Chars (which must not alias this string).
  void Append(const char *Chars, size_t Len);

 private:
  static constexpr size_t kInlineCap = 104;  ///< bytes that fit inside, zero included: a report message line fits
  void Assign(const char *Chars, size_t Len);
  void Reserve(size_t Cap);

  char *m_Chars;                ///< m_Inline or a heap block of m_Cap bytes
  size_t m_Len;                 ///< characters in use
  size_t m_Cap;                 ///< bytes available at m_Chars
  char m_Inline[kInlineCap];    ///< storage for short strings
};

// Number formatting. Flags: 0 right-aligns the text in Width characters
// (a Width smaller than the text is ignored).
struct KVN_UTIL_API kvn_CUtilStrUtil {
  /// Decimal text of V.
  static kvn_CUtilStr StrOfIntps(int V, int Width, int Flags);
  /// V with Decimals digits after the point ("nan", "inf", "-inf" for
  /// values that are not finite).
  static kvn_CUtilStr StrOfFloat(float V, int Width, int Flags, int Decimals);
};

// ---------------------------------------------------------------------------
// Messages

// A message: code, text template and values. The first value is the
// sender's info string; [1], [2] ... in the text stand for the values after
// it. Up to kInlineInfoCap values live inside the object, so a message of a
// report never touches the heap; more go to the heap. Value storage is kept
// by Reset, so a reused message stops allocating.
struct KVN_UTIL_API kvn_CUtilMsg {
  kvn_CUtilMsg();
  kvn_CUtilMsg(const kvn_CUtilMsg &Other);
  kvn_CUtilMsg &operator=(const kvn_CUtilMsg &Other);
  virtual ~kvn_CUtilMsg();

  void AddInfo(const char *Chars);
  void AddInfo(const kvn_CUtilStr &Str);
  /// Number of values, the info string included.
  int GetInfoCnt() const { return m_InfoCnt; }
  /// Value Idx (0 is the info string); Idx must be below GetInfoCnt().
  const kvn_CUtilStr &GetInfo(int Idx) const;
  /// The text with each [n] replaced by value n, in one pass: a value that
  /// itself holds "[2]" stays as it is. A placeholder without its value is
  /// left as written.
  kvn_CUtilStr FormatText() const;
  /// Empties code, text and values (keeps the value storage).
  void Reset();

  kvn_CUtilStr m_Code;
  kvn_CUtilStr m_Text;

 private:
  static constexpr int kInlineInfoCap = 16;  ///< values that fit inside (a report sends 13)
  kvn_CUtilStr *m_Info;  ///< m_InfoCap constructed strings, the first m_InfoCnt in use
  int m_InfoCnt;
  int m_InfoCap;
  kvn_CUtilStr m_InlineInfo[kInlineInfoCap];  ///< m_Info until more values are needed
};

// ---------------------------------------------------------------------------
// Counted references

// Intrusive reference count, starting at 0. Counting is thread-safe.
class KVN_UTIL_API kvn_CUtilPtrBase {
 public:
  kvn_CUtilPtrBase() : m_RefCnt(0) {}
  kvn_CUtilPtrBase(const kvn_CUtilPtrBase &) : m_RefCnt(0) {}
  kvn_CUtilPtrBase &operator=(const kvn_CUtilPtrBase &) { return *this; }
  virtual ~kvn_CUtilPtrBase();

  /// Adds a reference to Add, then releases Release; either may be null and
  /// both may be the same object.
  static void RefAddReleaseOf(kvn_CUtilPtrBase *Add, kvn_CUtilPtrBase *Release);
  /// Releases one reference of P (null accepted); deletes P when its count
  /// reaches 0.
  static void RefReleaseOf(kvn_CUtilPtrBase *P);
  int GetRefCnt() const { return m_RefCnt.load(std::memory_order_relaxed); }

 private:
  std::atomic<int> m_RefCnt;
};

// Receives messages. Level 1: information (profile messages), 3: errors.
// Handlers are allocated with new and counted.
struct KVN_UTIL_API kvn_CUtilMsgHandler : kvn_CUtilPtrBase {
  /// Out of line, so that the type information lives once, in this library.
  ~kvn_CUtilMsgHandler() override;
  virtual void Report(int Level, const kvn_CUtilMsg &Msg) = 0;
};

// Reports Msg to Handler at level 3 (when there is one), then throws a copy
// of Msg as its own type.
template <class T>
[[noreturn]] void kvn_UtilMsgThrow(kvn_CUtilMsgHandler *Handler, const T &Msg) {
  if (Handler != nullptr) Handler->Report(3, Msg);
  throw T(Msg);
}

// The error of a pool array index out of range.
struct KVN_UTIL_API kvn_CUtilMemPoolArrayOutOfRange : kvn_CUtilMsg {
  kvn_CUtilMemPoolArrayOutOfRange();
  kvn_CUtilMemPoolArrayOutOfRange(const kvn_CUtilMemPoolArrayOutOfRange &Other);
  ~kvn_CUtilMemPoolArrayOutOfRange() override;
};

// ---------------------------------------------------------------------------
// Threads and the mutex

// Owns one thread of the operating system that runs ThreadMain.
//
// Suspension is cooperative: ThreadSuspend marks the thread held and
// returns at once; a held thread stops at its next outermost
// kvn_CUtilMutex::Lock, never keeps the mutex while held, and waits there
// until ThreadResume. So a thread is never stopped inside malloc or while
// it owns the lock.
class KVN_UTIL_API kvn_CUtilThread {
 public:
  kvn_CUtilThread();
  /// The thread must have finished (ThreadWaitFinished) or never run; a
  /// thread still held since its creation is ended without running
  /// ThreadMain.
  virtual ~kvn_CUtilThread();
  kvn_CUtilThread(const kvn_CUtilThread &) = delete;
  kvn_CUtilThread &operator=(const kvn_CUtilThread &) = delete;

  /// Creates the thread. Flags 0: the thread starts held, and ThreadMain
  /// first runs after the first ThreadResume; 1: it runs at once. Returns
  /// false if no thread could be created (or one exists already).
  bool ThreadCreate(int Flags);
  void ThreadResume();
  void ThreadSuspend();
  /// Waits until ThreadMain has returned (at once if it never will run).
  void ThreadWaitFinished();
  /// 0 normal, 1 below, 2 above normal; best effort, no error when the
  /// system refuses. Above normal asks, in this order, for the lowest
  /// real-time priority (where the process may have one), a short
  /// scheduler slice for a normal thread, and a lower nice value: a thread
  /// that sleeps most of the time then runs when it wakes, even on a core
  /// that a busy thread holds. The environment variable KVN_THREAD_SCHED
  /// set to "short-slice" or "normal" names the most that above normal asks
  /// for (to measure the other paths where real-time would be granted);
  /// "real-time" is the default; any other value writes one line to
  /// standard error and asks for normal scheduling. Costs a few system
  /// calls.
  void ThreadSetPriority(int Priority);
  /// What the system granted at the last ThreadSetPriority of this thread.
  enum {
    kSchedNormal = 0,      ///< the normal policy with its default slice
    kSchedShortSlice = 1,  ///< the normal policy with a short custom slice
    kSchedRealTime = 2,    ///< a real-time policy at its lowest priority
  };
  /// A kSched value; kSchedNormal before the first ThreadSetPriority.
  int ThreadGetScheduling() const { return m_Sched.load(std::memory_order_relaxed); }
  /// "normal", "short slice", "real-time"; "unknown" for other values.
  static const char *GetSchedulingText(int Scheduling);

  /// The kvn_CUtilThread that runs the calling thread, or null.
  static kvn_CUtilThread *GetCurrent();
  /// True while ThreadSuspend holds the thread.
  bool IsHeld() const { return m_Held.load(std::memory_order_acquire) != 0; }
  /// Waits, on the thread itself, while it is held.
  void WaitWhileHeld();
  /// Number of threads held right now; the mutex looks for a held caller
  /// only while it is not 0.
  static std::atomic<int> s_HeldCnt;

 protected:
  virtual int ThreadMain() = 0;

 private:
  static void *Entry(void *Self);

  pthread_t m_Thread;
  bool m_Created;                ///< m_Thread is a thread not yet joined
  int m_Pid;                     ///< process that created it; a fork child has no such thread
  std::atomic<int> m_Held;       ///< 1 while suspended; waited on by the thread
  std::atomic<int> m_Finished;   ///< 1 once ThreadMain returned or was skipped
  std::atomic<bool> m_Cancel;    ///< end without running ThreadMain
  std::atomic<int> m_Tid;        ///< kernel thread id once the thread runs, else 0
  std::atomic<int> m_Sched;      ///< a kSched value: what ThreadSetPriority got
};

// Creates the operating system's thread for ThreadCreate; default
// pthread_create. Tests replace it to make creation fail.
extern KVN_UTIL_API int (*kvn_UtilThreadCreateFunc)(pthread_t *Thread, const pthread_attr_t *Attr,
                                                   void *(*Start)(void *), void *Arg);

// Recursive mutex: an owner word and a hold count; waiters sleep on the
// state word (0 free, 1 taken, 2 taken with waiters). An outermost Lock by
// a held kvn_CUtilThread releases again and waits for its resume, so the
// mutex is never kept by a thread that cannot run.
class KVN_UTIL_API kvn_CUtilMutex {
 public:
  constexpr kvn_CUtilMutex() : m_State(0), m_Owner(nullptr), m_Cnt(0) {}
  virtual ~kvn_CUtilMutex();
  kvn_CUtilMutex(const kvn_CUtilMutex &) = delete;
  kvn_CUtilMutex &operator=(const kvn_CUtilMutex &) = delete;

  // The uncontended paths are inline: one compare-and-swap in, one
  // exchange out. Contention and held threads go out of line.
  void Lock() {
    void *const Me = kvn_SysThreadGetCurrent();
    // Only this thread ever stores its own handle here, and it clears it
    // before it unlocks, so a relaxed read that finds it is exact.
    if (m_Owner.load(std::memory_order_relaxed) == Me) {
      ++m_Cnt;
      return;
    }
    int Free = 0;
    // Outermost acquisition: only a thread that is not held may keep it; a
    // suspender that held this mutex published the held mark with its
    // unlock, which this acquisition has seen.
    if (__builtin_expect(m_State.compare_exchange_strong(Free, 1, std::memory_order_acquire,
                                                         std::memory_order_relaxed) &&
                             !IsCallerHeld(),
                         1)) {
      m_Owner.store(Me, std::memory_order_relaxed);
      m_Cnt = 1;
      return;
    }
    LockSlow(Free == 0);
  }
  /// Must be called by the holder (debug assertion).
  void Unlock() {
    assert(IsHeldByMe() && m_Cnt > 0 && "kvn_CUtilMutex::Unlock by a thread that does not hold it");
    if (--m_Cnt != 0) return;
    m_Owner.store(nullptr, std::memory_order_relaxed);
    // Release: everything the holder did happens before the next
    // acquisition. A waiter always sets 2 before it sleeps.
    if (m_State.exchange(0, std::memory_order_release) == 2) WakeOne();
  }
  /// True when the calling thread holds the mutex.
  bool IsHeldByMe() const {
    return m_Owner.load(std::memory_order_relaxed) == kvn_SysThreadGetCurrent();
  }
  /// For the child of a fork, which has only the thread that forked: the
  /// mutex as that thread left it, free, or held by it with its own count,
  /// whatever the parent's other threads held or waited for at the fork.
  /// Only the forking thread may call it, before any other thread starts.
  void ResetInForkChild();

 private:
  /// Whether the caller is a held kvn_CUtilThread. Cheap while no thread
  /// is held at all, the usual case.
  static bool IsCallerHeld() {
    return kvn_CUtilThread::s_HeldCnt.load(std::memory_order_relaxed) != 0 && IsCallerHeldSlow();
  }
  static bool IsCallerHeldSlow();
  /// Takes the mutex from the state of not holding it (Acquired: the state
  /// word is taken already, but the caller may be held).
  void LockSlow(bool Acquired);
  void WakeOne();

  std::atomic<int> m_State;     ///< 0 free, 1 taken, 2 taken with waiters
  std::atomic<void *> m_Owner;  ///< holder's thread handle or null
  int m_Cnt;                    ///< hold count, touched by the holder only; any value while free
};

// ---------------------------------------------------------------------------
// Frame timer

// Monotonic frame timer. Update is inline and reads the clock itself: the
// profiled thread marks every frame end with it, and each call on the way
// to the clock costs as much as the marking around it.
class KVN_UTIL_API kvn_CUtilTimeState {
 public:
  kvn_CUtilTimeState() : m_Prev(NowNanos()) {}
  /// Seconds since the previous Update (the first measures from
  /// construction).
  float Update() {
    const int64_t Now = NowNanos();
    const int64_t Delta = Now - m_Prev;
    m_Prev = Now;
    // In single precision: a frame mark waits for this result, and the
    // conversions through double cost it a few nanoseconds more.
    return static_cast<float>(Delta) * 1e-9f;
  }
  /// The monotonic clock, which never runs backwards when the wall clock
  /// is set, in nanoseconds.
  static int64_t NowNanos() {
    timespec Ts;
    clock_gettime(CLOCK_MONOTONIC, &Ts);
    return static_cast<int64_t>(Ts.tv_sec) * 1000000000 + Ts.tv_nsec;
  }

 private:
  int64_t m_Prev;  ///< monotonic nanoseconds at the previous Update
};

// ---------------------------------------------------------------------------
// Memory pools

// A position in a pool, as a frame saves it.
struct kvn_CUtilMemPoolPos {
  void *m_Chunk = nullptr;  ///< the chunk in use, or null
  size_t m_Used = 0;        ///< bytes used in it
};

// A source of blocks that are never freed singly.
class KVN_UTIL_API kvn_CUtilMemPool {
 public:
  virtual ~kvn_CUtilMemPool();
  /// A block of at least Size bytes aligned to at least Align (a power of
  /// two).
  virtual void *Alloc(size_t Size, size_t Align) = 0;
  /// Current position; a pool that never releases gives {}.
  virtual kvn_CUtilMemPoolPos GetPos() { return {}; }
  /// Releases everything allocated since Pos was taken.
  virtual void SetPos(const kvn_CUtilMemPoolPos &) {}
};

// Bump allocation in chunks from the system layer's allocation hooks, chunk
// size growing geometrically, oversize requests in a chunk of their own.
// Every block is aligned to at least alignof(std::max_align_t). Released
// chunks are kept for reuse until the pool is destroyed. One thread at a
// time.
class KVN_UTIL_API kvn_CUtilMemPoolHeap : public kvn_CUtilMemPool {
 public:
  kvn_CUtilMemPoolHeap();
  ~kvn_CUtilMemPoolHeap() override;
  kvn_CUtilMemPoolHeap(const kvn_CUtilMemPoolHeap &) = delete;
  kvn_CUtilMemPoolHeap &operator=(const kvn_CUtilMemPoolHeap &) = delete;

  void *Alloc(size_t Size, size_t Align) override;
  kvn_CUtilMemPoolPos GetPos() override;
  void SetPos(const kvn_CUtilMemPoolPos &Pos) override;
  /// Bytes handed out since construction or the outermost release,
  /// alignment padding included. O(chunks held).
  size_t GetUsedBytes() const;
  /// Bytes of all chunks held, their headers included. O(chunks held).
  size_t GetChunkBytes() const;

 private:
  struct Chunk;
  Chunk *NewChunk(size_t Payload);
  Chunk *m_First;     ///< chunks in use order; those after m_Cur are free for reuse
  Chunk *m_Cur;       ///< chunk in use, or null before the first allocation
  size_t m_Used;      ///< bytes used in m_Cur
  size_t m_ChunkCnt;  ///< chunks held; sets the size of the next regular chunk
};

// Saves the pool's position on construction and returns to it on
// destruction; frames nest.
class KVN_UTIL_API kvn_CUtilMemPoolFrm {
 public:
  explicit kvn_CUtilMemPoolFrm(kvn_CUtilMemPool *Pool);
  ~kvn_CUtilMemPoolFrm();
  kvn_CUtilMemPoolFrm(const kvn_CUtilMemPoolFrm &) = delete;
  kvn_CUtilMemPoolFrm &operator=(const kvn_CUtilMemPoolFrm &) = delete;

 private:
  kvn_CUtilMemPool *m_Pool;
  kvn_CUtilMemPoolPos m_Pos;
};

// ---------------------------------------------------------------------------
// Balanced tree base

// Node of an intrusive red-black tree with parent pointers. The tree never
// allocates or frees nodes.
class KVN_UTIL_API kvn_CUtilTreeBaseNode {
 public:
  kvn_CUtilTreeBaseNode() : m_Parent(nullptr), m_Left(nullptr), m_Right(nullptr), m_Red(false) {}
  kvn_CUtilTreeBaseNode *GetLeft() const { return m_Left; }
  kvn_CUtilTreeBaseNode *GetRight() const { return m_Right; }
  kvn_CUtilTreeBaseNode *GetParent() const { return m_Parent; }
  /// Next node in order, or null after the last. O(log n) worst case.
  kvn_CUtilTreeBaseNode *GetNext() const;
  /// Previous node in order, or null before the first.
  kvn_CUtilTreeBaseNode *GetPrev() const;
  bool IsRed() const { return m_Red; }

 private:
  friend class kvn_CUtilTreeBase;
  kvn_CUtilTreeBaseNode *m_Parent;
  kvn_CUtilTreeBaseNode *m_Left;
  kvn_CUtilTreeBaseNode *m_Right;
  bool m_Red;
};

class KVN_UTIL_API kvn_CUtilTreeBase {
 public:
  kvn_CUtilTreeBase() : m_Root(nullptr) {}
  kvn_CUtilTreeBase(const kvn_CUtilTreeBase &) = delete;
  kvn_CUtilTreeBase &operator=(const kvn_CUtilTreeBase &) = delete;

  kvn_CUtilTreeBaseNode *GetRoot() const { return m_Root; }
  kvn_CUtilTreeBaseNode *GetFirst() const;
  kvn_CUtilTreeBaseNode *GetLast() const;
  /// Links Node (unlinked, freshly constructed) just before Pos in order,
  /// after the last node when Pos is null, and rebalances. O(log n).
  void InsertBefore(kvn_CUtilTreeBaseNode *Pos, kvn_CUtilTreeBaseNode *Node);
  /// Forgets all nodes in O(1); the nodes are not touched.
  void ExtractAll() { m_Root = nullptr; }
  /// Checks the parent links, the red-black rules (black root, no red node
  /// with a red parent, equal black heights) and both in-order walks.
  /// Returns null when the tree is sound, and stores its node count in
  /// *NodeCnt when NodeCnt is not null; else the rule that is broken, and
  /// *NodeCnt is left alone. O(n); for debug builds and tests.
  const char *Check(long *NodeCnt = nullptr) const;

 private:
  void RotateLeft(kvn_CUtilTreeBaseNode *X);
  void RotateRight(kvn_CUtilTreeBaseNode *X);
  kvn_CUtilTreeBaseNode *m_Root;
};
