// The frame walk: a read-only pass over the complete frames of a
// collector's buffer in time order, for writers of viewer files and for an
// engine's own tools. The collector's WalkFrames drives it: under the module
// lock and inside a pool frame, like Report, it gives the visitor each
// complete frame (its index, its start and measured length, its sample
// count, and whether the report counts it as a best or a worst frame) and
// each sample of it as its names, outermost first. The walk allocates
// nothing; a visitor takes what it needs from the walk's pool.
#pragma once

#include "lib/profile/lib_profile_export.h"

class kvn_CUtilMemPool;

/// The names of one sample, outermost first, and the thread it is of. A
/// view into the collector's buffer: it owns nothing and is valid only
/// during the call that gives it.
class kvn_CLibProfileSample {
 public:
  /// Innermost: the sample's Cnt names as the buffer holds them, innermost
  /// first; Thread: see GetThread.
  kvn_CLibProfileSample(const char *const *Innermost, int Cnt, int Thread = 0)
      : m_Names(Innermost), m_Cnt(Cnt), m_Thread(Thread) {}
  /// Number of names; 0 for a sample taken while no named activity was open.
  int GetCnt() const { return m_Cnt; }
  /// 0 for the thread that constructed the collector, 1 for the first
  /// thread that AddThread added, and so on (kvn_CLibProfileWalkInfo names
  /// them). Each tick gives one sample of every profiled thread, the
  /// constructing thread's first.
  int GetThread() const { return m_Thread; }
  /// Name I, 0 the outermost; never null. Requires 0 <= I < GetCnt() (unchecked).
  const char *operator[](int I) const { return m_Names[m_Cnt - 1 - I]; }

 private:
  const char *const *m_Names;  ///< innermost first
  int m_Cnt;
  int m_Thread;
};

/// One complete frame of the buffer.
struct kvn_CLibProfileFrame {
  int m_Index = 0;      ///< 0 for the oldest complete frame, then 1, 2 ... in time order
  int m_SampleCnt = 0;  ///< samples of the constructing thread in the frame, at least 1
  /// Seconds from the start of the oldest complete frame to this one's
  /// start: the sum of the lengths of the frames before it.
  double m_Start = 0;
  /// Its measured length in seconds, from the frame mark before it to the
  /// one that ended it. Marks between which no sample came do not end a
  /// frame: the frame they fall in takes their time.
  double m_Length = 0;
  bool m_Best = false;  ///< it has the fewest samples of all complete frames (a best frame of the report)
  bool m_Worst = false; ///< it has the most (a worst frame); a frame can be both
};

/// What a walk knows before its first frame.
struct kvn_CLibProfileWalkInfo {
  kvn_CUtilMemPool *m_Pool = nullptr;  ///< the walk's pool: what a visitor takes from it lasts until WalkFrames returns
  float m_Interval = 0;                ///< the collector's sampling interval, seconds
  float m_TotTime = 0;                 ///< seconds of the complete frames (their lengths' sum), which the report divides by their number
  int m_FrameCnt = 0;                  ///< complete frames the walk gives
  int m_Pass = 0;                      ///< 0 for the first pass over the frames, then 1, 2 ...
  int m_ThreadCnt = 1;                 ///< threads whose samples the walk gives: 1 + the added ones
  /// Name of each thread by its number, m_ThreadCnt of them ("" for the
  /// constructing thread); null when only the constructing thread is
  /// profiled. In the walk's pool.
  const char *const *m_ThreadNames = nullptr;
};

/// Receives a frame walk. The calls run on the caller's thread with the
/// module lock held, so a visitor must not wait for another thread that
/// needs it (the sampling thread and the profiled thread's hooks wait).
class KVN_LIB_PROFILE_API kvn_CLibProfileFrameVisitor {
 public:
  virtual ~kvn_CLibProfileFrameVisitor();
  /// Before the first frame of each pass.
  virtual void BeginPass(const kvn_CLibProfileWalkInfo &Info) = 0;
  /// One complete frame, in time order. True to be given its samples next.
  virtual bool VisitFrame(const kvn_CLibProfileFrame &Frame) = 0;
  /// One sample of the frame last visited, in time order.
  virtual void VisitSample(const kvn_CLibProfileSample &Sample) = 0;
  /// After the last frame of a pass: true to walk the same frames once
  /// more. The buffer cannot change between passes.
  virtual bool EndPass(const kvn_CLibProfileWalkInfo &Info) = 0;
};
