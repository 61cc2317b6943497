// The collector: profiles the thread that constructs it. It installs the
// activity hooks for that thread, owns the sample buffer, runs the sampling
// thread that copies the thread's activity stack into the buffer once per
// interval, divides the buffer into frames at the application's frame marks
// and turns the complete frames into a report of messages, or walks them in
// time order for the file writers (lib_profile_frames.h, lib_profile_write.h).
//
// Sample buffer format, read from position 0: frames, each one or more
// samples followed by a frame end (null); a sample is the names on the stack,
// innermost first, followed by the end-of-sample marker (an address of the
// block m_SampleEndMark, which also says the thread's state). The positions after the last frame end are the frame in
// progress. Every field is guarded by kvn_CLibProfileActivity::m_Mutex,
// except m_Interval and m_Info, which are fixed after construction.
#pragma once

#include <cstdint>

#include "lib/profile/lib_profile_activity.h"
#include "lib/profile/lib_profile_export.h"
#include "lib/profile/lib_profile_threadstate.h"
#include "platform/korvane_util.h"
#include "util/base/util_allocator.h"
#include "util/base/util_ownarray.h"
#include "util/base/util_ptr.h"

class kvn_CLibProfileCollectTestPeer;
struct kvn_CLibProfileEntry;
template <class T>
class kvn_CUtilTree;
template <class T>
class kvn_CUtilMemPoolArray;
class kvn_CUtilCoStr;
class kvn_CLibProfileFrameVisitor;
struct kvn_CLibProfileFrameReader;
struct kvn_CLibProfileView;
class kvn_CLibProfileReadScope;
struct kvn_CLibProfileRecorderState;

/// Settings of the collector's recorder mode (kvn_CLibProfileCollect::
/// SetRecorder): the buffer keeps the most recent complete frames for as
/// long as the game runs, and each hitch is written out with the frames
/// around it. A frame is a hitch when it is longer than every threshold
/// that is set; with none set there are no hitches.
struct kvn_CLibProfileRecorder {
  float m_HitchMs = 0;           ///< absolute threshold in milliseconds; 0: none
  float m_HitchMedianFactor = 2; ///< relative threshold, times the median of the recent frames; 0: none
  int m_MedianFrameCnt = 120;    ///< recent frames whose median the relative threshold takes, 1 to 1024
  int m_FramesBefore = 30;       ///< frames before the hitch frame in its write-out, 0 to 100000
  int m_FramesAfter = 10;        ///< frames after it, 0 to 100000; the write-out waits for them
  /// Folder the write-outs go into (it must exist); null or "": hitches are
  /// neither detected nor written. Copied by SetRecorder.
  const char *m_Folder = nullptr;
  float m_MinIntervalSec = 10;   ///< seconds of recorded frames from one written hitch to the next, >= 0
  int m_MaxWriteOutCnt = 100;    ///< write-outs at most since the last Reset, >= 0
};

class KVN_LIB_PROFILE_API kvn_CLibProfileCollect : public kvn_CUtilThread {
 public:
  KVN_UTIL_DECLARE_ALLOC

  /// Must be called on the thread to be profiled; the collector is created
  /// stopped. MsgHandler may be null (messages are then dropped) and is held
  /// by a counted reference. A SampleLimit <= 0 means 1048576 positions; an
  /// Interval (seconds) that is <= 0 or not finite means 0.001. Throws
  /// std::bad_alloc when the buffer cannot be allocated (also when its byte
  /// size does not fit the allocation hook's size type), std::runtime_error
  /// when the sampling thread cannot be created, and std::logic_error while
  /// another collector is alive in the process (one at a time is supported;
  /// the other one goes on undisturbed), or while the thread of the last one
  /// is still stopped inside the hook that its destruction could not wait
  /// out (kvn_CLibProfileActivity's destructor). On every failure nothing is kept
  /// and the handler's reference is released (a handler held by nobody else
  /// is deleted); the standard hooks are back, except after a refusal, which
  /// leaves the living collector's tracking alone. The end of the constructing
  /// thread ends its tracking; the collector lives on and reports what it
  /// collected. In the child of a fork the collector is inert: no sampling
  /// thread, standard hooks, Report works on the inherited buffer and
  /// deletion returns at once.
  kvn_CLibProfileCollect(kvn_CUtilMsgHandler *MsgHandler, const kvn_CUtilStr &Info, int SampleLimit,
                         float Interval);
  /// Ends the sampling thread, waits for it and releases everything; the
  /// standard activity hooks are back afterwards.
  ~kvn_CLibProfileCollect() override;

