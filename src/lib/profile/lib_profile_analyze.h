// The slow-frame analysis for an engine's own tools: what the slowest frames
// spend their extra time on, with a confidence interval. Its result types
// and its entry point live here, beneath the file writers: the JSON file and
// the flame graph's colors (lib_profile_write.h) are written from the same
// figures, and the analysis depends on none of them.
#pragma once

#include "lib/profile/lib_profile_export.h"

class kvn_CLibProfileCollect;
class kvn_CUtilMemPool;

/// One figure of an activity in the slow-frame analysis, in milliseconds
/// per frame: its mean in the slow frames and in the typical frames, their
/// difference, and Welch's 95 % confidence interval of the difference over
/// the per-frame figures.
struct kvn_CLibProfileSlowFigure {
  double m_SlowMs = 0;         ///< mean milliseconds per slow frame
  double m_TypicalMs = 0;      ///< mean milliseconds per typical frame
  double m_DiffMs = 0;         ///< m_SlowMs - m_TypicalMs
  double m_LoMs = 0;           ///< the interval's lower end, when m_HasInterval
  double m_HiMs = 0;           ///< its upper end, when m_HasInterval
  bool m_HasInterval = false;  ///< false when a class has fewer than two frames
};

/// One activity name in the slow-frame analysis. Names of the same
/// characters are one activity.
struct kvn_CLibProfileSlowActivity {
  const char *m_Name = "";            ///< one of the application's pointers to the name: valid as long as they are
  kvn_CLibProfileSlowFigure m_Self;   ///< samples in which it is the innermost activity
  kvn_CLibProfileSlowFigure m_Total;  ///< samples that hold it anywhere in their stack
};

/// What the slow-frame analysis says of the frames as a whole.
struct kvn_CLibProfileSlowFrames {
  double m_IntervalMs = 0;   ///< the sampling interval
  double m_MsPerSample = 0;  ///< what a sample is worth: the report's AvgTime over its samples per frame
  int m_FrameCnt = 0;        ///< complete frames
  int m_SlowCnt = 0;         ///< slow frames: the slowest tenth by sample count, at least one
  int m_TypicalCnt = 0;      ///< typical frames: ranked between the first and the third quartile
  double m_SlowMs = 0;       ///< mean milliseconds per slow frame
  double m_TypicalMs = 0;    ///< mean milliseconds per typical frame
  int m_ActivityCnt = 0;     ///< distinct activity names in the slow and typical frames
};

/// Why the slow frames are slow. Ranks the complete frames by sample count,
/// ties by frame order; the top tenth (at least one frame) are the slow
/// frames, those ranked from the first quartile up to the third the typical
/// ones. For every activity name of these frames: its milliseconds per slow
/// and per typical frame, self and total, and the difference with its 95 %
/// interval. Fills Result, and Top with the first TopCnt activities (Top may
/// be null when TopCnt is 0) ranked by the self difference, largest first,
/// and returns how many it wrote there. Of the samples of Thread: 0 the
/// constructing thread, 1 the first thread that AddThread added, and so on
/// (as the frame walk numbers them; none for a number it does not have),
/// over the same frames, classed by the constructing thread's samples.
/// Under the module lock and one pool frame like the writers;
/// O(positions + frames + names log names).
KVN_LIB_PROFILE_API int kvn_LibProfileAnalyzeSlowFrames(kvn_CLibProfileCollect &Collect, kvn_CUtilMemPool *Pool,
                                                        kvn_CLibProfileSlowFrames &Result,
                                                        kvn_CLibProfileSlowActivity *Top, int TopCnt,
                                                        int Thread = 0);
