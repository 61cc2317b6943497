// Whether each profiled thread was ready to run when it was sampled, and how
// long it waited for a processor, from the kernel's accounting of the
// thread (read through the system layer's kvn_SysThreadSchedReadFunc), and
// the report's check that the samples saw the thread as busy as the kernel
// says it was. Internal to the library: nothing here is exported.
//
// The buffer keeps both without growing a sample: its end-of-sample marker
// is one of kMarkCnt addresses, from the collector's marker block, and the
// offset into the block is the sample's code, State + kStateCnt * Quanta.
// State is what the kernel said of the thread at the tick
// (kvn_ELibProfileState); Quanta is the time the thread waited for a
// processor since its previous sample, in units of QuantumNanos of the
// interval. Code 0 (the block's first address) is a sample whose thread
// nobody could say anything of, which is what every writer that knows no
// states writes. A thread's wait is accounted in whole units and what is
// left over is carried into its next sample, so that the waits of a run of
// samples add up to the kernel's to within one unit; a thread can wait at
// most one interval per tick and a sample carries up to kMaxQuanta units
// (about four intervals), so the carry drains.
//
// Cost: reading a thread takes two reads of open files, about 3 us; at most
// kReadsPerTick threads are read at a tick, in turn, and the others' samples
// of that tick have an unknown state (their waits are carried on). So a
// tick costs the sampler at most about 25 us however many threads are
// profiled, and each of 63 added threads has a known state in one sample of
// eight.
#pragma once

#include <cstdint>

#include "lib/profile/lib_profile_frames.h"
#include "platform/korvane_sys.h"
#include "platform/korvane_util.h"

class kvn_CLibProfileThreadStack;
struct kvn_CLibProfileFrameReader;

/// Values of a marker code.
constexpr int kvn_kLibProfileStateCnt = 3;     ///< unknown, ready, off
constexpr int kvn_kLibProfileMaxQuanta = 255;  ///< most units of wait one sample carries
constexpr int kvn_kLibProfileMarkCnt = kvn_kLibProfileStateCnt * (kvn_kLibProfileMaxQuanta + 1);

/// The code of position P when it is one of the markers of the block at
/// Mark, else -1. Addresses compared as integers: P points anywhere.
inline int kvn_LibProfileMarkCode(const char *P, const char *Mark) {
  const uintptr_t D = reinterpret_cast<uintptr_t>(P) - reinterpret_cast<uintptr_t>(Mark);
  return D < uintptr_t(kvn_kLibProfileMarkCnt) ? static_cast<int>(D) : -1;
}
/// True when P is one of the markers of the block at Mark.
inline bool kvn_LibProfileIsMark(const char *P, const char *Mark) { return kvn_LibProfileMarkCode(P, Mark) >= 0; }
inline int kvn_LibProfileStateOfCode(int Code) { return Code % kvn_kLibProfileStateCnt; }
inline int kvn_LibProfileQuantaOfCode(int Code) { return Code / kvn_kLibProfileStateCnt; }
inline int kvn_LibProfileCodeOf(int State, int Quanta) { return State + kvn_kLibProfileStateCnt * Quanta; }
/// What a unit of wait is worth at sampling interval Interval (seconds):
/// 1/64 of it, in whole nanoseconds, at least 1.
int64_t kvn_LibProfileQuantumNanos(float Interval);

/// One reading of a thread's kernel times.
struct kvn_CLibProfileSchedReading {
  int m_Tid = 0;             ///< the thread read; 0 when there is no reading
  int64_t m_Time = 0;        ///< when (steady clock, nanoseconds)
  int64_t m_BusyNanos = 0;   ///< its processor time plus its run-queue wait so far
  int64_t m_WokenCnt = 0;    ///< its samples so far that found it woken behind the sampler, not yet run
};

/// Over the counted frames of one thread: the time the kernel says it was
/// on a processor or waiting for one, and the span that was measured over,
/// from one reading at each frame mark to the next.
struct kvn_CLibProfileBusyTotal {
  int64_t m_BusyNanos = 0;
  int64_t m_SpanNanos = 0;
  int64_t m_WokenCnt = 0;  ///< of the samples, those that found the thread woken behind the sampler
  kvn_CLibProfileSchedReading m_Prev;  ///< the reading at the previous frame mark
  /// At a frame mark: adds what the thread did since the previous mark when
  /// Counted and both readings are of the same thread; then keeps Now.
  void Mark(const kvn_CLibProfileSchedReading &Now, bool Counted);
};

/// The kernel's view of each profiled thread at the sampler's ticks, by the
/// stack records' slots. Sampling thread and frame marks, module lock held.
class kvn_CLibProfileThreadStates {
 public:
  static constexpr int kSlotCnt = 64;       ///< kvn_CLibProfileThreadStack::kMaxThreads
  static constexpr int kReadsPerTick = 8;   ///< threads read at one tick at most

