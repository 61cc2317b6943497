// Student's t distribution for the confidence intervals and tests of the
// slow-frame analysis and of the comparison of runs: ln Gamma, the
// regularized incomplete beta function, the two-sided p-value of a t
// statistic and the 0.975 quantile. Header-only and free of the library's
// other parts, so that korvane_profile_compare, which links no library,
// computes exactly what the analysis does. Internal: nothing is exported.
#pragma once

#include <algorithm>
#include <cmath>

namespace kvn_LibProfileStudent {

// ln Gamma(X) for X > 0 (unchecked): shifted up to X >= 15 by the
// recurrence, then Stirling's series to the term in X^-9, good to about
// 1e-14 absolute for the arguments used here. Written here because
// std::lgamma may set the global signgam, a data race between threads.
inline double LnGamma(double X) {
  double Shift = 0;
  for (; X < 15; X += 1) Shift -= std::log(X);
  const double R = 1 / X, R2 = R * R;
  const double Series = R * (1.0 / 12 - R2 * (1.0 / 360 - R2 * (1.0 / 1260 - R2 * (1.0 / 1680 - R2 / 1188))));
  return Shift + (X - 0.5) * std::log(X) - X + 0.91893853320467274178 + Series;
}

// The continued fraction of the regularized incomplete beta function
// I_X(A, B), modified Lentz's method; converges fast for X < (A+1)/(A+B+2).
inline double BetaFraction(double A, double B, double X) {
  constexpr double kTiny = 1e-300, kEps = 1e-16;
  double C = 1, D = 1 - (A + B) * X / (A + 1);
  if (std::fabs(D) < kTiny) D = kTiny;
  D = 1 / D;
  double H = D;
  for (int M = 1; M <= 500; ++M) {
    const int M2 = 2 * M;
    double Aa = M * (B - M) * X / ((A + M2 - 1) * (A + M2));
    D = 1 + Aa * D;
    if (std::fabs(D) < kTiny) D = kTiny;
    C = 1 + Aa / C;
    if (std::fabs(C) < kTiny) C = kTiny;
    D = 1 / D;
    H *= D * C;
    Aa = -(A + M) * (A + B + M) * X / ((A + M2) * (A + M2 + 1));
    D = 1 + Aa * D;
    if (std::fabs(D) < kTiny) D = kTiny;
    C = 1 + Aa / C;
    if (std::fabs(C) < kTiny) C = kTiny;
    D = 1 / D;
    const double Del = D * C;
    H *= Del;
    if (std::fabs(Del - 1) < kEps) break;
  }
  return H;
}

// ln B(A, B).
inline double LnBeta(double A, double B) { return LnGamma(A) + LnGamma(B) - LnGamma(A + B); }

// I_X(A, B) for 0 <= X <= 1, given ln B(A, B).
inline double IncompleteBeta(double A, double B, double X, double LnBetaAB) {
  if (X <= 0) return 0;
  if (X >= 1) return 1;
  const double Front = std::exp(A * std::log(X) + B * std::log1p(-X) - LnBetaAB);
  if (X < (A + 1) / (A + B + 2)) return Front * BetaFraction(A, B, X) / A;
  return 1 - Front * BetaFraction(B, A, 1 - X) / B;
}

// P(|t| >= |T|) for Student's t with Df degrees of freedom (below 1: 1);
// 1 for a NaN statistic, 0 for an infinite one.
inline double TwoSidedP(double T, double Df) {
  if (!(Df >= 1)) Df = 1;
  if (std::isnan(T)) return 1;
  if (std::isinf(T)) return 0;
  const double P = IncompleteBeta(Df / 2, 0.5, Df / (Df + T * T), LnBeta(Df / 2, 0.5));
  return std::clamp(P, 0.0, 1.0);
}

// The 0.975 quantile of Student's t with Df degrees of freedom (below 1: 1),
// to about 1e-13 relative.
inline double T975(double Df) {
  constexpr double kZ = 1.959963984540054;  // the normal distribution's 0.975 quantile
  constexpr double kTail = 0.025;
  if (!(Df >= 1)) Df = 1;
  // The Cornish-Fisher expansion in 1 / Df (Abramowitz and Stegun 26.7.5):
  // within 4 % of the quantile at Df = 1, and from Df = 1000 on closer than
  // any correction could make it.
  const double Z2 = kZ * kZ, V = 1 / Df;
  const double G1 = (Z2 + 1) * kZ / 4;
  const double G2 = ((5 * Z2 + 16) * Z2 + 3) * kZ / 96;
  const double G3 = (((3 * Z2 + 19) * Z2 + 17) * Z2 - 15) * kZ / 384;
  const double G4 = ((((79 * Z2 + 776) * Z2 + 1482) * Z2 - 1920) * Z2 - 945) * kZ / 92160;
  double T = kZ + V * (G1 + V * (G2 + V * (G3 + V * G4)));
  if (Df >= 1000) return T;
  // Then Newton's method on the upper tail Q(T) = I_{Df/(Df+T^2)}(Df/2, 1/2) / 2.
  // Q is convex and falling for T > 0, so from below every step stays below
  // the root and comes closer; a start above it lands below after one step.
  const double A = Df / 2;
  const double LnBetaA = LnBeta(A, 0.5);
  for (int I = 0; I < 60; ++I) {
    const double Q = 0.5 * IncompleteBeta(A, 0.5, Df / (Df + T * T), LnBetaA);
    const double Pdf = std::exp(-(Df + 1) / 2 * std::log1p(T * T / Df) - 0.5 * std::log(Df) - LnBetaA);
    double Next = T + (Q - kTail) / Pdf;
    if (!(Next > 0)) Next = T / 2;
    const bool Done = std::fabs(Next - T) <= 1e-13 * T;
    T = Next;
    if (Done) break;
  }
  return T;
}

}  // namespace kvn_LibProfileStudent
