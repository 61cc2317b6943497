// The slow-frame analysis: which complete frames are slow and which are
// typical, each key's samples per frame folded into sums over the frames of
// either class, and Welch's interval of a difference of the two means. The
// classification is a pass of its own (it needs every frame's sample count
// first); the per-frame counting takes its samples from whoever walks them,
// so one counter serves the activity names of the JSON file, the stacks of
// the flame graph, or the samples of any one thread of a frame. Frames are
// classified by the constructing thread's samples, for every thread. The
// result types are the public ones of lib_profile_analyze.h; the file
// writers build on this header, never the other way round. Internal to the
// library: nothing here is exported.
#pragma once

#include "lib/profile/lib_profile_analyze.h"
#include "lib/profile/lib_profile_frames.h"
#include "util/base/util_tree.h"
#include "util/mempool/util_mempool_array.h"

namespace kvn_LibProfileWriter {

// The sampling interval in milliseconds as the float interval reads in
// decimal (0.001f seconds: 1 ms, not 1.0000000475 ms), for the analysis'
// figures and for every file that states the interval.
double IntervalMs(float Interval);

/// The 0.975 quantile of Student's t distribution with Df degrees of
/// freedom, Df >= 1 and not necessarily whole (unchecked; below 1 it returns
/// the quantile of 1). Relative error below 1e-9. A few dozen exp and log.
double StudentT975(double Df);

// The two classes of the analysis; kNoClass for the frames of neither.
enum { kSlow, kTypical, kSlowClassCnt, kNoClass = kSlowClassCnt };

// Sorts the complete frames into slow, typical and other frames. Fed every
// frame of one pass in walk order, then classified once.
class FrameClasses {
 public:
  /// The next complete frame of the pass (its m_Index is the count so far).
  void AddFrame(kvn_CUtilMemPool *Pool, const kvn_CLibProfileFrame &Frame);
  /// After the last frame: ranks the frames by sample count, ties by frame
  /// order, and gives the top tenth (at least one) kSlow, the ranks from
  /// FrameCnt / 4 below 3 FrameCnt / 4 kTypical. O(frames + largest count).
  void Classify(kvn_CUtilMemPool *Pool, const kvn_CLibProfileWalkInfo &Info);
  /// The class of frame Index, after Classify. Requires 0 <= Index < m_FrameCnt (unchecked).
  int ClassOf(int Index) const { return m_Class.GetPtr()[Index]; }

  int m_FrameCnt = 0;                   ///< complete frames
  int m_Cnt[kSlowClassCnt] = {};        ///< frames of each class
  long long m_Samples[kSlowClassCnt] = {};  ///< samples in the frames of each class
  long long m_TotSamples = 0;           ///< samples in all complete frames
  double m_MsPerSample = 0;             ///< the report's milliseconds per frame over its samples per frame
  double m_IntervalMs = 0;              ///< the sampling interval

 private:
  kvn_CUtilMemPoolArray<int> m_SampleCnt;        ///< each frame's samples, by index
  kvn_CUtilMemPoolArray<unsigned char> m_Class;  ///< each frame's class, by index
};

// One key's samples per frame, summed over the frames of each class.
struct FrameSums {
  int m_Cur = 0;                          ///< samples in the frame being counted
  long long m_Sum[kSlowClassCnt] = {};    ///< samples over the frames of each class
  long long m_SumSq[kSlowClassCnt] = {};  ///< the sum of each frame's count squared
  FrameSums *m_NextTouched = nullptr;     ///< the next key counted in the current frame
};

// Counts samples of keys within one frame and, at its end, folds each
// touched key's count into its sums. Keys never touched in a frame count 0
// there, which adds nothing to either sum. O(1) per count, O(keys touched)
// per frame.
class FrameCounter {
 public:
  void Count(FrameSums &S) {
    if (S.m_Cur++ == 0) {
      S.m_NextTouched = m_Touched;
      m_Touched = &S;
    }
  }
  /// Ends the current frame, of class Class (kNoClass: its counts are dropped).
  void EndFrame(int Class) {
    for (FrameSums *S = m_Touched; S != nullptr; S = S->m_NextTouched) {
      if (Class != kNoClass) {
        S->m_Sum[Class] += S->m_Cur;
        S->m_SumSq[Class] += static_cast<long long>(S->m_Cur) * S->m_Cur;
      }
      S->m_Cur = 0;
    }
    m_Touched = nullptr;
  }

