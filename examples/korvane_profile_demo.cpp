// The demo engine application: what a new user runs first, and the proof
// that the profile library measures what it claims. The main thread runs a
// frame loop of nested engine activities whose lengths it knows by the wall
// clock, hands jobs to worker threads and the frame's draw list to a render
// thread and waits for both, marks every frame for the collector, and
// prints the report. The render thread and the workers are profiled too
// unless --no-profile-workers leaves them out. Afterwards it prints, for
// every thread and activity, the share of frame time the demo measured with
// its own clock beside the share the thread's report gave, the sampling
// rate achieved against the rate asked for, and what the slow frames spend
// their extra time on.
#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <new>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "demo_workload.h"
#include "lib/profile/lib_profile_collect.h"
#include "lib/profile/lib_profile_frames.h"
#include "lib/profile/lib_profile_frametimes.h"
#include "lib/profile/lib_profile_write.h"
#include "platform/korvane_sys.h"
#include "platform/korvane_util.h"
#include "util/base/util_ptr.h"

namespace {

using namespace kvn_demo;

constexpr const char *kProgram = "korvane_profile_demo";

/// Shortest sampling interval the demo accepts, in milliseconds.
constexpr double kMinIntervalMs = 0.1;

// ---------------------------------------------------------------------------
// Command line

// The files the demo can write, one option each.
enum OutFile { kFolded, kSpeedscope, kFoldedDiff, kSvg, kSlowFrames, kPprof, kStats, kTrace, kOutFileCnt };
constexpr std::array<const char *, kOutFileCnt> kOutFileOptions = {
    "--folded", "--speedscope", "--folded-diff", "--svg", "--slow-frames", "--pprof", "--stats", "--trace"};
/// What each file holds, for the line that says it was written.
constexpr std::array<const char *, kOutFileCnt> kOutFileWhat = {
    "every sampled stack, collapsed", "speedscope profiles of all, best and worst frames",
    "samples per best and per worst frame of each stack", "SVG flame graph colored by slow against typical frames",
    "the slow-frame analysis, JSON", "pprof profile, samples labelled by frame class",
    "run statistics for korvane_profile_compare, JSON",
    "timeline of every thread and the frames, trace event JSON"};
/// The slow-frame table's length.
constexpr int kSlowTopCnt = 5;

struct Options {
  double Seconds = 3.0;     ///< length of the frame loop
  double IntervalMs = 1.0;  ///< sampling interval asked of the collector
  long long Limit = 0;      ///< sample limit in buffer positions; 0: the library's default
  long long Workers = 2;    ///< job workers beside the main thread and the render thread
  bool ProfileWorkers = true;  ///< the render thread and the workers are profiled too (AddThread)
  std::array<std::string, kOutFileCnt> Files;  ///< the file of each file option, or empty
  double RecordSeconds = 0;  ///< --record: seconds of frames in recorder mode with planted spikes; 0: batch
  std::string Hitches;       ///< --hitches: the folder of the write-outs, or empty
  std::array<double, kActivityCnt> SlowerMs{};  ///< --slower: extra busy time of each leaf activity per frame
};

// The activities that --slower takes, those with busy work of their own,
// joined by ", ".
std::string LeafNames() {
  std::string Out;
  for (const ActivityInfo &A : kActivities)
    if (A.LeafMs > 0) Out += (Out.empty() ? "" : ", ") + std::string(A.Name);
  return Out;
}

void PrintUsage() {
  std::printf(
      "Usage: %s [options]\n"
      "Runs a frame loop of nested engine activities on the main thread, which hands\n"
      "jobs to worker threads and each frame's draw list to a render thread, profiles\n"
      "the threads with the sampling collector, prints the report and then an\n"
      "accuracy table per thread: the share of frame time each activity took by the\n"
      "demo's own clock beside the share the thread's report gave, and the sampling\n"
      "rate achieved.\n"
      "\n"
      "Options (a value may follow as the next argument or after '='):\n"
      "  --seconds S       run time of the frame loop, in (0, 3600]; default 3\n"
      "  --interval-ms MS  sampling interval in milliseconds, in [%g, 1000]; default 1;\n"
      "                    above %g (half a frame) some frames get no sample\n"
      "  --limit N         sample limit in buffer positions, in [0, 2147483647];\n"
      "                    0 means the library's default; default 0\n"
      "  --workers N       job worker threads, in [0, 64]; default 2; with 0 the main\n"
      "                    thread runs the jobs itself\n"
      "  --profile-workers profile the render thread and the workers too (AddThread),\n"
      "                    each in a report of its own after the main thread's; the\n"
      "                    default\n"
      "  --no-profile-workers  profile the main thread alone\n"
      "  --folded FILE     also write every sampled stack to FILE as 'stack count'\n"
      "                    lines, the collapsed format that flame graph tools read\n"
      "  --speedscope FILE also write the frames in time order to FILE, for the\n"
      "                    speedscope viewer: all frames, best frames, worst frames\n"
      "  --folded-diff FILE  also write 'stack best worst' lines to FILE: samples per\n"
      "                    best and per worst frame, for a differential flame graph\n"
      "  --svg FILE        also write a flame graph of all frames to FILE, an SVG\n"
      "                    picture for any browser, each box colored by how much more\n"
      "                    of its own time the slow frames spend in it than typical ones\n"
      "  --slow-frames FILE  also write the slow-frame analysis to FILE as JSON: per\n"
      "                    activity, milliseconds per slow and per typical frame with\n"
      "                    the 95 %% interval of the difference\n"
      "  --pprof FILE      also write a profile to FILE in the gzipped format of the\n"
      "                    pprof tool, each sample labelled frame_class best, worst\n"
      "                    or other\n"
      "  --trace FILE      also write a timeline of all threads to FILE in the trace\n"
      "                    event JSON format (Perfetto's UI, speedscope): a frames\n"
      "                    track, a frame-time counter and each thread's stacks\n"
      "  --record S        run S seconds in recorder mode instead, in (0, 36000]: the\n"
      "                    buffer keeps the last frames; Decompress is slow by 3 ms\n"
      "                    only in frames planted at random 3 to 6 s apart, and each\n"
      "                    planted spike and each hitch found is printed, one line each\n"
      "  --hitches DIR     with --record: write each hitch out into the folder DIR\n"
      "  --stats FILE      also write the run's statistics to FILE as JSON, for\n"
      "                    korvane_profile_compare: frame lengths, and each thread's\n"
      "                    activities in milliseconds per frame\n"
      "  --slower NAME=MS  add MS milliseconds of busy time, in [0, 1000], to activity\n"
      "                    NAME in every frame, a planted change for comparing runs;\n"
      "                    NAME is one with busy work of its own: %s;\n"
      "                    may be given for several activities\n"
      "  -h, --help        show this text\n"
      "Each FILE must be a file of its own, by any name or link; '-' is refused, since\n"
      "standard output carries the report.\n",
      kProgram, kMinIntervalMs, NominalFrameMs() / 2, LeafNames().c_str());
}

// A finite number that uses all of Text ("1.5", "2e-1"); no sign other than
// '-', no blanks, no hexadecimal, no infinities or NaNs.
bool ParseDouble(std::string_view Text, double &Out) {
  double V = 0.0;
  const char *End = Text.data() + Text.size();
  const auto [Ptr, Ec] = std::from_chars(Text.data(), End, V);
  if (Text.empty() || Ec != std::errc() || Ptr != End || !std::isfinite(V)) return false;
  Out = V;
  return true;
}

// A decimal integer that uses all of Text.
bool ParseInteger(std::string_view Text, long long &Out) {
  long long V = 0;
  const char *End = Text.data() + Text.size();
  const auto [Ptr, Ec] = std::from_chars(Text.data(), End, V);
  if (Text.empty() || Ec != std::errc() || Ptr != End) return false;
  Out = V;
  return true;
}

enum class ParseResult { kRun, kHelp, kError };

// The file that a file option's path names on disk, compared as a file
// and not as a name: an existing file by its device and inode, whatever
// symbolic links, hard links or "." and ".." lead to it; a file not there
// yet by its directory's device and inode and its name, once the symbolic
// links that name it are followed (a dangling link names the file that
// opening it creates).
struct FileId {
  bool Known = false;   ///< false when not even the directory is there: opening fails then
  bool Exists = false;  ///< the file itself is there
  dev_t Dev = 0;        ///< of the file, or of its directory when it is not there
  ino_t Ino = 0;
  std::string Name;     ///< the name in that directory, for a file not there yet
  bool operator==(const FileId &O) const {
    return Known && O.Known && Exists == O.Exists && Dev == O.Dev && Ino == O.Ino && Name == O.Name;
  }
};

FileId FileIdOf(const std::string &Path) {
  namespace fs = std::filesystem;
  FileId Id;
  struct stat St;
  if (::stat(Path.c_str(), &St) == 0) {
    Id.Known = Id.Exists = true;
    Id.Dev = St.st_dev;
    Id.Ino = St.st_ino;
    return Id;
  }
  // As many links as the kernel follows before it gives up (ELOOP).
  fs::path P = Path;
  std::error_code Ec;
  for (int Hop = 0; Hop < 40 && fs::is_symlink(fs::symlink_status(P, Ec)); ++Hop) {
    const fs::path Target = fs::read_symlink(P, Ec);
    if (Ec) break;
    P = Target.is_absolute() ? Target : P.parent_path() / Target;
  }
  const fs::path Dir = P.has_parent_path() ? P.parent_path() : fs::path(".");
  if (::stat(Dir.c_str(), &St) != 0) return Id;
  Id.Known = true;
  Id.Dev = St.st_dev;
  Id.Ino = St.st_ino;
  Id.Name = P.filename().string();
  return Id;
}

// The one-line refusal of two file options that name one file.
void PrintSameFile(int First, int Second, const Options &Opt) {
  std::fprintf(stderr, "%s: %s '%s' and %s '%s' are the same file: give each option a file of its own\n", kProgram,
               kOutFileOptions[First], Opt.Files[First].c_str(), kOutFileOptions[Second], Opt.Files[Second].c_str());
}

// Reads the options into Opt. On an error, prints the one-line reason to
// stderr.
ParseResult ParseOptions(int Argc, char **Argv, Options &Opt) {
  auto Fail = [](const char *Why, std::string_view What, const char *Range) {
    std::fprintf(stderr, "%s: %s '%.*s'%s (see --help)\n", kProgram, Why,
                 static_cast<int>(What.size()), What.data(), Range);
    return ParseResult::kError;
  };
  for (int I = 1; I < Argc; ++I) {
    const std::string_view Arg = Argv[I];
    if (Arg == "--help" || Arg == "-h") return ParseResult::kHelp;
    if (Arg.substr(0, 2) != "--") return Fail("unexpected argument", Arg, "");
    std::string_view Name = Arg;
    std::string_view Value;
    bool HasValue = false;
    if (const size_t Eq = Arg.find('='); Eq != std::string_view::npos) {
      Name = Arg.substr(0, Eq);
      Value = Arg.substr(Eq + 1);
      HasValue = true;
    }
    if (Name == "--profile-workers" || Name == "--no-profile-workers") {
      if (HasValue) return Fail("option takes no value:", Arg, "");
      Opt.ProfileWorkers = Name == "--profile-workers";
      continue;
    }
    if (Name == "--slower") {
      if (!HasValue) {
        if (I + 1 >= Argc) return Fail("missing value for", Name, "");
        Value = Argv[++I];
      }
      // NAME=MS: the last '=' splits, so that a name cannot hold one.
      const size_t Eq = Value.rfind('=');
      const std::string_view Activity = Eq == std::string_view::npos ? Value : Value.substr(0, Eq);
      const auto Known = std::find_if(kActivities.begin(), kActivities.end(), [&](const ActivityInfo &A) {
        return A.LeafMs > 0 && Activity == A.Name;
      });
      double Ms = 0.0;
      if (Eq == std::string_view::npos || !ParseDouble(Value.substr(Eq + 1), Ms) || !(Ms >= 0.0) || Ms > 1000.0)
        return Fail("--slower:", Value, " is not NAME=MS with MS a number in [0, 1000]");
      if (Known == kActivities.end())
        return Fail("--slower:", Activity, (" is not an activity with busy work of its own: " + LeafNames()).c_str());
      Opt.SlowerMs[Known - kActivities.begin()] += Ms;
      continue;
    }
    const bool IsSeconds = Name == "--seconds", IsInterval = Name == "--interval-ms";
    const bool IsLimit = Name == "--limit", IsWorkers = Name == "--workers";
    const bool IsRecord = Name == "--record", IsHitches = Name == "--hitches";
    const auto FileOption = std::find(kOutFileOptions.begin(), kOutFileOptions.end(), Name);
    const bool IsFile = FileOption != kOutFileOptions.end();
    if (!IsSeconds && !IsInterval && !IsLimit && !IsWorkers && !IsFile && !IsRecord && !IsHitches)
      return Fail("unknown option", Name, "");
    if (!HasValue) {
      if (I + 1 >= Argc) return Fail("missing value for", Name, "");
      Value = Argv[++I];
    }
    if (IsHitches) {
      if (Value.empty()) return Fail("--hitches:", Value, " is not a folder name");
      Opt.Hitches = Value;
    } else if (IsRecord) {
      double V = 0.0;
      if (!ParseDouble(Value, V) || !(V > 0.0) || V > 36000.0)
        return Fail("--record:", Value, " is not a number in (0, 36000]");
      Opt.RecordSeconds = V;
    } else if (IsFile) {
      if (Value.empty()) return Fail((std::string(*FileOption) + ":").c_str(), Value, " is not a file name");
      if (Value == "-")
        return Fail((std::string(*FileOption) + ":").c_str(), Value,
                    " would be standard output, which carries the report: give a file name");
      Opt.Files[FileOption - kOutFileOptions.begin()] = Value;
    } else if (IsSeconds || IsInterval) {
      double V = 0.0;
      char Range[96];
      std::snprintf(Range, sizeof Range, " is not a number in [%g, 1000]", kMinIntervalMs);
      if (!ParseDouble(Value, V) || !(V > 0.0) || V > (IsSeconds ? 3600.0 : 1000.0))
        return Fail(IsSeconds ? "--seconds:" : "--interval-ms:", Value,
                    IsSeconds ? " is not a number in (0, 3600]" : Range);
      // Below this the sampler falls behind the interval asked (measured
      // on two cores with the default workers: 98 % of the rate at 0.1 ms,
      // 70 % at 0.02 ms), and the rate the demo prints says little.
      if (IsInterval && V < kMinIntervalMs) {
        std::snprintf(Range, sizeof Range, " is below %g, the shortest interval the sampler keeps: give [%g, 1000]",
                      kMinIntervalMs, kMinIntervalMs);
        return Fail("--interval-ms:", Value, Range);
      }
      (IsSeconds ? Opt.Seconds : Opt.IntervalMs) = V;
    } else {
      long long V = 0;
      if (!ParseInteger(Value, V) || V < 0 || V > (IsLimit ? 2147483647LL : 64LL))
        return Fail(IsLimit ? "--limit:" : "--workers:", Value,
                    IsLimit ? " is not a whole number in [0, 2147483647]"
                            : " is not a whole number in [0, 64]");
      (IsLimit ? Opt.Limit : Opt.Workers) = V;
    }
  }
  if (!Opt.Hitches.empty() && Opt.RecordSeconds == 0) {
    std::fprintf(stderr, "%s: --hitches needs --record (see --help)\n", kProgram);
    return ParseResult::kError;
  }
  // Two options that write one file would mangle it, and each say it wrote
  // it: refused before the run, before any file is opened.
  std::array<FileId, kOutFileCnt> Ids;
  for (int I = 0; I < kOutFileCnt; ++I) {
    if (Opt.Files[I].empty()) continue;
    Ids[I] = FileIdOf(Opt.Files[I]);
    for (int J = 0; J < I; ++J) {
      if (Opt.Files[J].empty() || !(Ids[I] == Ids[J])) continue;
      PrintSameFile(J, I, Opt);
      return ParseResult::kError;
    }
  }
  return ParseResult::kRun;
}

// ---------------------------------------------------------------------------
// Messages

constexpr const char *kCodeFull = "app/player/player.profile_full";
constexpr const char *kCodeTot = "app/player/player.profile_tot";
constexpr const char *kCodeEntry = "app/player/player.profile_entry";
constexpr const char *kCodeStack = "app/player/player.profile_stack";
constexpr const char *kCodeThread = "app/player/player.profile_thread";

bool HasCode(const kvn_CUtilMsg &Msg, const char *Code) {
  return std::strcmp(Msg.m_Code.GetChars(), Code) == 0;
}

// Prints every message as one line, its code and then its text, and keeps a
// copy for the accuracy table. The collector sends from CatchFrame and
// Report on the main thread, and in recorder mode the hitch messages from
// its own thread: the lock keeps lines and copies whole.
class DemoHandler : public kvn_CUtilMsgHandler {
 public:
  DemoHandler() { m_Msgs.reserve(256); }
  void Report(int, const kvn_CUtilMsg &Msg) override {
    const kvn_CUtilStr Text = Msg.FormatText();
    std::lock_guard<std::mutex> Lock(m_Mutex);
    std::printf("%s %s\n", Msg.m_Code.GetChars(), Text.GetChars());
    std::fflush(stdout);
    if (HasCode(Msg, kCodeFull)) m_Full = true;
    if (HasCode(Msg, "app/player/player.profile_hitch")) ++m_Hitches;
    if (HasCode(Msg, "app/player/player.profile_hitch_failed")) ++m_Hitches;
    m_Msgs.push_back(Msg);
  }
  /// Hitch write-outs reported so far, written or failed.
  int Hitches() {
    std::lock_guard<std::mutex> Lock(m_Mutex);
    return m_Hitches;
  }
  /// True once the collector said that its buffer is full.
  bool IsFull() const { return m_Full; }
  const std::vector<kvn_CUtilMsg> &Messages() const { return m_Msgs; }

