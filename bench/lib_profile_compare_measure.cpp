// Measures, by hand and in a Release build, how korvane_profile_compare
// judges real runs of the demo with its four threads: how often two sets of
// runs of the same build give a false alarm, how often a planted change
// (the demo's --slower ACTIVITY=MS) is flagged, and first, and how long the
// program takes on ten run files a side.
//
// Runs are kept in the work directory (same_<i>.json for runs of the same
// build, slower_<activity>_<ms>_<i>.json for planted ones) and reused by
// later calls, so that a second call with more sizes or more runs a side
// only runs what is missing. Comparison k of R runs a side takes:
//   same build    base same_[2kR, 2kR+R), candidate same_[2kR+R, 2kR+2R)
//   planted MS    base same_[kR, kR+R),   candidate slower_MS_[kR, kR+R)
// so the comparisons of one kind share no run. With --pools NB,NC the
// planted comparisons instead draw from the first NB same-build runs and
// the first NC planted ones: comparison k takes R runs from k NB / K on
// (and k NC / K on), wrapping around, so that ten runs a side can be
// measured from the runs made for three; neighbouring comparisons then
// share runs, which leaves each one a fair comparison but makes the count
// of detections spread more than that of independent ones.
//
// Options: --work DIR (default compare_runs), --runs R (runs a side, 3),
// --comparisons K (20), --seconds S (each run's length, 3), --parallel P
// (demo runs at once, 2), --cpus LIST (one core range per parallel slot,
// such as 0-3,4-7: each run is pinned to its slot's cores), --activity NAME
// and --thread NAME (the planted activity and its thread, Skinning and
// worker2), --sizes MS,MS,... (the planted changes, 0.5), --pools NB,NC
// (above), --no-same (skip the same-build comparisons), --time (the
// program's time on 2 x 10 files of the work directory), --demo PATH and
// --compare PATH (the programs, by default those of this build),
// --interleave (the planted comparisons' base runs are pair_<activity>_<ms>_<i>,
// made in turn with the planted ones, so that a change in the machine's
// load between the two sets does not pass for a difference).
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#ifndef KVN_DEMO_PROGRAM
#define KVN_DEMO_PROGRAM "korvane_profile_demo"
#endif
#ifndef KVN_COMPARE_PROGRAM
#define KVN_COMPARE_PROGRAM "korvane_profile_compare"
#endif