 private:
  FrameSums *m_Touched = nullptr;  ///< keys counted in the current frame, the last first
};

// The figure of a key in milliseconds per frame: means, difference, and
// Welch's 95 % interval (none when a class has fewer than two frames; the
// difference itself when both variances are 0).
kvn_CLibProfileSlowFigure SlowFigure(const FrameSums &S, const FrameClasses &C);

// The self and total figures of one activity name.
struct NameSums {
  const char *m_Name;
  FrameSums m_Self;   ///< samples in which it is innermost
  FrameSums m_Total;  ///< samples that hold it
  int m_LastSample = -1;  ///< the last sample that counted it in m_Total: a name twice in a stack counts once
};

// Per-name figures of the samples it is given, frame by frame. The caller
// brackets each frame's samples with BeginFrame and EndFrame.
class NameFigures {
 public:
  void BeginFrame(int Class) { m_Class = Class; }
  /// One sample of the current frame; names from Pool.
  void AddSample(kvn_CUtilMemPool *Pool, const kvn_CLibProfileSample &S);
  void EndFrame() { m_Counter.EndFrame(m_Class); }
  /// After the last frame: every name's figures into Ranked, by the self
  /// difference, largest first (ties: the total difference, then the name).
  void Rank(kvn_CUtilMemPool *Pool, const FrameClasses &C, kvn_CUtilMemPoolArray<kvn_CLibProfileSlowActivity> &Ranked);

 private:
  NameSums *Find(kvn_CUtilMemPool *Pool, const char *Name);

  FrameCounter m_Counter;
  int m_Class = kNoClass;
  int m_SampleNo = 0;
  kvn_CUtilTree<NameSums *> m_Index;          ///< every name, by its characters
  /// Name pointers met at each depth, outermost first, the latest of each
  /// depth kept (slots beyond the previous sample's depth included: a
  /// pointer stands for its characters whatever sample it came from).
  kvn_CUtilMemPoolArray<const char *> m_PathName;
  kvn_CUtilMemPoolArray<NameSums *> m_PathSums;  ///< the sums of each of them
};

// One added thread's part of the analysis: its names' figures over the
// same slow and typical frames, from its own samples.
struct ThreadFigures {
  NameFigures m_Names;
  kvn_CUtilMemPoolArray<kvn_CLibProfileSlowActivity> m_Ranked;  ///< after the last pass
};

// The whole analysis as a frame walk: pass 0 classifies the frames, pass 1
// counts the names of the slow and typical frames, the constructing
// thread's into m_Ranked and, when asked for, each added thread's into its
// ThreadFigures (else their samples are left out). Done() runs at the end
// of the last pass, while the walk's pool still holds the results.
class SlowFramesWalk : public kvn_CLibProfileFrameVisitor {
 public:
  /// AddedThreads: analyze the added threads' samples too.
  explicit SlowFramesWalk(bool AddedThreads = false) : m_AddedThreads(AddedThreads) {}
  void BeginPass(const kvn_CLibProfileWalkInfo &Info) override;
  bool VisitFrame(const kvn_CLibProfileFrame &Frame) override;
  void VisitSample(const kvn_CLibProfileSample &S) override;
  bool EndPass(const kvn_CLibProfileWalkInfo &Info) override;

  /// The summary of the analysis, after the last pass.
  kvn_CLibProfileSlowFrames Summary() const;

  FrameClasses m_Classes;
  kvn_CUtilMemPoolArray<kvn_CLibProfileSlowActivity> m_Ranked;  ///< after the last pass
  kvn_CUtilMemPool *m_Pool = nullptr;
  /// Added thread T's part at T - 1, when AddedThreads; m_ThreadCnt - 1 of them.
  kvn_CUtilMemPoolArray<ThreadFigures *> m_Threads;
  int m_ThreadCnt = 1;                         ///< of the walk
  const char *const *m_ThreadNames = nullptr;  ///< the walk's names of the threads; null without added threads

 protected:
  virtual void Done() = 0;

 private:
  NameFigures m_Names;
  int m_Pass = 0;
  bool m_InFrame = false;  ///< a frame of pass 1 awaits its EndFrame
  bool m_AddedThreads;
};

}  // namespace kvn_LibProfileWriter
