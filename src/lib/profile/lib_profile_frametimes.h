// The distribution of frame lengths: mean, spread, the longest frame and the
// percentiles that release gates are set on (p50, p90, p99, p99.9), each
// with a distribution-free 95 % interval taken from the order statistics,
// so that it holds whatever shape the frame times have. Works on any list
// of lengths; the writers and the demo give it the measured lengths of the
// complete frames (kvn_CLibProfileFrame::m_Length).
#pragma once

#include "lib/profile/lib_profile_export.h"

/// One percentile of the frame lengths.
struct kvn_CLibProfileFrameQuantile {
  double m_Q = 0;         ///< the fraction of frames at or below it: 0.5, 0.9, 0.99, 0.999
  /// False when there are too few frames for a 95 % interval that the order
  /// statistics can give (p50: fewer than 6, p90: 36, p99: 368, p99.9:
  /// 3688): then the three values are 0 and no figure should be shown.
  bool m_Known = false;
  double m_Value = 0;     ///< the nearest-rank percentile, seconds: the ceil(q n)-th shortest frame
  double m_Low = 0;       ///< lower end of its 95 % interval, seconds
  double m_High = 0;      ///< upper end, seconds
};

/// What kvn_LibProfileCalcFrameTimes finds.
struct kvn_CLibProfileFrameTimes {
  static constexpr int kQuantileCnt = 4;
  /// The fewest frames for which each percentile has its interval (m_Known),
  /// in the order of m_Quantiles: what a "too few frames" note can say is needed.
  static constexpr int kFewestFrameCnt[kQuantileCnt] = {6, 36, 368, 3688};
  int m_FrameCnt = 0;       ///< lengths given
  double m_Mean = 0;        ///< seconds; 0 without frames
  double m_Variance = 0;    ///< sample variance (n - 1), seconds squared; 0 for fewer than two frames
  double m_Longest = 0;     ///< seconds; 0 without frames
  kvn_CLibProfileFrameQuantile m_Quantiles[kQuantileCnt];  ///< p50, p90, p99, p99.9 in this order
};

/// Fills Out from Cnt frame lengths in seconds (any order; Lengths is sorted
/// in place, ascending). Non-finite or negative lengths are a caller's bug
/// (debug assertion). The interval of percentile q is [x(l), x(u)], the
/// l-th and u-th shortest frames, with l the largest and u the smallest rank
/// for which fewer than 2.5 % of the binomial(n, q) mass lies below l and
/// at or above u: it covers the true percentile with at least 95 %
/// probability for frames drawn independently from any distribution.
/// O(n log n) for the sort, O(n) per percentile.
KVN_LIB_PROFILE_API void kvn_LibProfileCalcFrameTimes(double *Lengths, int Cnt, kvn_CLibProfileFrameTimes &Out);