  kvn_CLibProfileThreadStates() = default;
  /// The sampling interval, before the first tick: it sets the unit of wait.
  void SetInterval(float Interval) { m_Quantum = kvn_LibProfileQuantumNanos(Interval); }
  /// Closes the files of every thread.
  ~kvn_CLibProfileThreadStates();
  kvn_CLibProfileThreadStates(const kvn_CLibProfileThreadStates &) = delete;
  kvn_CLibProfileThreadStates &operator=(const kvn_CLibProfileThreadStates &) = delete;

  /// The threads a tick reads: their slots, ids and files (moved out of
  /// their slots while the reads run), and what the reads gave.
  struct Plan {
    int m_Cnt = 0;
    int m_Slot[kReadsPerTick];
    int m_Tid[kReadsPerTick];
    kvn_CSysThreadSchedFiles m_Files[kReadsPerTick];
    kvn_CSysThreadSched m_Got[kReadsPerTick];
  };
  /// A tick in three steps, so that the reads of the kernel's files (about
  /// 3 us a thread) run without the module lock, which frame marks wait
  /// for. PlanTick, module lock held: picks up to kReadsPerTick of the
  /// tracked threads, taking turns, and moves their files into P.
  void PlanTick(Plan &P);
  /// Sampling thread, no lock: reads the threads of P.
  static void ReadPlan(Plan &P);
  /// Module lock held, at the tick of time Now, before the samples are
  /// written: takes P's readings (and gives the files back, or closes those
  /// of a slot whose thread changed meanwhile) and works out each thread's
  /// marker code. Rebase: the sampler was stopped since its previous tick,
  /// so no wait before this tick belongs to a sample. O(slots + reads); no
  /// allocation. Every PlanTick is followed by its ApplyTick.
  void ApplyTick(int64_t Now, bool Rebase, Plan &P);
  /// The marker code of the sample of the thread of Stack at this tick;
  /// 0 for null.
  int CodeOf(const kvn_CLibProfileThreadStack *Stack) const;
  /// The tick's samples were written, of the slots whose bits Written has
  /// (bit S for slot S): the waits their codes carry, and their samples
  /// found woken behind the sampler, are accounted. A
  /// thread whose sample was dropped (a tick without samples calls nothing)
  /// carries its wait to its next sample.
  void Commit(uint64_t Written);
  /// The latest reading of the thread tracked in Slot (none before its
  /// first, or where the system gives no times).
  const kvn_CLibProfileSchedReading &ReadingOf(int Slot) const { return m_Slots[Slot].m_Reading; }

  kvn_CLibProfileBusyTotal m_Main;  ///< the constructing thread's totals; the added threads' are their entries'

 private:
  struct Slot {
    const kvn_CLibProfileThreadStack *m_Stack = nullptr;  ///< the record read, or null
    int m_Tid = 0;                                        ///< its thread
    kvn_CSysThreadSchedFiles m_Files;
    kvn_CLibProfileSchedReading m_Reading;
    int64_t m_Queued = -1;   ///< its run-queue wait so far at the latest reading, or -1
    int64_t m_Emitted = -1;  ///< of that, what samples have carried, or -1 before the first reading
    int m_Code = 0;          ///< its code at this tick
    int64_t m_Run = -1;      ///< its processor time at the latest reading, or -1
    int m_State = 0;         ///< its state at the latest reading
    bool m_Woken = false;    ///< this tick found it woken behind the sampler since its previous reading
  };
  Slot m_Slots[kSlotCnt];
  int m_Cursor = 0;    ///< the slot read first at the next tick
  int64_t m_Quantum = 1;  ///< nanoseconds per unit of wait
};

/// The samples of each thread in the complete frames of Reader: Ready[T]
/// of thread T found it ready, Known[T] had a known state; ThreadCnt
/// entries each. O(positions).
void kvn_LibProfileCountStates(const kvn_CLibProfileFrameReader &Reader, int ThreadCnt, int *Ready, int *Known);

/// The report's consistency check of one thread: the share of its samples
/// that found it ready (Ready of Known) against the kernel's share of the
/// time it was on a processor or waiting for one (Total). Sends the state
/// note, code "app/player/player.profile_state", when they differ by more
/// than one and a half binomial standard errors of the kernel's share plus
/// half a point; Thread is its name for the text. The same is asked of the
/// samples left when those that found the thread woken behind the sampler
/// (Total.m_WokenCnt, all of them ready) are left out, and a share of
/// those below the kernel's is the one the note gives. Returns whether it
/// sent one. Nothing when either side cannot say.
bool kvn_LibProfileCheckStates(kvn_CUtilMsgHandler *MsgHandler, kvn_CUtilMsg &Msg, const kvn_CUtilStr &Info,
                               const char *Thread, int Ready, int Known, const kvn_CLibProfileBusyTotal &Total);
