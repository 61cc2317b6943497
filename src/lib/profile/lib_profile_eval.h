// What the collector, the report, the stack report, the frame walk and the
// file writers share inside the profile library: the module lock (its own
// header, included here), the message builder, the report's lock and pool
// frame, the name order, the guarded ratio, the reader that splits the
// sample buffer into complete frames and samples, and the tree's
// find-or-insert. Internal to the library: nothing here is exported.
#pragma once

#include <cassert>
#include <cmath>
#include <cstdint>

#include "lib/profile/lib_profile_activity.h"
#include "lib/profile/lib_profile_lock.h"
#include "lib/profile/lib_profile_threadstate.h"
#include "platform/korvane_util.h"
#include "util/base/util_costr.h"
#include "util/base/util_mutexlock.h"
#include "util/base/util_tree.h"
#include "util/mempool/util_mempool.h"

// The collector's one way to send a message: to MsgHandler at level 1, or
// nowhere when there is no handler.
inline void SendMsg(kvn_CUtilMsgHandler *MsgHandler, const kvn_CUtilMsg &Msg) {
  if (MsgHandler != nullptr) MsgHandler->Report(1, Msg);
}

// Builds the message in Msg, which a sender of many messages reuses: Code,
// Text, the sender's Info as the first value, then Values in their order
// (each a kvn_CUtilStr or zero-terminated characters), and sends it with
// SendMsg. Without a handler nothing is built.
template <class... ValueT>
void kvn_LibProfileSendMsg(kvn_CUtilMsgHandler *MsgHandler, kvn_CUtilMsg &Msg, const char *Code,
                           const char *Text, const kvn_CUtilStr &Info, const ValueT &...Values) {
  if (MsgHandler == nullptr) return;
  Msg.Reset();
  Msg.m_Code = Code;
  Msg.m_Text = Text;
  Msg.AddInfo(Info);
  (Msg.AddInfo(Values), ...);
  SendMsg(MsgHandler, Msg);
}

// What a report runs under from start to end: the module lock, then a pool
// frame on the caller's pool, or on a pool of its own when the caller gives
// none (it takes memory only when used). Released in reverse order.
class kvn_CLibProfileReportScope {
 public:
  explicit kvn_CLibProfileReportScope(kvn_CUtilMemPool *Pool)
      : m_Lock(&kvn_LibProfileMutex()), m_Pool(Pool != nullptr ? Pool : &m_OwnPool), m_Frm(m_Pool) {}
  kvn_CLibProfileReportScope(const kvn_CLibProfileReportScope &) = delete;
  kvn_CLibProfileReportScope &operator=(const kvn_CLibProfileReportScope &) = delete;
  /// The pool that every temporary of the report comes from.
  kvn_CUtilMemPool *GetPool() const { return m_Pool; }

 private:
  kvn_CUtilMutexLock m_Lock;
  kvn_CUtilMemPoolHeap m_OwnPool;  ///< used only when the caller gives no pool
  kvn_CUtilMemPool *m_Pool;
  kvn_CUtilMemPoolFrm m_Frm;       ///< releases the report's memory before the lock goes
};

struct kvn_CLibProfileFrameReader;

// What a report, a stack report or a frame walk reads under its read
// scope: the complete frames of the buffer with their lengths and totals.
// In batch mode it points into the collector, read under the lock; in
// recorder mode (m_Copied) it is a copy in the reader's pool, read with no
// lock held, so the game never waits for an evaluation.
struct kvn_CLibProfileView {
  const char *const *m_Data = nullptr;  ///< the positions of the complete frames, oldest first
  int m_End = 0;                        ///< their count
  const char *m_Mark = nullptr;         ///< the end-of-sample marker
  const float *m_Lengths = nullptr;     ///< each frame's measured length, oldest first
  int m_FrameCnt = 0;                   ///< complete frames
  float m_TotTime = 0;                  ///< their lengths' sum, added oldest first
  uint64_t m_TotActivityCnt = 0;        ///< activities begun in them
  int m_TotLateCnt = 0;                 ///< late samples in them
  const char *m_Tags = nullptr;         ///< the first thread tag, or null without added threads
  int m_ThreadEntryCnt = 0;             ///< added threads (entries)
  const char *const *m_ThreadNames = nullptr;  ///< each entry's name, m_ThreadEntryCnt of them
  const uint64_t *m_ThreadActivityCnt = nullptr;  ///< activities each entry began in the frames it has samples in
  /// The kernel's busy time over the counted frames of the constructing
  /// thread and of each entry (m_ThreadEntryCnt of them), as the sampling
  /// went: the state check's other side.
  kvn_CLibProfileBusyTotal m_MainBusy;
  const kvn_CLibProfileBusyTotal *m_ThreadBusy = nullptr;
  int64_t m_FirstFrameNo = 0;           ///< number of the oldest frame since the last Reset (recorder mode)
  bool m_Copied = false;                ///< a copy of its own: read without the lock

