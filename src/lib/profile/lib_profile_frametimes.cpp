// Frame-time statistics: the sort, the moments and the order-statistic
// intervals of the percentiles.
#include "lib/profile/lib_profile_frametimes.h"

#include <algorithm>
#include <cassert>
#include <cmath>

namespace {

constexpr double kQuantiles[kvn_CLibProfileFrameTimes::kQuantileCnt] = {0.5, 0.9, 0.99, 0.999};
/// Mass left outside the interval on each side.
constexpr double kTail = 0.025;

// The percentile Q of the N sorted lengths X with its interval. The
// binomial(N, Q) mass is summed in the log domain from its mode outward,
// so that neither N = 1e6 nor Q = 0.999 underflows where it matters.
kvn_CLibProfileFrameQuantile QuantileOf(const double *X, int N, double Q) {
  kvn_CLibProfileFrameQuantile R;
  R.m_Q = Q;
  if (N <= 0) return R;
  // P(B <= K) for B ~ binomial(N, Q), K = 0 .. N - 1, accumulated once.
  const double LogQ = std::log(Q), LogP = std::log1p(-Q);
  const double LogNFact = std::lgamma(double(N) + 1);
  auto Pmf = [&](int K) {
    return std::exp(LogNFact - std::lgamma(double(K) + 1) - std::lgamma(double(N - K) + 1) + K * LogQ +
                    (N - K) * LogP);
  };
  // Loop invariant: Cdf is P(B <= K - 1) at the top of each round. L is the
  // largest rank with P(B <= L - 1) <= kTail (0: none), U the smallest with
  // P(B <= U - 1) >= 1 - kTail (N + 1: none).
  double Cdf = 0;
  int L = 0, U = N + 1;
  for (int K = 1; K <= N; ++K) {
    Cdf += Pmf(K - 1);
    if (Cdf <= kTail) L = K;
    if (Cdf >= 1 - kTail) {
      U = K;
      break;
    }
  }
  if (L < 1 || U > N) return R;
  const int Rank = std::clamp(static_cast<int>(std::ceil(Q * N - 1e-9)), 1, N);
  R.m_Known = true;
  R.m_Value = X[Rank - 1];
  R.m_Low = X[L - 1];
  R.m_High = X[U - 1];
  return R;
}

}  // namespace

void kvn_LibProfileCalcFrameTimes(double *Lengths, int Cnt, kvn_CLibProfileFrameTimes &Out) {
  Out = kvn_CLibProfileFrameTimes();
  if (Cnt <= 0) {
    for (int I = 0; I < kvn_CLibProfileFrameTimes::kQuantileCnt; ++I) Out.m_Quantiles[I].m_Q = kQuantiles[I];
    return;
  }
  std::sort(Lengths, Lengths + Cnt);
  assert(std::isfinite(Lengths[Cnt - 1]) && Lengths[0] >= 0 && "kvn_LibProfileCalcFrameTimes: bad length");
  Out.m_FrameCnt = Cnt;
  // Welford's update: no cancellation however long the run.
  double Mean = 0, M2 = 0;
  for (int I = 0; I < Cnt; ++I) {
    const double D = Lengths[I] - Mean;
    Mean += D / (I + 1);
    M2 += D * (Lengths[I] - Mean);
  }
  Out.m_Mean = Mean;
  Out.m_Variance = Cnt > 1 ? M2 / (Cnt - 1) : 0;
  Out.m_Longest = Lengths[Cnt - 1];
  for (int I = 0; I < kvn_CLibProfileFrameTimes::kQuantileCnt; ++I)
    Out.m_Quantiles[I] = QuantileOf(Lengths, Cnt, kQuantiles[I]);
}
