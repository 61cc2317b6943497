// Frame-time statistics: moments, nearest-rank percentiles and their
// order-statistic intervals against a sorted list and a plain binomial sum,
// and the counts of frames below which an interval cannot be had.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "lib/profile/lib_profile_frametimes.h"

namespace {

// Cdf[K] = P(B <= K) for B ~ binomial(N, Q), K = 0 .. N, each term from
// lgammal in long double.
std::vector<long double> BinomCdf(int N, double Q) {
  std::vector<long double> Cdf(N + 1);
  long double Sum = 0;
  for (int J = 0; J <= N; ++J) {
    Sum += std::exp(std::lgamma((long double)N + 1) - std::lgamma((long double)J + 1) -
                    std::lgamma((long double)(N - J) + 1) + J * std::log((long double)Q) +
                    (N - J) * std::log1p(-(long double)Q));
    Cdf[J] = Sum;
  }
  return Cdf;
}

TEST(LibProfileFrameTimes, MomentsAndPercentilesAgainstASortedList) {
  std::mt19937 Rng(7);  // fixed seed
  std::exponential_distribution<double> Dist(60.0);
  for (int N : {1, 2, 5, 6, 37, 100, 367, 368, 1000, 5000}) {
    SCOPED_TRACE("frames " + std::to_string(N));
    std::vector<double> X(N);
    for (double &V : X) V = 0.010 + Dist(Rng);
    std::vector<double> Sorted = X;
    std::sort(Sorted.begin(), Sorted.end());
    double Mean = 0;
    for (double V : X) Mean += V / N;
    double Var = 0;
    for (double V : X) Var += (V - Mean) * (V - Mean) / std::max(N - 1, 1);
    kvn_CLibProfileFrameTimes T;
    kvn_LibProfileCalcFrameTimes(X.data(), N, T);
    EXPECT_EQ(X, Sorted);
    EXPECT_EQ(T.m_FrameCnt, N);
    EXPECT_NEAR(T.m_Mean, Mean, 1e-12);
    EXPECT_NEAR(T.m_Variance, N > 1 ? Var : 0.0, 1e-12);
    EXPECT_EQ(T.m_Longest, Sorted.back());
    const double Qs[] = {0.5, 0.9, 0.99, 0.999};
    for (int I = 0; I < kvn_CLibProfileFrameTimes::kQuantileCnt; ++I) {
      const kvn_CLibProfileFrameQuantile &P = T.m_Quantiles[I];
      const double Q = Qs[I];
      SCOPED_TRACE("q " + std::to_string(Q));
      EXPECT_EQ(P.m_Q, Q);
      // The interval from its definition: the largest L and smallest U with
      // at most 2.5 % of the mass below L and at or above U.
      const std::vector<long double> Cdf = BinomCdf(N, Q);
      int L = 0, U = N + 1;
      for (int K = 1; K <= N; ++K) {
        if (Cdf[K - 1] <= 0.025L) L = K;
        if (Cdf[K - 1] >= 0.975L && U > N) U = K;
      }
      ASSERT_EQ(P.m_Known, L >= 1 && U <= N);
      if (!P.m_Known) {
        EXPECT_EQ(P.m_Value, 0.0);
        continue;
      }
      EXPECT_EQ(P.m_Value, Sorted[static_cast<size_t>(std::ceil(Q * N)) - 1]);
      EXPECT_EQ(P.m_Low, Sorted[L - 1]);
      EXPECT_EQ(P.m_High, Sorted[U - 1]);
      EXPECT_LE(P.m_Low, P.m_Value);
      EXPECT_GE(P.m_High, P.m_Value);
      EXPECT_GE(Cdf[U - 1] - (L >= 2 ? Cdf[L - 2] : 0.0L), 0.95L);
    }
  }
}

TEST(LibProfileFrameTimes, TooFewFramesForAnIntervalAreSaid) {
  // The fewest frames for which each percentile's interval exists: below
  // them the highest frame is still more than 2.5 % likely below it.
  struct Case {
    int Index;
    int Fewest;
  } Cases[] = {{0, 6}, {1, 36}, {2, 368}, {3, 3688}};
  for (const Case &C : Cases) {
    EXPECT_EQ(kvn_CLibProfileFrameTimes::kFewestFrameCnt[C.Index], C.Fewest);
    for (int N : {C.Fewest - 1, C.Fewest}) {
      std::vector<double> X(N, 0.016);
      kvn_CLibProfileFrameTimes T;
      kvn_LibProfileCalcFrameTimes(X.data(), N, T);
      EXPECT_EQ(T.m_Quantiles[C.Index].m_Known, N == C.Fewest) << "quantile " << C.Index << ", frames " << N;
    }
  }
  kvn_CLibProfileFrameTimes Empty;
  kvn_LibProfileCalcFrameTimes(nullptr, 0, Empty);
  EXPECT_EQ(Empty.m_FrameCnt, 0);
  EXPECT_EQ(Empty.m_Mean, 0.0);
  EXPECT_FALSE(Empty.m_Quantiles[0].m_Known);
  EXPECT_EQ(Empty.m_Quantiles[3].m_Q, 0.999);
}

}  // namespace