  kvn_CLibProfileFrameReader Reader() const;
};

// Debug assertion of a report step over View: its copy is its own, or the
// calling thread holds the module lock.
#define KVN_LIB_PROFILE_ASSERT_READABLE(View, Step)                      \
  assert(((View).m_Copied || kvn_LibProfileMutex().IsHeldByMe()) &&      \
         Step " reads the buffer without the module lock")

// What a report or walk runs under: a pool frame on the caller's pool, or
// on a pool of its own when the caller gives none, and the module lock from
// construction until Unlock (in recorder mode once the copy is taken) or
// the end. The lock goes last, after the pool frame.
class kvn_CLibProfileReadScope {
 public:
  explicit kvn_CLibProfileReadScope(kvn_CUtilMemPool *Pool)
      : m_Held(), m_Pool(Pool != nullptr ? Pool : &m_OwnPool), m_Frm(m_Pool) {}
  kvn_CLibProfileReadScope(const kvn_CLibProfileReadScope &) = delete;
  kvn_CLibProfileReadScope &operator=(const kvn_CLibProfileReadScope &) = delete;
  kvn_CUtilMemPool *GetPool() const { return m_Pool; }
  /// Releases the lock before the scope ends; once.
  void Unlock() { m_Held.Release(); }

 private:
  struct Held {
    bool m_On = true;
    Held() { kvn_LibProfileMutex().Lock(); }
    ~Held() { Release(); }
    void Release() {
      if (m_On) kvn_LibProfileMutex().Unlock();
      m_On = false;
    }
  };
  Held m_Held;
  kvn_CUtilMemPoolHeap m_OwnPool;  ///< used only when the caller gives no pool
  kvn_CUtilMemPool *m_Pool;
  kvn_CUtilMemPoolFrm m_Frm;       ///< releases the report's memory before the lock goes
};

// Three-way result of kvn_SysStrcmp on two names, null counting as "".
inline int CompareNames(kvn_CUtilCoStr A, kvn_CUtilCoStr B) {
  const int R = A.Compare(B);
  return R < 0 ? -1 : R > 0 ? 1 : 0;
}

// A float ratio computed in double and rounded once; a value that is not
// finite (a division by zero) becomes 0.
inline float GuardedRatio(double Value) {
  const float F = static_cast<float>(Value);
  return std::isfinite(F) ? F : 0.0f;
}

// Reads the complete frames of a sample buffer: positions below End, split
// at each frame end (null) into frames and at each end-of-sample marker into
// samples. A marker is any address of the marker block at Mark (IsMark),
// and says what its sample's thread was doing (lib_profile_threadstate.h). A run that no frame end closes is no frame; names that no marker
// closes before their frame end are no sample. A sample that begins with a
// thread tag (an address in [Tags, Tags + TagCnt)) is of the added thread
// that the tag names, 1 for the first tag; every other sample is of the
// constructing thread, 0. Frames are the constructing thread's: a frame is
// a best frame when its count of thread 0's samples is the smallest of all
// complete frames, a worst frame when it is the largest, for every thread.
// Lengths holds each complete frame's measured length in seconds, oldest
// first, one per frame end below End.
struct kvn_CLibProfileFrameReader {
  struct Frame {
    int m_Index = -1;           ///< 0 for the oldest complete frame; -1 before the first
    int m_Begin = 0;            ///< first position
    int m_End = -1;             ///< position of its frame end
    int m_SampleCnt = 0;        ///< samples of thread 0 in it
    int m_ThreadSampleCnt = 0;  ///< samples of the thread asked for in it
    double m_Start = 0;         ///< seconds from the oldest frame's start to its start
    double m_Length = 0;        ///< its measured length, seconds
    bool m_Best = false;
    bool m_Worst = false;
  };
  /// One sample: its names are the m_NameCnt positions from m_Names, its
  /// marker follows them, and the next sample begins at m_Next.
  struct Sample {
    int m_Names = 0;
    int m_NameCnt = 0;
    int m_Thread = 0;
    int m_Next = 0;
    kvn_ELibProfileState m_State = kvn_LibProfileStateUnknown;  ///< its thread's state at the tick
    int m_Queued = 0;  ///< its thread's wait for a processor since its previous sample, in units
  };

