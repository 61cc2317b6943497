// A plain model of the report, on std::map and std::string, for checking
// the collector's report against: from frames of stacks to the frame
// statistics and the entries in report order. Also a parser for the report
// messages and a consistency check that every report must pass. Free of
// GoogleTest, so that the fuzz target uses the same checks: problems come
// back as text.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <sstream>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "profile_test_support.h"

namespace kvn_test {

struct ModelEntry {
  std::string Name1, Name2;
  int All = 0, Best = 0, Worst = 0;
  bool operator==(const ModelEntry &O) const {
    return std::tie(Name1, Name2, All, Best, Worst) == std::tie(O.Name1, O.Name2, O.All, O.Best, O.Worst);
  }
};
inline std::ostream &operator<<(std::ostream &Os, const ModelEntry &E) {
  return Os << "('" << E.Name1 << "', '" << E.Name2 << "') " << E.Best << "/" << E.Worst << "/" << E.All;
}

struct ModelReport {
  int TotSampleCnt = 0, BestSampleCnt = 0, WorstSampleCnt = 0;
  int TotFrameCnt = 0, BestFrameCnt = 0, WorstFrameCnt = 0;
  std::vector<ModelEntry> Entries;
};

// The place of an entry in report order, its group opening with GroupCnt
// samples: groups in descending count of their opening entry, ties by first
// name; inside a group descending count, ties by second name.
inline std::tuple<int, const std::string &, int, const std::string &> OrderKey(int GroupCnt, const ModelEntry &E) {
  return {-GroupCnt, E.Name1, -E.All, E.Name2};
}

// Frames of samples as the buffer holds them: each sample a stack, outermost
// name first, null names left out already or not. A frame without samples
// is not written by the collector, so it is skipped here.
inline ModelReport ModelOf(const std::vector<Frame> &Frames) {
  ModelReport R;
  int Smallest = 0x7fffffff, Largest = 0;
  for (const Frame &F : Frames) {
    if (F.empty()) continue;
    Smallest = std::min<int>(Smallest, F.size());
    Largest = std::max<int>(Largest, F.size());
  }
  std::map<std::pair<std::string, std::string>, ModelEntry> Map;
  auto Count = [&](const std::string &A, const std::string &B, bool Best, bool Worst) {
    ModelEntry &E = Map[{A, B}];
    if (E.All++ == 0) {
      E.Name1 = A;
      E.Name2 = B;
    }
    E.Best += Best;
    E.Worst += Worst;
  };
  for (const Frame &F : Frames) {
    if (F.empty()) continue;
    const int N = F.size();
    const bool Best = N == Smallest, Worst = N == Largest;
    R.TotSampleCnt += N;
    ++R.TotFrameCnt;
    if (Best) R.BestSampleCnt += N, ++R.BestFrameCnt;
    if (Worst) R.WorstSampleCnt += N, ++R.WorstFrameCnt;
    for (const Stack &S : F) {
      std::vector<std::string> Distinct;  // outermost first
      for (const char *Name : S) {
        if (Name == nullptr || *Name == '\0') continue;
        if (std::find(Distinct.begin(), Distinct.end(), Name) == Distinct.end()) Distinct.push_back(Name);
      }
      Count("", "", Best, Worst);
      for (size_t U = 0; U < Distinct.size(); ++U) {
        Count(Distinct[U], "", Best, Worst);
        Count("", Distinct[U], Best, Worst);
        for (size_t V = U + 1; V < Distinct.size(); ++V) Count(Distinct[U], Distinct[V], Best, Worst);
      }
    }
  }
  // The map holds a group's entries together, its opening entry (second
  // name '') first.
  std::vector<std::pair<int, const ModelEntry *>> Keyed;  // (count of the group's opening entry, entry)
  for (const auto &[Key, E] : Map) {
    const bool Opens = Keyed.empty() || Keyed.back().second->Name1 != E.Name1;
    Keyed.push_back({Opens ? E.All : Keyed.back().first, &E});
  }
  std::sort(Keyed.begin(), Keyed.end(), [](const auto &A, const auto &B) {
    return OrderKey(A.first, *A.second) < OrderKey(B.first, *B.second);
  });
  for (const auto &K : Keyed) R.Entries.push_back(*K.second);
  return R;
}

inline std::string Trim(const std::string &S) {
  const size_t B = S.find_first_not_of(' ');
  return B == std::string::npos ? "" : S.substr(B, S.find_last_not_of(' ') - B + 1);
}
inline int IntOf(const std::string &S) { return std::atoi(Trim(S).c_str()); }
inline double NumOf(const std::string &S) { return std::strtod(Trim(S).c_str(), nullptr); }

// One report as the messages carried it.
struct ParsedReport {
  bool Ok = false;  ///< every message had its code, text and value count
  int Positions = 0;
  int BestFrameCnt = 0, TotFrameCnt = 0, WorstFrameCnt = 0;
  double AvgBest = 0, Avg = 0, AvgWorst = 0, AvgTimeMs = 0, AvgActivityCnt = 0;
  std::vector<ModelEntry> Entries;
  std::vector<std::vector<double>> Shares;  ///< per entry: best %, worst %, all %, ms
  bool RateMsg = false;  ///< the report ended with the sampler's rate message
  double AskedRate = 0, AchievedRate = 0;  ///< its values, samples per second
  bool LateMsg = false;  ///< the report ended with the message on late samples
  double LatePercent = 0, LateMs = 0;  ///< its values: share of late samples, how late
  std::string LateMsText;  ///< how late, as the message wrote it: the library's threshold, exactly
  std::vector<RecordedMsg> StateMsgs;  ///< the state notes that ended the report, one per thread at most
  std::vector<RecordedMsg> Msgs;  ///< every message but the state notes
  std::vector<std::string> Problems;  ///< what the parser and the checks found wrong
};

// Parses the messages of one report, checking the codes, texts, value counts
// and indexes on the way.
inline ParsedReport ParseReport(std::vector<RecordedMsg> Msgs) {
  ParsedReport P;
  // The state notes come last, after the rate and late messages; Msgs
  // keeps the others.
  size_t StateFrom = Msgs.size();
  while (StateFrom > 0 && Msgs[StateFrom - 1].Code == "app/player/player.profile_state") --StateFrom;
  P.StateMsgs.assign(Msgs.begin() + static_cast<std::ptrdiff_t>(StateFrom), Msgs.end());
  Msgs.resize(StateFrom);
  P.Msgs = Msgs;
  for (const RecordedMsg &M : P.StateMsgs)
    if (M.Values.size() != 5 || M.Level != 1 || M.Text.rfind("Profile: Thread [1]: [2]% of its [4] samples", 0) != 0)
      P.Problems.push_back("bad state message: " + M.Formatted);
  auto Fail = [&](const std::string &What) { P.Problems.push_back(What); };
  if (!P.Problems.empty()) return P;
  if (Msgs.size() < 2) {
    Fail("fewer than two messages");
    return P;
  }
  const RecordedMsg &Eval = Msgs[0], &Tot = Msgs[1];
  if (Eval.Code != "app/player/player.profile_evaluating" || Eval.Text != "Profile: [1] samples. Evaluating..." ||
      Eval.Values.size() != 2 || Eval.Level != 1)
    Fail("bad evaluation message: " + Eval.Formatted);
  if (Tot.Code != "app/player/player.profile_tot" ||
      Tot.Text != "Profile: FrmCnt: [1] [2] [3] Avg: [4] [5] [6] AvgTime: [7]ms AvgActivityCnt: [8]" ||
      Tot.Values.size() != 9 || Tot.Level != 1)
    Fail("bad totals message: " + Tot.Formatted);
  if (!P.Problems.empty()) return P;
  P.Positions = IntOf(Eval.Values[1]);
  P.BestFrameCnt = IntOf(Tot.Values[1]);
  P.TotFrameCnt = IntOf(Tot.Values[2]);
  P.WorstFrameCnt = IntOf(Tot.Values[3]);
  P.AvgBest = NumOf(Tot.Values[4]);
  P.Avg = NumOf(Tot.Values[5]);
  P.AvgWorst = NumOf(Tot.Values[6]);
  P.AvgTimeMs = NumOf(Tot.Values[7]);
  P.AvgActivityCnt = NumOf(Tot.Values[8]);
  for (size_t I = 2; I < Msgs.size(); ++I) {
    const RecordedMsg &M = Msgs[I];
    // A sampler that fell behind adds one message after the entries, one
    // whose samples came late one more after that.
    if (I + 1 == Msgs.size() && M.Code == "app/player/player.profile_late") {
      P.LateMsg = M.Values.size() == 3 && M.Level == 1 &&
                  M.Text == "Profile: [1]% of samples came more than [2]ms late; shares are less accurate.";
      if (!P.LateMsg) {
        Fail("bad late message: " + M.Formatted);
        return P;
      }
      P.LatePercent = NumOf(M.Values[1]);
      P.LateMs = NumOf(M.Values[2]);
      P.LateMsText = Trim(M.Values[2]);
      break;
    }
    const bool OnlyLateAfter =
        I + 1 == Msgs.size() || (I + 2 == Msgs.size() && Msgs[I + 1].Code == "app/player/player.profile_late");
    if (OnlyLateAfter && M.Code == "app/player/player.profile_rate") {
      P.RateMsg = M.Values.size() == 3 && M.Level == 1 &&
                  M.Text == "Profile: Sample rate [2]/s of [1]/s asked. The sampler did not keep up; shares are less accurate.";
      if (!P.RateMsg) {
        Fail("bad rate message: " + M.Formatted);
        return P;
      }
      P.AskedRate = NumOf(M.Values[1]);
      P.AchievedRate = NumOf(M.Values[2]);
      continue;
    }
    if (M.Code != "app/player/player.profile_entry" ||
        M.Text != "Profile: [1] Best: [4] [5]% Worst: [6] [7]% All: [8] [9]% [10]ms '[2]' '[3]'" ||
        M.Values.size() != 11 || M.Level != 1) {
      Fail("bad entry message: " + M.Formatted);
      return P;
    }
    if (IntOf(M.Values[1]) != static_cast<int>(I - 2)) Fail("bad index: " + M.Formatted);
    P.Entries.push_back({M.Values[2], M.Values[3], IntOf(M.Values[8]), IntOf(M.Values[4]), IntOf(M.Values[6])});
    P.Shares.push_back({NumOf(M.Values[5]), NumOf(M.Values[7]), NumOf(M.Values[9]), NumOf(M.Values[10])});
  }
  P.Ok = P.Problems.empty();
  return P;
}

// What every report must satisfy, whatever the workload; returns the
// problems found (none for a sound report).
inline std::vector<std::string> CheckConsistent(const ParsedReport &P) {
  std::vector<std::string> Out = P.Problems;
  auto Fail = [&](const std::string &What) { Out.push_back(What); };
  auto Show = [](const ModelEntry &E) {
    std::ostringstream Os;
    Os << E;
    return Os.str();
  };
  if (!P.Ok) return Out;
  for (const RecordedMsg &M : P.Msgs)
    for (const std::string &V : M.Values)
      if (V.find("nan") != std::string::npos || V.find("inf") != std::string::npos)
        Fail("not finite: " + M.Formatted);
  if (P.BestFrameCnt > P.TotFrameCnt || P.WorstFrameCnt > P.TotFrameCnt) Fail("class larger than all frames");
  if ((P.TotFrameCnt > 0) != (P.BestFrameCnt > 0) || (P.TotFrameCnt > 0) != (P.WorstFrameCnt > 0))
    Fail("frames without best or worst frames");
  for (double V : {P.AvgBest, P.Avg, P.AvgWorst, P.AvgTimeMs, P.AvgActivityCnt})
    if (!(V >= 0.0)) Fail("negative average");
  if (P.Entries.empty()) return Out;
  const ModelEntry &Total = P.Entries[0];
  if (!Total.Name1.empty() || !Total.Name2.empty()) Fail("first entry is not the total entry: " + Show(Total));
  // The totals show averages with 4 decimals: their products give the counts
  // back to within the rounding.
  auto Near = [](double Avg, int Frames, int Cnt) { return std::fabs(Avg * Frames - Cnt) <= 0.5 + 1e-4 * Frames; };
  if (!Near(P.Avg, P.TotFrameCnt, Total.All) || !Near(P.AvgBest, P.BestFrameCnt, Total.Best) ||
      !Near(P.AvgWorst, P.WorstFrameCnt, Total.Worst))
    Fail("total entry does not match the totals: " + Show(Total));
  std::map<std::pair<std::string, std::string>, ModelEntry> ByKey;
  std::map<std::string, int> GroupCnt;
  for (size_t I = 0; I < P.Entries.size(); ++I) {
    const ModelEntry &E = P.Entries[I];
    if (!ByKey.emplace(std::make_pair(E.Name1, E.Name2), E).second) Fail("twice: " + Show(E));
    if (E.Best > E.All || E.Worst > E.All || E.All > Total.All || E.All <= 0) Fail("bad counts: " + Show(E));
    for (double V : P.Shares[I])
      if (!(V >= 0.0)) Fail("negative share: " + Show(E));
  }
  for (auto &[Key, E] : ByKey) {
    if (!GroupCnt.count(Key.first)) GroupCnt[Key.first] = E.All;
    if (E.All > GroupCnt[Key.first]) Fail("more than the group's opening entry: " + Show(E));
    if (Key.first.empty() || !Key.second.empty()) continue;
    auto Twin = ByKey.find({"", Key.first});
    if (Twin == ByKey.end() || !(Twin->second.All == E.All && Twin->second.Best == E.Best &&
                                 Twin->second.Worst == E.Worst))
      Fail("(X, '') and ('', X) differ: " + Show(E));
  }
  for (size_t I = 1; I < P.Entries.size(); ++I) {
    const ModelEntry &A = P.Entries[I - 1], &B = P.Entries[I];
    if (!(OrderKey(GroupCnt[A.Name1], A) < OrderKey(GroupCnt[B.Name1], B)))
      Fail("out of order: " + Show(A) + " before " + Show(B));
  }
  return Out;
}

}  // namespace kvn_test