  /// Chooses recorder mode (kvn_CLibProfileRecorder) for the next Start,
  /// before it or while stopped: from then on the buffer keeps the most
  /// recent complete frames, the oldest whole frames making room for new
  /// samples, and the full-buffer message never comes. Report, ReportStacks,
  /// WalkFrames and every writer then cover the frames the buffer holds at
  /// the call, and hold the module lock only to take their copy of them
  /// (bounded by the buffer), not while they evaluate. With a folder set,
  /// each hitch (up to the cap, at most one per interval) is written out into
  /// it by a thread of the collector's own: two files named after the hitch
  /// frame's number and start time, its timeline with the frames around it
  /// and the slow-frame analysis of it against the other frames held, then
  /// one message "app/player/player.profile_hitch" (a failed write-out: one
  /// message "app/player/player.profile_hitch_failed", and no file of it
  /// stays). Those messages come from that thread, so the handler must take
  /// messages from another thread. Takes memory once: about 20 bytes per
  /// buffer position beside the buffer. Returns false, changing nothing,
  /// while running, for settings out of their ranges, when the memory or the
  /// thread cannot be had, and in the child of a fork. Once chosen, the mode
  /// stays until the collector goes; a second call changes the settings.
  bool SetRecorder(const kvn_CLibProfileRecorder &Settings);

  /// Starts or restarts collection; nothing if running.
  void Start();
  /// Suspends the sampling thread; nothing if not running. Complete frames
  /// are kept.
  void Stop();
  /// Stops and empties the buffer and the totals.
  void Reset();
  /// Frame mark, once per frame at the same point of the frame loop.
  void CatchFrame();

  /// Profiles the calling thread too, from now until RemoveThread on it or
  /// its end, at the same ticks as the constructing thread: every sample
  /// takes every profiled thread, and frames are the constructing thread's.
  /// ThreadName is copied (null counts as ""); a name longer than 63 bytes
  /// is cut there, before a character that it would split. Returns true
  /// when the calling thread is now profiled, whichever thread handle the
  /// system gave it; false, changing nothing, when it is profiled already
  /// (the constructing thread while its tracking lasts, or added before),
  /// when no memory can be had, in the child of a fork, or at a limit: 63
  /// added threads at once, 65536 added since construction or the last
  /// Reset. Reaching a limit sends one message (code
  /// "app/player/player.profile_thread_limit") until the next Reset. Its
  /// hooks then cost it what the constructing thread's cost it.
  bool AddThread(const char *ThreadName);
  /// On a thread that AddThread added: ends its profiling. What it left in
  /// the buffer stays for the reports. Nothing on any other thread.
  void RemoveThread();
  /// Evaluates the complete frames and sends the evaluation message, the
  /// totals message and one message per entry, in report order; then a
  /// rate message when the complete frames hold fewer than 95 per cent of
  /// the samples their time asks for, and last a lateness message when more
  /// than 3 per cent of their samples came more than 0.02 ms after the time
  /// the sampling thread meant to take them, while it waited for a processor. Then, for each added thread
  /// in the order of AddThread: a thread message (code
  /// "app/player/player.profile_thread", text "Profile: Thread [1]", the
  /// thread's name), its evaluation, totals and entry messages, over the
  /// frames in which it has a sample. The module lock is held throughout.
  /// All temporary memory comes from Pool inside a pool frame; a null Pool
  /// means a pool of its own for this call.
  /// Changes nothing in the collector.
  ///
  /// Cost: a sample of D distinct names updates 1 + 2D + D(D-1)/2 entries,
  /// each found in O(log E) name comparisons among the E entries so far, and
  /// the pool holds one entry and one tree node (about 100 bytes) per
  /// distinct pair: E <= 1 + 2N + N(N-1)/2 for N distinct names in the
  /// buffer. So time and memory grow with D squared, with the lock held all
  /// the while (the sampling thread and frame marks wait): a stack of D = 8000
  /// distinct names took 52 s and 3.4 GB of pool. There is no bound of its
  /// own; deep stacks of distinct names (recursion through many names) are
  /// what makes a report costly.
  void Report(kvn_CUtilMemPool *Pool);
  /// Flame graph data from the same complete frames as Report: one message
  /// per distinct stack, in descending order of its sample count, equal
  /// counts in ascending order of the stack text (outermost name first,
  /// names joined by ";"); then, for each added thread, its thread message
  /// and its stack lines. With added threads the constructing thread's
  /// lines follow a thread message too, of the name "main", so that they do
  /// not seem to continue the last thread of a Report just before. Same
  /// lock, pool and null-pool rules as Report.
  void ReportStacks(kvn_CUtilMemPool *Pool);
  /// Walks the same complete frames as Report, oldest first, through
  /// Visitor (lib_profile_frames.h), as many passes as it asks for. Same
  /// lock, pool and null-pool rules as Report; allocates nothing itself.
  /// Changes nothing in the collector.
  void WalkFrames(kvn_CUtilMemPool *Pool, kvn_CLibProfileFrameVisitor &Visitor);
  /// The info string given at construction, the first value of every
  /// message. Fixed for the collector's life, so read without the lock.
  const kvn_CUtilStr &GetInfo() const { return m_Info; }