  kvn_CLibProfileFrameReader(const char *const *Data, const char *Mark, int End, const float *Lengths,
                             const char *Tags = nullptr, int TagCnt = 0)
      : m_Data(Data), m_Mark(Mark), m_End(End), m_Lengths(Lengths), m_Tags(Tags), m_TagCnt(TagCnt) {
    int Run = 0;
    bool Tagged = false;  // the sample in progress began with a tag
    bool Start = true;    // the next position begins a sample
    for (int I = 0; I < End; ++I) {
      const char *const P = Data[I];
      if (IsMark(P)) {
        Run += !Tagged;
        Tagged = false;
        Start = true;
      } else if (P == nullptr) {
        if (Run < m_Smallest) m_Smallest = Run;
        if (Run > m_Largest) m_Largest = Run;
        Run = 0;
        Tagged = false;
        Start = true;
      } else {
        if (Start) Tagged = ThreadOf(P) != 0;
        Start = false;
      }
    }
  }

  /// The thread a tag names (1 for the first), or 0 for any other position.
  int ThreadOf(const char *P) const {
    return m_Tags != nullptr && P >= m_Tags && P < m_Tags + m_TagCnt ? static_cast<int>(P - m_Tags) + 1 : 0;
  }

  /// The frame after F (the oldest for a default-constructed F), with the
  /// samples of Thread counted too; false, leaving F alone, when there is
  /// none (an empty buffer, the end of the last frame, or an unclosed run).
  bool NextFrame(Frame &F, int Thread = 0) const {
    const int Begin = F.m_End + 1;
    int I = Begin, SampleCnt = 0, ThreadCnt = 0, Of = -1;
    for (; I < m_End && m_Data[I] != nullptr; ++I) {
      if (Of < 0) Of = ThreadOf(m_Data[I]);
      if (IsMark(m_Data[I])) {
        SampleCnt += Of == 0;
        ThreadCnt += Of == Thread;
        Of = -1;
      }
    }
    if (I >= m_End) return false;
    F.m_Start = F.m_Index < 0 ? 0.0 : F.m_Start + F.m_Length;
    ++F.m_Index;
    F.m_Length = m_Lengths[F.m_Index];
    F.m_Begin = Begin;
    F.m_End = I;
    F.m_SampleCnt = SampleCnt;
    F.m_ThreadSampleCnt = ThreadCnt;
    F.m_Best = SampleCnt == m_Smallest;
    F.m_Worst = SampleCnt == m_Largest;
    return true;
  }

  /// The sample that begins at Begin, before FrameEnd. False when no
  /// marker closes it.
  bool NextSample(int Begin, int FrameEnd, Sample &S) const {
    S.m_Thread = Begin < FrameEnd ? ThreadOf(m_Data[Begin]) : 0;
    S.m_Names = Begin + (S.m_Thread != 0);
    int I = S.m_Names;
    for (; I < FrameEnd && !IsMark(m_Data[I]); ++I)
      assert(m_Data[I] != nullptr && "kvn_CLibProfileCollect: null name in a sample");
    S.m_NameCnt = I - S.m_Names;
    S.m_Next = I + 1;
    if (I >= FrameEnd) return false;
    const int Code = kvn_LibProfileMarkCode(m_Data[I], m_Mark);
    S.m_State = static_cast<kvn_ELibProfileState>(kvn_LibProfileStateOfCode(Code));
    S.m_Queued = kvn_LibProfileQuantaOfCode(Code);
    return true;
  }

  /// True when P is an end-of-sample marker, of whatever state.
  bool IsMark(const char *P) const { return kvn_LibProfileMarkCode(P, m_Mark) >= 0; }

  const char *const *m_Data;
  const char *m_Mark;
  int m_End;
  const float *m_Lengths;       ///< measured length of each complete frame, seconds
  const char *m_Tags;           ///< first thread tag, or null without added threads
  int m_TagCnt;                 ///< number of tags
  int m_Smallest = 0x7fffffff;  ///< fewest samples of thread 0 in a complete frame
  int m_Largest = 0;            ///< most samples of thread 0 in a complete frame
};

inline kvn_CLibProfileFrameReader kvn_CLibProfileView::Reader() const {
  return kvn_CLibProfileFrameReader(m_Data, m_Mark, m_End, m_Lengths, m_Tags, m_ThreadEntryCnt);
}

// Find-or-insert in a tree of pool-allocated values: the value whose key
// equals Key, or a new one made by Make() and linked where Key belongs.
// The node comes from Pool. O(log n), one allocation when inserting.
template <class T, class K, class MakeFn>
T kvn_LibProfileFindOrInsert(kvn_CUtilMemPool *Pool, kvn_CUtilTree<T> &Tree, const K &Key, MakeFn Make) {
  kvn_CUtilTreeNode<T> *Pos = kvn_UtilTreeFindPos(Tree, Key);
  if (kvn_UtilTreeIsEqualAt(Pos, Key)) return Pos->m_Val;
  auto *Node = new (Pool) kvn_CUtilTreeNode<T>;
  Node->m_Val = Make();
  Tree.InsertBefore(Pos, Node);
  return Node->m_Val;
}
