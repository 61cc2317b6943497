// korvane_profile_compare's model: run statistics files
// (kvn_LibProfileWriteRunStats) read and checked, the comparison of base
// runs against candidate runs per thread and activity with a 95 % interval
// and a family-wise correction, and the program's command line. Kept apart
// from the program's main so that the tests call it directly.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace kvn_ToolCompare {

/// One activity of one run file: its milliseconds per frame, self and total.
struct kvn_CToolCompareActivity {
  int m_Thread = 0;       ///< index into the run's threads
  std::string m_Name;
  int m_FrameCnt = 0;     ///< frames with a sample of it
  double m_Mean[2] = {};  ///< self, total: mean milliseconds per frame
  double m_Var[2] = {};   ///< self, total: variance over the frames, ms squared
};

/// One run file as read.
struct kvn_CToolCompareRun {
  std::string m_File;
  std::string m_Info;
  double m_IntervalMs = 0;
  std::vector<std::string> m_Threads;
  int m_FrameCnt = 0;
  double m_FrameMean = 0;  ///< mean frame length, ms
  double m_FrameVar = 0;   ///< its variance over the frames, ms squared
  double m_FrameP99 = 0;   ///< the 0.99 quantile of the frame lengths, ms (0 when the file has none)
  std::vector<kvn_CToolCompareActivity> m_Activities;
};

/// Reads a run file's text into Out (Out.m_File is left alone). False with
/// the reason in Error (one line, without the file's name) when it is not
/// JSON, not a run file, of another format version, holds no frame, or a
/// member is missing or out of range.
bool kvn_ToolCompareReadRun(std::string_view Text, kvn_CToolCompareRun &Out, std::string &Error);
/// Reads file Path (at most 64 MiB) with kvn_ToolCompareReadRun; Error as
/// there, or why the file cannot be read.
bool kvn_ToolCompareLoadRun(const std::string &Path, kvn_CToolCompareRun &Out, std::string &Error);

/// Two-sided p-value of Student's t statistic T with Df degrees of freedom
/// (Df >= 1; below it, 1).
double kvn_ToolCompareTwoSidedP(double T, double Df);
/// The 0.975 quantile of Student's t with Df degrees of freedom (Df >= 1).
double kvn_ToolCompareT975(double Df);
/// Holm-Bonferroni adjusted p-values of P, in P's order: with the p-values
/// sorted, the I-th smallest (from 0) times (m - I), made monotone and at
/// most 1. O(m log m).
std::vector<double> kvn_ToolCompareHolm(const std::vector<double> &P);

/// What the comparison is asked.
struct kvn_CToolCompareOptions {
  double m_MinMs = 0.1;        ///< smallest difference flagged, ms per frame
  bool m_MinMsGiven = false;   ///< m_MinMs came from the command line
  double m_MinPercent = -1;    ///< when >= 0: smallest difference as a percentage of the base frame
  double m_Alpha = 0.05;       ///< family-wise error rate
  int m_Top = 20;              ///< rows shown beside the flagged ones
};

/// How the intervals are made.
enum class kvn_EToolCompareMode {
  kRuns,       ///< two or more runs a side: the runs' means are the units
  kFrames,     ///< one run a side: the frames are the units
  kOneAgainst  ///< one run on one side: it gets the other side's run-to-run spread
};

/// One tested difference, candidate minus base, in milliseconds per frame.
struct kvn_CToolCompareRow {
  int m_Thread = -1;        ///< -1 for the frame length
  std::string m_Name;       ///< the activity; empty for the frame length
  int m_Kind = 0;           ///< 0 self, 1 total, 2 self and total alike in every run (a leaf; the frame length)
  int m_Side = 0;           ///< 0 in both sides' runs, 1 in the base runs only, 2 in the candidate runs only
  double m_Base = 0, m_Cand = 0, m_Diff = 0;  ///< means over each side's runs, and their difference
  double m_Lo = 0, m_Hi = 0;                  ///< its 95 % interval
  double m_Df = 0;                            ///< the interval's degrees of freedom
  double m_P = 1, m_PHolm = 1;                ///< two-sided p-value, and after the correction
  bool m_Flagged = false;   ///< significant after the correction and at least the threshold
};

/// The comparison's outcome.
struct kvn_CToolCompareResult {
  kvn_EToolCompareMode m_Mode = kvn_EToolCompareMode::kRuns;
  double m_Threshold = 0;   ///< the smallest difference flagged, ms per frame
  double m_BaseFrameMs = 0; ///< the base runs' mean frame length
  std::vector<kvn_CToolCompareRow> m_Rows;  ///< ranked by the size of the difference, largest first; ties: self, total, frame
  int m_SlowerCnt = 0;      ///< flagged rows that are slower
  int m_FasterCnt = 0;      ///< flagged rows that are faster
};

/// Compares Base against Cand (each at least one run, all of the same
/// threads and interval, unchecked) into Result. O(runs x keys + keys log keys).
void kvn_ToolCompareRuns(const std::vector<kvn_CToolCompareRun> &Base, const std::vector<kvn_CToolCompareRun> &Cand,
                         const kvn_CToolCompareOptions &Opt, kvn_CToolCompareResult &Result);

/// The program: korvane_profile_compare [options] BASE... -- CANDIDATE...
/// Writes the comparison to Out, errors to Err as one line; returns the
/// exit code: 0 no slower difference beyond the threshold, 1 slower beyond
/// it, 2 bad input or usage.
int kvn_ToolCompareMain(int Argc, const char *const *Argv, std::FILE *Out, std::FILE *Err);

}  // namespace kvn_ToolCompare