 private:
  friend class kvn_CLibProfileCollectTestPeer;
  friend struct kvn_CLibProfileRecorderState;

  /// Threads tracked at once beside the constructing one.
  static constexpr int kMaxAddedThreads = 63;
  /// Added threads remembered between two Resets (each AddThread is one).
  static constexpr int kMaxThreadEntries = 65536;
  /// Bytes of an added thread's name, with its terminating zero.
  static constexpr int kThreadNameLen = 64;
  /// One AddThread: its thread's name, where it is tracked, its totals.
  struct ThreadEntry {
    char m_Name[kThreadNameLen];  ///< the thread's name, copied, cut to fit
    int m_Slot;                ///< the stack record's slot while tracked, else -1
    bool m_InFrame;            ///< it has a sample in the frame in progress
    uint64_t m_TotActivityCnt; ///< activities it began in the complete frames it has samples in
    uint64_t m_FrameActivityCnt; ///< activities it began in the frame in progress
    int64_t m_PrevCnt;         ///< its activity count at the previous mark
    int64_t m_LastCnt;         ///< its activity count at its last sample
    kvn_CLibProfileBusyTotal m_Busy;  ///< the kernel's busy time over the marks of frames it has samples in
  };
  /// The sample buffer's reader, with the thread tags.
  kvn_CLibProfileFrameReader MakeReader() const;
  /// What a report or walk reads, from Scope's pool: in batch mode the
  /// buffer itself, read under the lock that Scope keeps; in recorder mode a
  /// copy of the frames held, after which Scope no longer holds the lock.
  /// Scope must hold the lock when called.
  kvn_CLibProfileView TakeView(kvn_CLibProfileReadScope &Scope);
  /// WalkFrames over View's frames.
  void WalkView(const kvn_CLibProfileView &View, kvn_CUtilMemPool *Pool, kvn_CLibProfileFrameVisitor &Visitor,
                int SlowFrame);
  /// Recorder mode, lock held: the tick of Cnt positions in Scratch goes
  /// into the ring, the oldest whole frames making room; false when it
  /// cannot have room (it is then dropped).
  bool RecCommit(const char *const *Scratch, int Cnt);
  /// Recorder mode, lock held, from the frame mark: adds to the frame in
  /// progress and closes it when it holds a sample; true when it closed.
  bool RecMark(float FrameTime, uint64_t ActivityDelta, int LateCnt);
  /// Recorder mode, lock held: the pairs of the frame just closed, one per
  /// entry with a sample in it.
  void RecPushPair(int Entry, uint64_t ActivityCnt);
  /// Lock held: hands the pending hitch over to the writer when its frames
  /// after are complete (LastFrame: the newest complete frame; -1: now,
  /// with what there is) and none waits for the writer.
  void RecHandOver(kvn_CLibProfileRecorderState &R, int64_t LastFrame);
  /// The recorder's thread: waits for write-outs and writes them.
  void RecWriterMain();
  /// The activity count of E's thread now, or at its last sample once its
  /// tracking has ended.
  int64_t ThreadCnt(const ThreadEntry &E) const;
  /// Sends the thread message of entry Entry of View.
  void SendThreadMsg(kvn_CUtilMsg &Msg, const kvn_CLibProfileView &View, int Entry) const;

