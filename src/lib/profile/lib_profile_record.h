// The collector's recorder mode: the sample buffer as a ring of whole
// frames, with the frame-lengths ring and the per-frame totals moving with
// it, the copy that readers take of it, hitch detection at the frame mark
// and the thread that writes each hitch out. Its state lives beside the
// collector, allocated once by SetRecorder. Internal to the library.
//
// Ring layout: positions, frames and per-frame thread pairs are numbered
// from the last Reset on (logical numbers that only grow); position P lives
// at P % limit of the sample buffer, frame F at F % m_FrameCap of the
// lengths and frame rings, pair Q at Q % m_PairCap. Held are the positions
// [m_HeadPos, m_WritePos): the complete frames [m_HeadFrame, m_NextFrame),
// which end at m_FrameEndPos, then the frame in progress. Every held frame
// has a marker and a frame end (two positions) and every pair stands for a
// tag and a marker, so neither frame nor pair ring can overflow.
#pragma once

#include <atomic>
#include <cstdint>

#include "lib/profile/lib_profile_collect.h"
#include "lib/profile/lib_profile_eval.h"

/// One complete frame of the ring beside its length.
struct kvn_CLibProfileRecFrame {
  uint32_t m_Positions;    ///< positions it takes, its frame end included
  uint32_t m_ActivityCnt;  ///< activities the constructing thread began in it
  uint16_t m_LateCnt;      ///< its late samples (saturated)
  uint16_t m_PairCnt;      ///< added threads with samples in it: its pairs
};

/// An added thread's part of one frame.
struct kvn_CLibProfileRecPair {
  uint32_t m_Entry;        ///< the thread's entry
  uint32_t m_ActivityCnt;  ///< activities it began in the frame
};

/// A write-out asked for by the frame mark.
struct kvn_CLibProfileHitch {
  int64_t m_Frame = -1;   ///< the hitch frame's number; -1: none
  double m_Start = 0;     ///< its start, seconds of recorded frames since the last Reset
  float m_Length = 0;     ///< its length, seconds
  uint32_t m_Generation = 0;  ///< the Reset count it belongs to
};

struct kvn_CLibProfileRecorderState {
  KVN_UTIL_DECLARE_ALLOC

  /// Biggest tick (every thread's sample of one sampling) the ring takes.
  static constexpr int kMaxScratch = 1 << 16;
  /// Most frames the relative threshold's median is taken over.
  static constexpr int kMaxRecent = 1024;

  kvn_CLibProfileRecorder m_Settings;  ///< m_Folder points at m_Folder below
  kvn_CUtilStr m_Folder;
  kvn_CUtilOwnArray<const char *> m_Scratch;  ///< one tick, before it goes into the ring
  int m_ScratchCap = 0;
  kvn_CUtilOwnArray<kvn_CLibProfileRecFrame> m_Frames;  ///< beside the collector's m_FrameTimes, same index
  int m_FrameCap = 0;
  kvn_CUtilOwnArray<kvn_CLibProfileRecPair> m_Pairs;
  int m_PairCap = 0;

  int64_t m_HeadPos = 0, m_FrameEndPos = 0, m_WritePos = 0;
  int64_t m_HeadFrame = 0, m_NextFrame = 0;
  int64_t m_HeadPair = 0, m_NextPair = 0;
  int64_t m_FrameBase = 0;  ///< m_NextFrame at the last Reset: frame numbers count from it
  /// Readers copying the ring now; while any does, no frame leaves it and a
  /// tick without room is dropped instead.
  int m_PinCnt = 0;
  int64_t m_DroppedTicks = 0;  ///< ticks dropped for want of room (a pin, or one frame filling the ring)
  int m_FrameLateCnt = 0;      ///< late samples of the frame in progress, over merged marks
  double m_Clock = 0;          ///< seconds of the frames closed since the last Reset

  // Hitch detection, at the frame mark.
  float m_Recent[kMaxRecent] = {};  ///< the last frames' lengths, a ring
  int m_RecentCnt = 0, m_RecentNext = 0;
  float m_Median = 0;          ///< of m_Recent, recomputed every few frames
  int m_SinceMedian = 0;
  int m_WriteOutCnt = 0;       ///< write-outs asked for since the last Reset
  double m_LastHitchStart = 0; ///< start of the last hitch asked for
  kvn_CLibProfileHitch m_Pending;  ///< waits for its frames after
  kvn_CLibProfileHitch m_Due;      ///< handed to the writer, not yet taken
  uint32_t m_Generation = 0;       ///< Resets so far: a request of an earlier one is void

  // The writer thread. m_Wake counts hand-overs (atomic wait and notify);
  // m_Finish is set under the lock. m_Busy: a write-out is running.
  std::atomic<uint32_t> m_Wake{0};
  std::atomic<bool> m_Abandon{false};  ///< read by the writer's output without the lock
  bool m_Finish = false;
  bool m_Busy = false;
  class Writer;
  Writer *m_Thread = nullptr;

  ~kvn_CLibProfileRecorderState();

  /// Physical index of logical position P.
  int Phys(int64_t P, int Limit) const { return static_cast<int>(P % Limit); }
  /// Held frames.
  int64_t HeldFrames() const { return m_NextFrame - m_HeadFrame; }
};

/// Waits for the recorder's thread to end (it must have been told to).
void kvn_LibProfileRecorderJoin(kvn_CLibProfileRecorderState &R);

/// What a write-out's walk reads instead of the collector's buffer: set on
/// the recorder's thread around each writer call, so that any writer (one
/// calls WalkFrames) covers the frames of the write-out.
struct kvn_CLibProfileWalkOverride {
  const kvn_CLibProfileCollect *m_Collect;
  kvn_CLibProfileView m_View;
  int m_SlowFrame;
};
/// The calling thread's override, or null.
const kvn_CLibProfileWalkOverride *kvn_LibProfileWalkOverride();