namespace {

struct Options {
  std::string Work = "compare_runs";
  int Runs = 3;
  int Comparisons = 20;
  double Seconds = 3;
  int Parallel = 2;
  std::vector<std::vector<int>> Cpus;  ///< per slot; empty: not pinned
  std::string Activity = "Skinning";
  std::string Thread = "worker2";
  std::vector<std::string> Sizes = {"0.5"};
  bool Same = true;
  bool Time = false;
  bool Interleave = false;  ///< planted comparisons against same-build runs made in turn with them
  int PoolBase = 0, PoolCand = 0;  ///< --pools: draw the planted comparisons from these many runs
  std::string Demo = KVN_DEMO_PROGRAM;
  std::string Compare = KVN_COMPARE_PROGRAM;
};

bool Exists(const std::string &Path) {
  struct stat St;
  return stat(Path.c_str(), &St) == 0 && St.st_size > 0;
}

// Starts Argv with its standard output into OutFile (or /dev/null), pinned
// to Cpus when not empty; returns the child's id, or -1.
pid_t Spawn(const std::vector<std::string> &Argv, const std::vector<int> &Cpus, const std::string &OutFile) {
  std::vector<char *> Args;
  for (const std::string &A : Argv) Args.push_back(const_cast<char *>(A.c_str()));
  Args.push_back(nullptr);
  const pid_t Pid = fork();
  if (Pid != 0) return Pid;
  if (!Cpus.empty()) {
    cpu_set_t Set;
    CPU_ZERO(&Set);
    for (int C : Cpus) CPU_SET(C, &Set);
    sched_setaffinity(0, sizeof Set, &Set);
  }
  const int Fd = open(OutFile.empty() ? "/dev/null" : OutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (Fd >= 0) dup2(Fd, 1);
  execv(Args[0], Args.data());
  _exit(127);
}

int WaitFor(pid_t Pid) {
  int Status = 0;
  if (waitpid(Pid, &Status, 0) < 0) return -1;
  return WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
}

// One demo run to make: its statistics file and its extra arguments.
struct Job {
  std::string File;
  std::vector<std::string> Extra;
};

// Runs the demo for every job whose file does not exist yet, P at once, in
// the jobs' order.
bool MakeRuns(const Options &Opt, const std::vector<Job> &Jobs) {
  std::vector<Job> Todo;
  for (const Job &J : Jobs)
    if (!Exists(J.File)) Todo.push_back(J);
  if (Todo.empty()) return true;
  std::fprintf(stderr, "running the demo %zu times, %d at once\n", Todo.size(), Opt.Parallel);
  std::vector<pid_t> Slot(static_cast<size_t>(Opt.Parallel), -1);
  std::vector<std::string> SlotFile(Slot.size());
  size_t Next = 0, Done = 0;
  bool Ok = true;
  while (Done < Todo.size()) {
    for (size_t S = 0; S < Slot.size() && Next < Todo.size(); ++S) {
      if (Slot[S] != -1) continue;
      std::vector<std::string> Argv = {Opt.Demo, "--seconds", std::to_string(Opt.Seconds), "--stats", Todo[Next].File};
      Argv.insert(Argv.end(), Todo[Next].Extra.begin(), Todo[Next].Extra.end());
      SlotFile[S] = Todo[Next++].File;
      Slot[S] = Spawn(Argv, Opt.Cpus.empty() ? std::vector<int>() : Opt.Cpus[S % Opt.Cpus.size()], "");
    }
    int Status = 0;
    const pid_t Pid = wait(&Status);
    for (size_t S = 0; S < Slot.size(); ++S) {
      if (Slot[S] != Pid) continue;
      const int Rc = WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
      if (Rc != 0) {
        std::fprintf(stderr, "demo run for %s failed (%d)\n", SlotFile[S].c_str(), Rc);
        std::remove(SlotFile[S].c_str());
        Ok = false;
      }
      Slot[S] = -1;
      ++Done;
    }
  }
  return Ok;
}

std::string SameFile(const Options &Opt, int I) { return Opt.Work + "/same_" + std::to_string(I) + ".json"; }
std::string SlowerFile(const Options &Opt, const std::string &Ms, int I) {
  return Opt.Work + "/slower_" + Opt.Activity + "_" + Ms + "_" + std::to_string(I) + ".json";
}
// A same-build run made in turn with planted run I of size Ms (--interleave).
std::string PairFile(const Options &Opt, const std::string &Ms, int I) {
  return Opt.Work + "/pair_" + Opt.Activity + "_" + Ms + "_" + std::to_string(I) + ".json";
}
std::vector<Job> JobsOf(const std::vector<std::string> &Files, const std::vector<std::string> &Extra = {}) {
  std::vector<Job> Out;
  for (const std::string &F : Files) Out.push_back({F, Extra});
  return Out;
}

struct Outcome {
  int Rc = -1;
  std::string Verdict;     ///< the verdict line
  bool PlantedFirst = false;  ///< the verdict's largest slower difference is the planted activity
  bool PlantedFlagged = false;
};

// Runs the comparison of Base against Cand and reads its verdict.
Outcome Compare(const Options &Opt, const std::vector<std::string> &Base, const std::vector<std::string> &Cand) {
  std::vector<std::string> Argv = {Opt.Compare};
  Argv.insert(Argv.end(), Base.begin(), Base.end());
  Argv.push_back("--");
  Argv.insert(Argv.end(), Cand.begin(), Cand.end());
  const std::string OutFile = Opt.Work + "/compare.out";
  Outcome O;
  O.Rc = WaitFor(Spawn(Argv, {}, OutFile));
  std::ifstream In(OutFile);
  const std::string Planted = Opt.Activity + " (" + Opt.Thread + ")";
  for (std::string Line; std::getline(In, Line);) {
    if (Line.rfind("Verdict:", 0) == 0) O.Verdict = Line;
    if (Line.rfind("* " + Planted, 0) == 0) O.PlantedFlagged = true;
  }
  O.PlantedFirst = O.Rc == 1 && O.Verdict.find("the largest " + Planted) != std::string::npos;
  return O;
}

std::vector<std::string> Range(const Options &Opt, bool Same, const std::string &Ms, int From, int Cnt) {
  std::vector<std::string> Out;
  for (int I = From; I < From + Cnt; ++I) Out.push_back(Same ? SameFile(Opt, I) : SlowerFile(Opt, Ms, I));
  return Out;
}

bool ParseCpus(const std::string &Text, std::vector<std::vector<int>> &Out) {
  std::stringstream In(Text);
  for (std::string Part; std::getline(In, Part, ',');) {
    int Lo = 0, Hi = 0;
    if (std::sscanf(Part.c_str(), "%d-%d", &Lo, &Hi) != 2 || Lo < 0 || Hi < Lo || Hi >= CPU_SETSIZE) return false;
    Out.emplace_back();
    for (int C = Lo; C <= Hi; ++C) Out.back().push_back(C);
  }
  return !Out.empty();
}

}  // namespace

int main(int Argc, char **Argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as it comes, into a log too
  Options Opt;
  for (int I = 1; I < Argc; ++I) {
    const std::string A = Argv[I];
    auto Val = [&]() -> std::string {
      if (I + 1 >= Argc) {
        std::fprintf(stderr, "missing value for %s\n", A.c_str());
        std::exit(2);
      }
      return Argv[++I];
    };
    if (A == "--work") Opt.Work = Val();
    else if (A == "--runs") Opt.Runs = std::atoi(Val().c_str());
    else if (A == "--comparisons") Opt.Comparisons = std::atoi(Val().c_str());
    else if (A == "--seconds") Opt.Seconds = std::atof(Val().c_str());
    else if (A == "--parallel") Opt.Parallel = std::max(1, std::atoi(Val().c_str()));
    else if (A == "--cpus") {
      if (!ParseCpus(Val(), Opt.Cpus)) {
        std::fprintf(stderr, "--cpus: give ranges such as 0-3,4-7\n");
        return 2;
      }
    } else if (A == "--activity") Opt.Activity = Val();
    else if (A == "--thread") Opt.Thread = Val();
    else if (A == "--sizes") {
      Opt.Sizes.clear();
      std::stringstream In(Val());
      for (std::string S; std::getline(In, S, ',');) Opt.Sizes.push_back(S);
    } else if (A == "--no-same") Opt.Same = false;
    else if (A == "--time") Opt.Time = true;
    else if (A == "--interleave") Opt.Interleave = true;
    else if (A == "--pools") {
      if (std::sscanf(Val().c_str(), "%d,%d", &Opt.PoolBase, &Opt.PoolCand) != 2 || Opt.PoolBase < 1 ||
          Opt.PoolCand < 1) {
        std::fprintf(stderr, "--pools: give NB,NC\n");
        return 2;
      }
    }
    else if (A == "--demo") Opt.Demo = Val();
    else if (A == "--compare") Opt.Compare = Val();
    else {
      std::fprintf(stderr, "unknown option %s (see the head of %s)\n", A.c_str(), __FILE__);
      return 2;
    }
  }
  mkdir(Opt.Work.c_str(), 0755);
  const int R = Opt.Runs, K = Opt.Comparisons;
  std::printf("%d comparisons of %d runs a side, %g s each, %d demo runs at once%s\n", K, R, Opt.Seconds,
              Opt.Parallel, Opt.Cpus.empty() ? "" : ", pinned per slot");

  if (Opt.Same) {
    if (!MakeRuns(Opt, JobsOf(Range(Opt, true, "", 0, 2 * R * K)))) return 1;
    int Alarms = 0, Bad = 0;
    for (int C = 0; C < K; ++C) {
      const Outcome O = Compare(Opt, Range(Opt, true, "", 2 * R * C, R), Range(Opt, true, "", 2 * R * C + R, R));
      Alarms += O.Rc == 1;
      Bad += O.Rc != 0 && O.Rc != 1;
      if (O.Rc != 0) std::printf("  same build %2d: %s\n", C, O.Verdict.c_str());
    }
    std::printf("same build: %d false alarm%s in %d comparisons%s\n", Alarms, Alarms == 1 ? "" : "s", K,
                Bad > 0 ? " (and failed comparisons)" : "");
  }
  const bool Pools = Opt.PoolBase > 0;
  const int NB = Pools ? Opt.PoolBase : R * K, NC = Pools ? Opt.PoolCand : R * K;
  // R runs from From on, wrapping around at Cnt.
  // The base run I of the planted comparisons of size Ms.
  auto BaseFile = [&](const std::string &Ms, int I) { return Opt.Interleave ? PairFile(Opt, Ms, I) : SameFile(Opt, I); };
  auto Window = [&](bool Same, const std::string &Ms, int From, int Cnt) {
    std::vector<std::string> Out;
    for (int I = 0; I < R; ++I) Out.push_back(Same ? BaseFile(Ms, (From + I) % Cnt) : SlowerFile(Opt, Ms, (From + I) % Cnt));
    return Out;
  };
  for (const std::string &Ms : Opt.Sizes) {
    const std::vector<std::string> Planted = {"--slower", Opt.Activity + "=" + Ms};
    std::vector<Job> Todo;
    for (int I = 0; I < std::max(NB, NC); ++I) {
      if (I < NB) Todo.push_back({BaseFile(Ms, I), {}});
      if (I < NC) Todo.push_back({SlowerFile(Opt, Ms, I), Planted});
    }
    if (!MakeRuns(Opt, Todo)) return 1;
    int First = 0, Flagged = 0, Slower = 0;
    for (int C = 0; C < K; ++C) {
      const Outcome O = Pools ? Compare(Opt, Window(true, Ms, C * NB / K, NB), Window(false, Ms, C * NC / K, NC))
                              : Compare(Opt, Window(true, Ms, R * C, NB), Window(false, Ms, R * C, NC));
      First += O.PlantedFirst;
      Flagged += O.PlantedFlagged;
      Slower += O.Rc == 1;
      if (!O.PlantedFirst) std::printf("  %s +%s ms %2d: %s\n", Opt.Activity.c_str(), Ms.c_str(), C, O.Verdict.c_str());
    }
    std::printf("%s (%s) +%s ms: flagged in %d of %d, flagged first in %d, verdict slower in %d%s\n",
                Opt.Activity.c_str(), Opt.Thread.c_str(), Ms.c_str(), Flagged, K, First, Slower,
                Pools ? (" (from pools of " + std::to_string(NB) + " and " + std::to_string(NC) + " runs)").c_str() : "");
  }
  if (Opt.Time) {
    // The program's own time on ten files a side, median of 11 calls.
    const std::vector<std::string> Base = Range(Opt, true, "", 0, 10), Cand = Range(Opt, true, "", 10, 10);
    if (!MakeRuns(Opt, JobsOf(Range(Opt, true, "", 0, 20)))) return 1;
    std::vector<double> Ms;
    for (int I = 0; I < 11; ++I) {
      const auto T0 = std::chrono::steady_clock::now();
      Compare(Opt, Base, Cand);
      Ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - T0).count());
    }
    std::sort(Ms.begin(), Ms.end());
    std::printf("korvane_profile_compare on 2 x 10 run files: median %.1f ms (quartiles %.1f, %.1f; 11 calls)\n",
                Ms[5], Ms[2], Ms[8]);
  }
  return 0;
}