  int ThreadMain() override;
  /// Appends a sample of the profiled thread's stack and returns the time
  /// the tick began (steady clock, nanoseconds). It counts as late when its
  /// stacks are copied more than 0.02 ms after Deadline (same clock), when
  /// the sampling thread waited more than 0.02 ms for a processor since its
  /// previous sample; the default never is. Takes the module lock twice,
  /// reading the threads' states between; two clock reads.
  int64_t CatchSample(int64_t Deadline = INT64_MAX);
  void SetFinishThread();
  bool GetFinishThread();
  /// The frame mark with the frame timer's reading given by TakeTime(),
  /// called once under the lock when the collector runs: CatchFrame with
  /// the timer, tests with lengths of their own.
  template <class TimeFn>
  void MarkFrame(TimeFn TakeTime);
  /// CatchFrame as if Seconds had passed since the previous mark. For tests
  /// that play frames of known lengths.
  void CatchFrameOfLength(float Seconds);
  /// Appends one sample of NameCnt names (innermost first, none null) and
  /// its marker, cut at the limit, exactly as the sampling thread writes
  /// one. The module lock must be held. For tests and benchmarks that fill
  /// the buffer without a sampling thread.
  void AppendSample(const char *const *Names, int NameCnt);
  /// Checks the buffer's format and counters from position From (0, or a
  /// position just after a frame end or a sample) to the last written one:
  /// null when they hold, else which rule broke. O(positions checked); the
  /// lock must be held. Debug builds run it after each writer over what it
  /// changed.
  const char *CheckSampleBuffer(int From = 0) const;

  // Report steps; they run inside Report's pool frame and read its view
  // (under the lock in batch mode, a copy of their own in recorder mode).
  void EvalSamples(kvn_CUtilMemPool *Pool, const kvn_CLibProfileView &View,
                   kvn_CUtilTree<kvn_CLibProfileEntry *> &Tree, int &TotSampleCnt, int &BestSampleCnt,
                   int &WorstSampleCnt, int &TotFrameCnt, int &BestFrameCnt, int &WorstFrameCnt);
  /// EvalSamples over the samples of Thread (0 the constructing thread, 1
  /// the first added) in the frames where it has one; Positions: the
  /// buffer positions those samples take.
  void EvalThreadSamples(kvn_CUtilMemPool *Pool, const kvn_CLibProfileView &View,
                         kvn_CUtilTree<kvn_CLibProfileEntry *> &Tree, int Thread,
                         int &TotSampleCnt, int &BestSampleCnt, int &WorstSampleCnt, int &TotFrameCnt,
                         int &BestFrameCnt, int &WorstFrameCnt, int &Positions);
  /// The totals and entry messages of Thread over ActivityCnt activities
  /// and the measured length of the frames it has samples in, after an
  /// added thread's evaluation message; returns its sample count.
  int ReportThread(kvn_CUtilMemPool *Pool, const kvn_CLibProfileView &View, int Thread, uint64_t ActivityCnt);
  void AddToEvalEntry(kvn_CUtilMemPool *Pool, kvn_CUtilTree<kvn_CLibProfileEntry *> &Tree,
                      kvn_CUtilCoStr Name1, kvn_CUtilCoStr Name2, bool Best, bool Worst);
  void CalcEntryTreeKeys(kvn_CUtilTree<kvn_CLibProfileEntry *> &Tree);
  void EvalEntryTree(kvn_CUtilMemPool *Pool, const kvn_CUtilTree<kvn_CLibProfileEntry *> &Tree,
                     kvn_CUtilMemPoolArray<kvn_CLibProfileEntry *> &Array);
  void ShowEntryArray(const kvn_CUtilMemPoolArray<kvn_CLibProfileEntry *> &Array, int TotSampleCnt,
                      int BestSampleCnt, int WorstSampleCnt, int TotFrameCnt, int BestFrameCnt,
                      int WorstFrameCnt, float TotTime, uint64_t TotActivityCnt);