 private:
  std::mutex m_Mutex;
  std::vector<kvn_CUtilMsg> m_Msgs;
  bool m_Full = false;
  int m_Hitches = 0;
};

// Reads a number that a formatter wrote right-aligned ("   12.5000").
bool ReadNumber(const kvn_CUtilStr &Text, double &Out) {
  std::string_view View = Text.GetChars();
  const size_t Begin = View.find_first_not_of(' ');
  return Begin != std::string_view::npos && ParseDouble(View.substr(Begin), Out);
}

// ---------------------------------------------------------------------------
// Accuracy table

double Seconds(Clock::duration D) { return std::chrono::duration<double>(D).count(); }

// What one thread's report said, read back from the copies of its messages.
struct ReportFigures {
  std::string Thread;  ///< the name its thread message gave; empty for the main thread's report, the first
  std::array<double, kActivityCnt> AllPercent;  ///< All share of ('', X); NaN when absent
  std::vector<std::string> Names;               ///< every X of an entry ('', X), in report order
  double TotalSamples = 0.0;  ///< samples evaluated: the All count of ('', '')
  long TotFrames = 0;         ///< complete frames evaluated
  double AvgFrameMs = 0.0;    ///< average frame time
  ReportFigures() { AllPercent.fill(std::nan("")); }
};

// The reports among the first End messages: the main thread's, then one
// for each thread message.
std::vector<ReportFigures> ReadReports(const std::vector<kvn_CUtilMsg> &Msgs, size_t End) {
  std::vector<ReportFigures> Reports(1);
  for (size_t K = 0; K < End; ++K) {
    const kvn_CUtilMsg &M = Msgs[K];
    if (HasCode(M, kCodeThread) && M.GetInfoCnt() >= 2) {
      // [1] the thread's name.
      Reports.emplace_back();
      Reports.back().Thread = M.GetInfo(1).GetChars();
      continue;
    }
    ReportFigures &R = Reports.back();
    if (HasCode(M, kCodeTot) && M.GetInfoCnt() >= 9) {
      // [2] frame count, [7] average frame time in milliseconds.
      double Frames = 0.0;
      if (ReadNumber(M.GetInfo(2), Frames)) R.TotFrames = static_cast<long>(Frames);
      ReadNumber(M.GetInfo(7), R.AvgFrameMs);
    } else if (HasCode(M, kCodeEntry) && M.GetInfoCnt() >= 11 && M.GetInfo(2).GetLen() == 0) {
      // [1] index, [2] and [3] the names, [4] to [9] the Best, Worst and All
      // counts and percentages, [10] milliseconds per frame. ('', '') is the
      // total entry, ('', X) activity X alone.
      if (M.GetInfo(3).GetLen() == 0) {
        ReadNumber(M.GetInfo(8), R.TotalSamples);
        continue;
      }
      R.Names.emplace_back(M.GetInfo(3).GetChars());
      for (int A = 0; A < kActivityCnt; ++A) {
        double Percent = 0.0;
        if (R.Names.back() == kActivities[A].Name && ReadNumber(M.GetInfo(9), Percent)) R.AllPercent[A] = Percent;
      }
    }
  }
  return Reports;
}

// One thread of the engine as the tables show it.
struct ThreadView {
  std::string Name;                       ///< "main", or the engine thread's name
  const Accounting *Acc = nullptr;        ///< what its activities took by the demo's clock
  const ReportFigures *Report = nullptr;  ///< its report; null when it is not profiled
  bool IsMain = false;
  bool Refused = false;  ///< AddThread refused it
  /// Its activities: those it ran, and any its report names.
  bool Shows(int A) const {
    return Acc->Count[A] > 0 || (Report != nullptr && !std::isnan(Report->AllPercent[A]));
  }
  /// An activity's depth in its table: a job that the main thread runs
  /// itself sits inside Frame.
  int Depth(int A) const {
    return kActivities[A].Depth + (IsMain && kActivities[A].Where == Runs::kJob ? 1 : 0);
  }
};

// Names joined by ", "; more than six by the first two and the last, with
// their number.
std::string NameList(const std::vector<std::string> &Names) {
  std::string Out;
  for (size_t I = 0; I < Names.size(); ++I) {
    if (Names.size() > 6 && I >= 2 && I + 1 < Names.size()) {
      if (I == 2) Out += ", ...";
      continue;
    }
    Out += (I == 0 ? "" : ", ") + Names[I];
  }
  if (Names.size() > 6) Out += " (" + std::to_string(Names.size()) + " threads)";
  return Out;
}

// Prints each profiled thread's table: its activities' share of frame time
// by the demo's clock beside its report's All share; Main is the main
// thread's accounting, whose marks bound the frames.
void PrintAccuracy(const Accounting &Main, Clock::time_point FirstMark, const std::vector<ThreadView> &Views,
                   const Options &Opt, bool Full) {
  const double Counted = Seconds(Main.MarkTime - FirstMark);
  const ReportFigures &MainReport = *Views[0].Report;
  std::printf("\nAccuracy: each thread's share of frame time by the demo's clock beside its report's All share\n");
  std::printf("  demo: %ld frames, %.3f s between the first and the last frame mark%s\n", Main.Frames, Counted,
              Full ? " (up to the buffer-full mark)" : "");
  if (MainReport.TotFrames == 0 || Counted <= 0.0) {
    std::printf("  no complete frame to compare (the sample limit was reached within the first "
                "frame, or the run was shorter than a frame)\n");
    return;
  }
  std::printf("    %-16s %9s %9s %7s\n", "activity", "clock %", "report %", "diff");
  double Worst = 0.0;
  std::string WorstThread;
  bool Missing = false;
  std::vector<std::string> Left, Idle;  // the threads without a report, and those without an activity
  for (const ThreadView &V : Views) {
    if (V.Report == nullptr) {
      Left.push_back(V.Name);
      continue;
    }
    bool Any = false;
    for (int A = 0; A < kActivityCnt; ++A) Any = Any || V.Shows(A);
    if (!Any) {
      Idle.push_back(V.Name);
      continue;
    }
    const ReportFigures &R = *V.Report;
    // Seconds are AvgTime x FrmCnt, what the report divides by.
    std::printf("  %s: %ld frames, %.3f s, %.0f samples in its report\n", V.Name.c_str(), R.TotFrames,
                R.AvgFrameMs * static_cast<double>(R.TotFrames) / 1000.0, R.TotalSamples);
    for (int A = 0; A < kActivityCnt; ++A) {
      if (!V.Shows(A)) continue;
      const double ByClock = 100.0 * Seconds(V.Acc->Inside[A]) / Counted;
      const int Indent = 2 * V.Depth(A);
      const int NameWidth = 16 - Indent;
      if (std::isnan(R.AllPercent[A])) {
        std::printf("    %*s%-*s %9.2f %9s %7s\n", Indent, "", NameWidth, kActivities[A].Name, ByClock, "-", "-");
        Missing = Missing || ByClock > 0.0;
        continue;
      }
      const double Diff = R.AllPercent[A] - ByClock;
      if (std::fabs(Diff) >= Worst) {
        Worst = std::fabs(Diff);
        WorstThread = V.Name;
      }
      std::printf("    %*s%-*s %9.2f %9.2f %+7.2f\n", Indent, "", NameWidth, kActivities[A].Name, ByClock,
                  R.AllPercent[A], Diff);
    }
  }
  if (!Idle.empty()) std::printf("  no jobs, so no activity: %s\n", NameList(Idle).c_str());
  if (!Left.empty()) std::printf("  not profiled: %s\n", NameList(Left).c_str());
  // Both targets are set for the default interval; at others they are
  // no promise.
  const bool Targets = Opt.IntervalMs == Options{}.IntervalMs;
  std::printf("  largest difference: %.2f points%s%s%s%s\n", Worst, WorstThread.empty() ? "" : ", ",
              WorstThread.c_str(), Targets ? " (target: within 1.5)" : "",
              Missing ? "; some activities are missing from the report" : "");

  const double Asked = 1000.0 / Opt.IntervalMs;
  const double Achieved = MainReport.TotalSamples / Counted;
  const double RatePercent = 100.0 * Achieved / Asked;
  std::printf("Sampling: %.0f samples in %.3f s: %.1f per second, asked %.1f (%.1f %%%s)\n",
              MainReport.TotalSamples, Counted, Achieved, Asked, RatePercent,
              Targets ? ", target at least 99.5 %" : "");
  if (!Targets) return;
  // Judged on the figures as printed, so that a line never says 99.5 %
  // missed the target of 99.5 %.
  std::string Missed;
  auto Add = [&Missed](const std::string &What) { Missed += (Missed.empty() ? "" : "; ") + What; };
  char Line[160];
  if (std::round(Worst * 100.0) / 100.0 > 1.5) {
    std::snprintf(Line, sizeof Line, "accuracy: largest difference %.2f points, %s (target: within 1.5)", Worst,
                  WorstThread.c_str());
    Add(Line);
  }
  if (Missing) Add("accuracy: an activity is missing from its thread's report");
  if (std::round(RatePercent * 10.0) / 10.0 < 99.5) {
    std::snprintf(Line, sizeof Line, "rate: %.1f %% of the rate asked (target: at least 99.5 %%)", RatePercent);
    Add(Line);
  }
  if (!Missed.empty()) std::printf("Targets missed: %s\n", Missed.c_str());
}

// The measured length of each complete frame, in seconds, from a walk of
// the collector's frames.
std::vector<double> FrameLengths(kvn_CLibProfileCollect &Collect, kvn_CUtilMemPool *Pool) {
  struct Visitor : kvn_CLibProfileFrameVisitor {
    void BeginPass(const kvn_CLibProfileWalkInfo &) override {}
    bool VisitFrame(const kvn_CLibProfileFrame &F) override {
      Lengths.push_back(F.m_Length);
      return false;
    }
    void VisitSample(const kvn_CLibProfileSample &) override {}
    bool EndPass(const kvn_CLibProfileWalkInfo &) override { return false; }
    std::vector<double> Lengths;
  } V;
  Collect.WalkFrames(Pool, V);
  return V.Lengths;
}

// The frame-time line: the percentiles that release gates are set on, each
// with its 95 % interval, or how many frames it would need.
void PrintFrameTimes(const kvn_CLibProfileFrameTimes &T) {
  if (T.m_FrameCnt == 0) {
    std::printf("Frame times: no complete frame\n");
    return;
  }
  std::printf("Frame times: %d frames, mean %.1f ms", T.m_FrameCnt, 1e3 * T.m_Mean);
  static const char *const kNames[] = {"p50", "p90", "p99", "p99.9"};
  for (int I = 0; I < kvn_CLibProfileFrameTimes::kQuantileCnt; ++I) {
    const kvn_CLibProfileFrameQuantile &Q = T.m_Quantiles[I];
    if (Q.m_Known)
      std::printf(", %s %.1f ms [%.1f, %.1f]", kNames[I], 1e3 * Q.m_Value, 1e3 * Q.m_Low, 1e3 * Q.m_High);
    else
      std::printf(", %s too few frames (%d needed)", kNames[I], kvn_CLibProfileFrameTimes::kFewestFrameCnt[I]);
  }
  std::printf(", longest %.1f ms\n", 1e3 * T.m_Longest);
}

// What the slow frames spend their extra time on: the activities with the
// largest differences of their own time per frame, slow minus typical.
// One row of the slow-frame table: an activity of one thread.
struct SlowRow {
  std::string Thread;
  kvn_CLibProfileSlowActivity Activity;
};

void PrintSlowFrames(const kvn_CLibProfileSlowFrames &S, const std::vector<SlowRow> &Rows) {
  if (S.m_SlowCnt == 0 || S.m_TypicalCnt == 0) {
    std::printf("\nSlow frames: too few complete frames to tell slow ones from typical ones\n");
    return;
  }
  std::printf("\nSlow frames (%d of %d, %.1f ms) against typical (%d, %.1f ms): ms per frame, slow minus typical\n",
              S.m_SlowCnt, S.m_FrameCnt, S.m_SlowMs, S.m_TypicalCnt, S.m_TypicalMs);
  std::printf("  %-22s %8s %18s %8s %18s\n", "activity (thread)", "self", "95 % interval", "total", "95 % interval");
  auto Interval = [](const kvn_CLibProfileSlowFigure &F) {
    char B[48];
    if (F.m_HasInterval) std::snprintf(B, sizeof B, "[%+.2f, %+.2f]", F.m_LoMs, F.m_HiMs);
    else std::snprintf(B, sizeof B, "(too few frames)");
    return std::string(B);
  };
  for (const SlowRow &R : Rows) {
    const kvn_CLibProfileSlowActivity &A = R.Activity;
    const std::string Name = std::string(A.m_Name) + " (" + R.Thread + ")";
    std::printf("  %-22s %+8.2f %18s %+8.2f %18s\n", Name.c_str(), A.m_Self.m_DiffMs, Interval(A.m_Self).c_str(),
                A.m_Total.m_DiffMs, Interval(A.m_Total).c_str());
  }
}

// Which threads have a report, and that each report holds only activities
// its own thread ran: the main thread's report has none of the render
// thread's or the workers', whether they are profiled or not.
void PrintThreadCheck(const std::vector<ThreadView> &Views, const std::vector<ReportFigures> &Reports,
                      const Options &Opt) {
  std::vector<std::string> In, Refused;
  std::string Wrong;
  for (const ThreadView &V : Views) {
    if (V.Refused) Refused.push_back(V.Name);
    if (V.Report == nullptr) continue;
    In.push_back(V.Name);
    for (const std::string &Name : V.Report->Names) {
      const auto Known = std::find_if(kActivities.begin(), kActivities.end(),
                                      [&Name](const ActivityInfo &A) { return Name == A.Name; });
      if (Known != kActivities.end() && V.Acc->Count[Known - kActivities.begin()] > 0) continue;
      if (Wrong.empty()) Wrong = "'" + Name + "' is in the report of " + V.Name + ", which never ran it";
    }
  }
  // A report of a thread the demo did not add.
  for (const ReportFigures &R : Reports) {
    const bool Mine = std::any_of(Views.begin(), Views.end(), [&R](const ThreadView &V) { return V.Report == &R; });
    if (!Mine && Wrong.empty()) Wrong = "a report of thread '" + R.Thread + "', which the demo did not add";
  }
  std::printf("Threads in the report: %s", NameList(In).c_str());
  if (In.size() == 1) std::printf(" only%s", Opt.ProfileWorkers ? "" : " (--no-profile-workers)");
  if (!Refused.empty()) std::printf("; not added, AddThread refused: %s", NameList(Refused).c_str());
  if (!Wrong.empty()) {
    std::printf("; %s (it should not be there)\n", Wrong.c_str());
  } else {
    std::printf("; %s\n", In.size() == 1 ? "no activity of another thread in its report"
                                          : "each report holds its own thread's activities alone");
  }
}

// Owns the collector: deleted through its virtual destructor, which hands
// its memory back to the system layer.
struct CollectorHolder {
  kvn_CLibProfileCollect *Collect = nullptr;
  CollectorHolder() = default;
  CollectorHolder(const CollectorHolder &) = delete;
  CollectorHolder &operator=(const CollectorHolder &) = delete;
  ~CollectorHolder() { Reset(); }
  void Reset() {
    delete Collect;
    Collect = nullptr;
  }
};

struct FileCloser {
  void operator()(std::FILE *File) const { std::fclose(File); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// Closes the file of option Which; false, after a one-line error, when it
// or what was written before (Ok) failed.
bool CloseFile(FilePtr File, bool Ok, OutFile Which, const Options &Opt) {
  Ok = std::fclose(File.release()) == 0 && Ok;
  if (!Ok)
    std::fprintf(stderr, "%s: %s: cannot write '%s'\n", kProgram, kOutFileOptions[Which], Opt.Files[Which].c_str());
  return Ok;
}

// A thread's name as the outermost name of a folded stack: ";" would split
// it and a line break end the line, so each becomes "_", as the library
// writes activity names.
std::string FoldedThreadName(const char *Name) {
  std::string Out = *Name != '\0' ? Name : "(unnamed)";
  for (char &C : Out)
    if (C == ';' || C == '\n' || C == '\r') C = '_';
  return Out;
}

// Writes the stack messages from position From on (those of ReportStacks)
// to File in the collapsed-stack format of flame graph tools, one "stack
// count" line each in the order of the stack text, so that a viewer's
// time-order view shows each activity as one box. The main thread's stacks
// come as the library writes them; an added thread's have its name as their
// outermost name ("render;Draw;Shadows 42"). With added threads the main
// thread's stacks follow a thread message too, the first one.
bool WriteFolded(std::FILE *File, const std::vector<kvn_CUtilMsg> &Msgs, size_t From) {
  std::vector<std::pair<std::string, long long>> Lines;
  std::string Prefix;  // the thread whose stacks follow, with its ";"; empty for the main thread
  bool MainSeen = false;  // the main thread's thread message, when there is one, has come
  for (size_t K = From; K < Msgs.size(); ++K) {
    const kvn_CUtilMsg &M = Msgs[K];
    // [1] the thread's name.
    if (HasCode(M, kCodeThread) && M.GetInfoCnt() >= 2) {
      Prefix = MainSeen ? FoldedThreadName(M.GetInfo(1).GetChars()) + ";" : "";
      MainSeen = true;
    }
    // [4] the all count, right-aligned; [5] the stack text.
    if (!HasCode(M, kCodeStack) || M.GetInfoCnt() < 6) continue;
    Lines.emplace_back(Prefix + M.GetInfo(5).GetChars(), std::strtoll(M.GetInfo(4).GetChars(), nullptr, 10));
  }
  std::sort(Lines.begin(), Lines.end());
  bool Ok = true;
  for (const auto &[Text, Cnt] : Lines) Ok = std::fprintf(File, "%s %lld\n", Text.c_str(), Cnt) > 0 && Ok;
  return Ok;
}

// The accountings of every thread, the main thread's first, then the
// engine threads' in their order; the threads are idle between frames.
void TakeSnapshot(const Engine &Threads, std::vector<Accounting> &Out) {
  Out.resize(1 + Threads.ThreadCnt());
  Out[0] = Threads.MainAcc();
  for (int I = 0; I < Threads.ThreadCnt(); ++I) Out[1 + I] = Threads.Thread(I).Acc();
}

// Warns when the demo may run on fewer processors than it keeps busy at
// once: the main thread, the render thread and each worker. They then
// wait for one another's cores, and the sampler for theirs.
void WarnOfFewCores(const Options &Opt) {
  cpu_set_t Set;
  CPU_ZERO(&Set);
  if (sched_getaffinity(0, sizeof Set, &Set) != 0) return;
  const int Cores = CPU_COUNT(&Set);
  const long long Busy = 2 + Opt.Workers;
  if (Cores >= Busy) return;
  std::fprintf(stderr,
               "%s: warning: %d %s free to this process for %lld busy threads (main, render and %lld %s): "
               "threads wait for cores, and the rate and accuracy targets may be missed\n",
               kProgram, Cores, Cores == 1 ? "core" : "cores", Busy, Opt.Workers,
               Opt.Workers == 1 ? "worker" : "workers");
}

// --record: the frames in recorder mode for Opt.RecordSeconds, with a
// slow Decompress planted at random moments 3 to 6 s apart; each spike and
// each hitch found is one line. The relative threshold is 1.2 times the
// median frame: a 3 ms spike makes a frame of about 10 ms some 28 per cent
// longer, and the demo's frames vary by less.
int RunRecord(const Options &Opt) {
  kvn_CUtilPtr<DemoHandler> Handler;
  Handler = new DemoHandler;
  Engine Threads(static_cast<int>(Opt.Workers));
  CollectorHolder Holder;
  try {
    Holder.Collect = new kvn_CLibProfileCollect(Handler.Get(), "demo", static_cast<int>(Opt.Limit),
                                                static_cast<float>(Opt.IntervalMs / 1000.0));
  } catch (const std::bad_alloc &) {
    std::fprintf(stderr, "%s: cannot allocate a sample buffer of %lld positions\n", kProgram, Opt.Limit);
    return 1;
  }
  kvn_CLibProfileCollect *Collect = Holder.Collect;
  if (!Opt.Hitches.empty()) {
    std::error_code Ec;
    std::filesystem::create_directories(Opt.Hitches, Ec);
  }
  kvn_CLibProfileRecorder Rec;
  Rec.m_HitchMedianFactor = 1.2f;
  Rec.m_MinIntervalSec = 1;
  Rec.m_MaxWriteOutCnt = 1000;
  Rec.m_Folder = Opt.Hitches.empty() ? nullptr : Opt.Hitches.c_str();
  if (!Collect->SetRecorder(Rec)) {
    std::fprintf(stderr, "%s: --record: the recorder could not be set up\n", kProgram);
    return 1;
  }
  for (int I = 0; I < Threads.ThreadCnt() && Opt.ProfileWorkers; ++I) {
    EngineThread &T = Threads.Thread(I);
    T.RunOn([&] { Collect->AddThread(T.Name()); });
  }
  std::printf("Recording %.1f s: hitches are frames over %.1f times the median of the last %d%s%s\n",
              Opt.RecordSeconds, double(Rec.m_HitchMedianFactor), Rec.m_MedianFrameCnt,
              Opt.Hitches.empty() ? ", not written (no --hitches)" : ", written into ", Opt.Hitches.c_str());
  FrameDice Dice;
  std::mt19937 Rng(2029);
  Collect->Start();
  Collect->CatchFrame();
  const Clock::time_point Begin = Clock::now();
  double NextSpike = 3.0 + std::uniform_real_distribution<double>(0, 3)(Rng);
  long Frame = 0;
  int Spikes = 0;
  for (;;) {
    const double At = Seconds(Clock::now() - Begin);
    if (At >= Opt.RecordSeconds) break;
    const bool Spike = At >= NextSpike;
    if (Spike) {
      NextSpike = At + 3.0 + std::uniform_real_distribution<double>(0, 3)(Rng);
      ++Spikes;
      std::printf("Spike planted: Decompress 3 ms slower in frame %ld at %.3f s\n", Frame, At);
      std::fflush(stdout);
    }
    Threads.RunFrame(Dice, Spike ? 1 : 0);
    Collect->CatchFrame();
    ++Frame;
  }
  Collect->Stop();
  // The last write-outs finish on the recorder's thread.
  for (int I = 0; I < 300 && Handler.Get()->Hitches() < Spikes; ++I)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  Holder.Reset();
  std::printf("Recorded %ld frames: %d spikes planted, %d hitch write-outs reported\n", Frame, Spikes,
              Handler.Get()->Hitches());
  return 0;
}

int Run(const Options &Opt) {
  // A bad path is an error of the command line: found before the frame loop.
  std::array<FilePtr, kOutFileCnt> Files;
  std::array<struct stat, kOutFileCnt> Opened{};
  std::array<bool, kOutFileCnt> Known{};  // Opened[I] holds what fstat said
  for (int I = 0; I < kOutFileCnt; ++I) {
    if (Opt.Files[I].empty()) continue;
    Files[I].reset(std::fopen(Opt.Files[I].c_str(), I == kPprof ? "wb" : "w"));
    if (Files[I] == nullptr) {
      std::fprintf(stderr, "%s: %s: cannot open '%s': %s\n", kProgram, kOutFileOptions[I], Opt.Files[I].c_str(),
                   std::strerror(errno));
      return 2;
    }
    // The same file by a way the names did not show (a file system that
    // ignores case, a link made meanwhile): the open files tell.
    Known[I] = fstat(fileno(Files[I].get()), &Opened[I]) == 0;
    for (int J = 0; J < I && Known[I]; ++J) {
      if (!Known[J] || Opened[J].st_dev != Opened[I].st_dev || Opened[J].st_ino != Opened[I].st_ino) continue;
      PrintSameFile(J, I, Opt);
      return 2;
    }
  }
  WarnOfFewCores(Opt);
  // Declared in this order so that the collector goes first, then the
  // engine's threads (whose names the reports read), and the handler with
  // its copies last.
  // The demo's own counted reference keeps the handler's copies beyond the
  // collector, which holds (and releases) a reference of its own.
  kvn_CUtilPtr<DemoHandler> Handler;
  Handler = new DemoHandler;
  Engine Threads(static_cast<int>(Opt.Workers));
  for (int A = 0; A < kActivityCnt; ++A)
    if (Opt.SlowerMs[A] > 0) Threads.SetSlower(static_cast<Activity>(A), FrameDice::FromMs(Opt.SlowerMs[A]));
  CollectorHolder Holder;

  // The collector profiles the thread that constructs it: this one.
  try {
    Holder.Collect = new kvn_CLibProfileCollect(Handler.Get(), "demo", static_cast<int>(Opt.Limit),
                                                static_cast<float>(Opt.IntervalMs / 1000.0));
  } catch (const std::bad_alloc &) {
    std::fprintf(stderr, "%s: cannot allocate a sample buffer of %lld positions\n", kProgram,
                 Opt.Limit);
    return 1;
  }
  kvn_CLibProfileCollect *Collect = Holder.Collect;
  // Each engine thread adds itself, on itself, before the first frame; the
  // collector ends their profiling when it goes.
  std::vector<bool> Added(Threads.ThreadCnt(), false);
  for (int I = 0; I < Threads.ThreadCnt() && Opt.ProfileWorkers; ++I) {
    EngineThread &T = Threads.Thread(I);
    bool Ok = false;
    T.RunOn([&] { Ok = Collect->AddThread(T.Name()); });
    Added[I] = Ok;
  }

  FrameDice Dice;
  Accounting &Acc = Threads.MainAcc();
  Collect->Start();
  Collect->CatchFrame();  // opens the first frame
  const Clock::time_point FirstMark = Clock::now();
  Acc.MarkTime = FirstMark;
  const Clock::time_point End =
      FirstMark + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(Opt.Seconds));

  // Once the buffer is full the report covers only the frames before it.
  // The mark that says so either closed its frame in the last position or
  // found no room; the report's frame time tells which, so keep every
  // thread's accounting from both sides of that mark.
  bool Full = false;
  std::vector<Accounting> Prev, BeforeFull, AtFull;
  while (Acc.MarkTime < End) {
    if (!Full) TakeSnapshot(Threads, Prev);
    Threads.RunFrame(Dice);
    Collect->CatchFrame();
    Acc.MarkTime = Clock::now();
    ++Acc.Frames;
    if (!Full && Handler.Get()->IsFull()) {
      Full = true;
      BeforeFull = Prev;
      TakeSnapshot(Threads, AtFull);
    }
  }

  kvn_CUtilMemPoolHeap Pool;
  Collect->Report(&Pool);
  const size_t StacksFrom = Handler.Get()->Messages().size();
  if (Files[kFolded] != nullptr) Collect->ReportStacks(&Pool);
  // The library's writers read the collector's frames, so they run before it goes.
  bool Written = true;
  using Writer = bool (*)(kvn_CLibProfileCollect &, kvn_CUtilMemPool *, const kvn_CLibProfileWriteOut &);
  const std::pair<OutFile, Writer> kWriters[] = {{kSpeedscope, &kvn_LibProfileWriteSpeedscope},
                                                 {kFoldedDiff, &kvn_LibProfileWriteFoldedDiff},
                                                 {kSvg, &kvn_LibProfileWriteFlameGraph},
                                                 {kSlowFrames, &kvn_LibProfileWriteSlowFrames},
                                                 {kPprof, &kvn_LibProfileWritePprof},
                                                 {kStats, &kvn_LibProfileWriteRunStats},
                                                 {kTrace, &kvn_LibProfileWriteTrace}};
  for (const auto &[Which, Write] : kWriters) {
    if (Files[Which] == nullptr) continue;
    const bool Ok = Write(*Collect, &Pool, Files[Which].get());
    Written = CloseFile(std::move(Files[Which]), Ok, Which, Opt) && Written;
  }
  // The activities that grow most in the slow frames, of every profiled
  // thread: each thread's first five, then the five largest of them all.
  kvn_CLibProfileSlowFrames Slow;
  std::vector<SlowRow> SlowRows;
  for (int T = 0; T <= Threads.ThreadCnt(); ++T) {
    if (T > 0 && !Added[T - 1]) continue;
    kvn_CLibProfileSlowFrames ThreadSlow;
    std::array<kvn_CLibProfileSlowActivity, kSlowTopCnt> Top;
    // The walk numbers the added threads in the order they were added.
    const int Number = T == 0 ? 0 : static_cast<int>(std::count(Added.begin(), Added.begin() + T, true));
    const int Cnt = kvn_LibProfileAnalyzeSlowFrames(*Collect, &Pool, ThreadSlow, Top.data(), kSlowTopCnt, Number);
    if (T == 0) Slow = ThreadSlow;
    for (int I = 0; I < Cnt; ++I) SlowRows.push_back({T == 0 ? "main" : Threads.Thread(T - 1).Name(), Top[I]});
  }
  std::stable_sort(SlowRows.begin(), SlowRows.end(), [](const SlowRow &A, const SlowRow &B) {
    return A.Activity.m_Self.m_DiffMs > B.Activity.m_Self.m_DiffMs;
  });
  if (SlowRows.size() > size_t(kSlowTopCnt)) SlowRows.resize(kSlowTopCnt);
  std::vector<double> Lengths = FrameLengths(*Collect, &Pool);
  kvn_CLibProfileFrameTimes Times;
  kvn_LibProfileCalcFrameTimes(Lengths.data(), static_cast<int>(Lengths.size()), Times);
  const int Sched = Collect->ThreadGetScheduling();
  Holder.Reset();
  if (Files[kFolded] != nullptr) {
    const bool Ok = WriteFolded(Files[kFolded].get(), Handler.Get()->Messages(), StacksFrom);
    Written = CloseFile(std::move(Files[kFolded]), Ok, kFolded, Opt) && Written;
  }
  if (!Written) return 1;

  const std::vector<ReportFigures> Reports = ReadReports(Handler.Get()->Messages(), StacksFrom);
  std::vector<Accounting> Accs;
  TakeSnapshot(Threads, Accs);
  if (Full) {
    const ReportFigures &R = Reports[0];
    const double ReportSeconds = R.AvgFrameMs * static_cast<double>(R.TotFrames) / 1000.0;
    const double BeforeGap = std::fabs(Seconds(BeforeFull[0].MarkTime - FirstMark) - ReportSeconds);
    const double AtGap = std::fabs(Seconds(AtFull[0].MarkTime - FirstMark) - ReportSeconds);
    Accs = BeforeGap <= AtGap ? BeforeFull : AtFull;
  }
  // The main thread's report comes first; each added thread's follows
  // under its name.
  std::vector<ThreadView> Views(1 + Threads.ThreadCnt());
  Views[0] = {"main", &Accs[0], &Reports[0], true, false};
  for (int I = 0; I < Threads.ThreadCnt(); ++I) {
    const std::string Name = Threads.Thread(I).Name();
    const auto R = std::find_if(Reports.begin() + 1, Reports.end(),
                                [&Name](const ReportFigures &F) { return F.Thread == Name; });
    Views[1 + I] = {Name, &Accs[1 + I], Added[I] && R != Reports.end() ? &*R : nullptr, false,
                    Opt.ProfileWorkers && !Added[I]};
  }
  PrintAccuracy(Accs[0], FirstMark, Views, Opt, Full);
  PrintFrameTimes(Times);
  std::printf("Scheduling of the sampling thread: %s\n", kvn_CUtilThread::GetSchedulingText(Sched));
  PrintThreadCheck(Views, Reports, Opt);
  PrintSlowFrames(Slow, SlowRows);
  for (int I = 0; I < kOutFileCnt; ++I)
    if (!Opt.Files[I].empty()) std::printf("Wrote %s: %s\n", Opt.Files[I].c_str(), kOutFileWhat[I]);
  return 0;
}

}  // namespace

int main(int Argc, char **Argv) {
  Options Opt;
  switch (ParseOptions(Argc, Argv, Opt)) {
    case ParseResult::kHelp:
      PrintUsage();
      return 0;
    case ParseResult::kError:
      return 2;
    case ParseResult::kRun:
      break;
  }
  // A frame that no sample falls into merges with the next one in the
  // report, which then counts fewer and longer frames than ran.
  if (Opt.IntervalMs > NominalFrameMs() / 2)
    std::fprintf(stderr,
                 "%s: warning: --interval-ms %g is more than half the frame time of about %g ms: "
                 "frames without a sample merge with the next in the report\n",
                 kProgram, Opt.IntervalMs, NominalFrameMs());
  const int Rc = Opt.RecordSeconds > 0 ? RunRecord(Opt) : Run(Opt);
  std::fflush(stdout);
  return Rc;
}