  kvn_CUtilPtr<kvn_CUtilMsgHandler> m_MsgHandler;  ///< receives every message; may be null
  kvn_CUtilStr m_Info;                             ///< first value of every message
  kvn_CLibProfileActivity m_Activity;              ///< hooks installed while the collector lives
  int m_SampleLimit;                               ///< buffer capacity in positions
  int m_SampleCnt;                                 ///< positions written
  int m_FrameSampleCnt;                            ///< positions in complete frames (or all, once full)
  kvn_CUtilOwnArray<const char *> m_SampleArray;   ///< the buffer's positions
  /// Its kvn_kLibProfileMarkCnt addresses are the end-of-sample markers,
  /// the first of a sample whose thread's state is unknown.
  kvn_CUtilOwnArray<char> m_SampleEndMark;
  kvn_CLibProfileThreadStates m_States;            ///< the threads' states at the ticks, the kernel's busy totals
  float m_Interval;                                ///< seconds between samples
  kvn_CUtilTimeState m_TimeState;                  ///< frame timer
  /// Measured length of each complete frame in seconds, oldest first: one
  /// per frame end in the buffer, which holds at most half as many frames
  /// as positions. Allocated with the buffer.
  kvn_CUtilOwnArray<float> m_FrameTimes;
  int m_FrameCnt;                                  ///< complete frames, entries of m_FrameTimes in use
  float m_FrameTime;                               ///< seconds of the frame in progress (marks without a sample merge into it)
  float m_TotTime;                                 ///< seconds of the complete frames
  int64_t m_PrevActivityCnt;                       ///< activity count at the previous mark
  uint64_t m_FrameActivityCnt;                     ///< activities begun in the frame in progress
  uint64_t m_TotActivityCnt;                       ///< activities begun in the complete frames
  int m_FrameLateCnt;                              ///< late samples of the frame in progress
  int m_TotLateCnt;                                ///< late samples of the counted frames
  int64_t m_SkippedCnt = 0;                        ///< thread samples lost: a stack that kept moving under its copy
  int64_t m_PrevQueued = -1;                       ///< the sampling thread's run-queue wait at its last sample
  int m_Pid;                                       ///< the process that constructed it; a fork child adds no thread
  /// Tag bytes, one per entry, allocated at the first AddThread: the
  /// address of byte E begins each sample of entry E in the buffer.
  kvn_CUtilOwnArray<char> m_ThreadTags;
  kvn_CUtilOwnArray<ThreadEntry> m_ThreadEntries;  ///< the entries, in the order of AddThread
  int m_ThreadEntryCnt = 0;                        ///< entries in use
  int m_ThreadEntryCap = 0;                        ///< entries allocated; grows by doubling
  bool m_ThreadLimitSent = false;                  ///< the thread limit message went out since the last Reset
  int m_SlotEntry[kMaxAddedThreads + 1];           ///< entry tracked in each slot, or -1; slot 0 unused
  bool m_DeadlineStale;                            ///< Start came since the last sample: the next is not judged late
  bool m_Running;                                  ///< started and not stopped
  bool m_FirstFrame;                               ///< the next mark only opens the first frame
  bool m_FinishThread;                             ///< the sampling thread is to end
  /// Recorder mode's rings, settings, hitch state and thread; null in batch
  /// mode (the default). Guarded by the lock like the rest, the parts its
  /// thread reads alone excepted (lib_profile_record.h).
  kvn_CLibProfileRecorderState *m_Rec = nullptr;
};
