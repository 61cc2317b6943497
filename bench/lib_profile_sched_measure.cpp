// Measures, by hand and in a Release build, how truthful the report stays
// when the sampling thread must share a core, and what the collector costs
// the profiled thread. Each run profiles a workload that times its own
// activities with the monotonic clock and compares the report's All shares
// with them. Pin the process with taskset: one core for "wait" and "busy",
// two for "regular" and "cost". KVN_THREAD_SCHED=short-slice (or normal)
// measures the lower scheduling paths where real-time would be granted.
//
// Medians on the development machine (15 cores shared with other builds,
// load average 5 to 14, kernel 7.3, 2 s runs unless said):
//   wait, one core: largest error 0.25 points at 99.9 % of the rate with
//     real-time (10 s runs), 0.19 at 99.7 % with the short slice, 21.8 at
//     97.6 % with the default slice;
//   busy, one core: rate 99.9 % real-time, 99.7 % short slice, 98.7 %
//     default slice;
//   regular, two cores, 10 runs: shortest activity's error 1.07x its
//     binomial standard error (rms; largest 1.49x), 5.4x (largest 14.9x)
//     with --sleep fixed;
//   cost, two cores: running collector -0.02 to +0.30 % wall time against
//     none, inside the machine's noise of about 0.3 %.
#include <dirent.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/profile/lib_profile_collect.h"
#include "platform/korvane_sys.h"
#include "platform/korvane_util.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration D) { return std::chrono::duration<double>(D).count(); }
Clock::duration Micros(double Us) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::micro>(Us));
}
void SpinUntil(Clock::time_point Until) {
  while (Clock::now() < Until) {
  }
}

double Median(std::vector<double> V) {
  if (V.empty()) return std::nan("");
  std::sort(V.begin(), V.end());
  const size_t N = V.size();
  return N % 2 != 0 ? V[N / 2] : 0.5 * (V[N / 2 - 1] + V[N / 2]);
}

// ---------------------------------------------------------------------------
// Options

struct Options {
  std::string Mode;
  int Runs = 5;
  double Seconds = 2.0;
  double IntervalMs = 1.0;
  std::string Sleep = "lib";  ///< lib, fixed, walk:S or strat:S
  double SliceUs = -1.0;      ///< >= 0: give the sampler a normal policy with this slice (0: default)
  double WorkUs = 20.0;       ///< cost: length of one activity
  double FrameMs = 4.0;       ///< regular: frame length
};

void Usage() {
  std::printf(
      "Usage: lib_profile_sched_measure MODE [--runs N] [--seconds S] [--interval-ms MS]\n"
      "         [--sleep lib|fixed|walk:S|strat:S] [--slice-us US] [--work-us US] [--frame-ms MS]\n"
      "Modes:\n"
      "  wait     frames that wait 1.5 ms (blocking) and then run a 0.5 ms activity\n"
      "  busy     frames of two 1 ms activities, the first made of 1 us scopes: the\n"
      "           thread is inside scopes all the time\n"
      "  regular  frames of exactly --frame-ms (default 4): activities of 40, 30, 20\n"
      "           and 10 per cent of it\n"
      "  cost     fixed work in activities of --work-us (default 20), timed without a\n"
      "           collector, with a stopped one and with a running one, in turn\n"
      "--sleep replaces the sampler's sleeps: lib keeps the library's, fixed sleeps\n"
      "exactly the interval, walk:S varies each by up to +-S intervals, strat:S puts\n"
      "each sample at a random point of the first S of its step.\n"
      "--slice-us sets the sampling thread's policy to normal with that slice\n"
      "after the library has set it (0: the kernel's default slice).\n");
}

bool Parse(int Argc, char **Argv, Options &O) {
  if (Argc < 2) return false;
  O.Mode = Argv[1];
  for (int I = 2; I + 1 < Argc; I += 2) {
    const std::string K = Argv[I], V = Argv[I + 1];
    if (K == "--runs") O.Runs = std::atoi(V.c_str());
    else if (K == "--seconds") O.Seconds = std::atof(V.c_str());
    else if (K == "--interval-ms") O.IntervalMs = std::atof(V.c_str());
    else if (K == "--sleep") O.Sleep = V;
    else if (K == "--slice-us") O.SliceUs = std::atof(V.c_str());
    else if (K == "--work-us") O.WorkUs = std::atof(V.c_str());
    else if (K == "--frame-ms") O.FrameMs = std::atof(V.c_str());
    else return false;
  }
  if (Argc % 2 != 0) return false;
  return O.Mode == "wait" || O.Mode == "busy" || O.Mode == "regular" || O.Mode == "cost";
}

// ---------------------------------------------------------------------------
// Sleep schemes, through the system layer's sleep hook. Only the sampling
// thread sleeps through it here, and its state is set before the collector
// starts that thread.

struct SleepScheme {
  char Kind = 'l';  ///< l: the library's, f: fixed, w: walk, s: strat
  double Spread = 0.0;
  double Interval = 0.001;
  uint64_t Random = 1;
  double Offset = 0.0;
} g_Sleep;

double NextUnit(uint64_t &State) {
  uint64_t Z = (State += 0x9e3779b97f4a7c15u);
  Z = (Z ^ (Z >> 30)) * 0xbf58476d1ce4e5b9u;
  Z = (Z ^ (Z >> 27)) * 0x94d049bb133111ebu;
  return static_cast<double>((Z ^ (Z >> 31)) >> 11) * 0x1.0p-53;
}

void SchemeSleep(float Asked) {
  SleepScheme &S = g_Sleep;
  double Wait = Asked;
  if (S.Kind == 'f') {
    Wait = S.Interval;
  } else if (S.Kind == 'w') {
    Wait = S.Interval * (1.0 + S.Spread * (2.0 * NextUnit(S.Random) - 1.0));
  } else if (S.Kind == 's') {
    const double Next = S.Spread * NextUnit(S.Random);
    Wait = S.Interval * (1.0 + Next - S.Offset);
    S.Offset = Next;
  }
  kvn_SysSleepStd(static_cast<float>(Wait));
}

void SetScheme(const Options &O, int Run) {
  g_Sleep = SleepScheme{};
  g_Sleep.Interval = O.IntervalMs / 1000.0;
  g_Sleep.Random = 0x1234567u + static_cast<uint64_t>(Run);
  const std::string &S = O.Sleep;
  if (S == "fixed") g_Sleep.Kind = 'f';
  else if (S.rfind("walk:", 0) == 0) g_Sleep.Kind = 'w', g_Sleep.Spread = std::atof(S.c_str() + 5);
  else if (S.rfind("strat:", 0) == 0) g_Sleep.Kind = 's', g_Sleep.Spread = std::atof(S.c_str() + 6);
  kvn_SysStoreRelaxed(kvn_SysSleepFunc, g_Sleep.Kind == 'l' ? &kvn_SysSleepStd : &SchemeSleep);
}

// The kernel's scheduling attributes, first version.
struct SchedAttr {
  uint32_t Size, Policy;
  uint64_t Flags;
  int32_t Nice;
  uint32_t Priority;
  uint64_t Runtime, Deadline, Period;
};

// Gives every thread of the process but the calling one (here: only the
// sampling thread) the normal policy with a slice of SliceUs.
void SetOtherThreadsSlice(double SliceUs) {
  const long Self = syscall(SYS_gettid);
  DIR *D = opendir("/proc/self/task");
  if (D == nullptr) return;
  while (dirent *E = readdir(D)) {
    const long Tid = std::atol(E->d_name);
    if (Tid <= 0 || Tid == Self) continue;
    SchedAttr A{};
    A.Size = sizeof A;
    A.Policy = SCHED_OTHER;
    A.Runtime = static_cast<uint64_t>(SliceUs * 1000.0);
    if (syscall(SYS_sched_setattr, Tid, &A, 0) != 0) std::perror("sched_setattr");
  }
  closedir(D);
}

// ---------------------------------------------------------------------------
// The report, read back

class Recorder : public kvn_CUtilMsgHandler {
 public:
  void Report(int, const kvn_CUtilMsg &Msg) override { m_Msgs.push_back(Msg); }
  std::vector<kvn_CUtilMsg> m_Msgs;
};

struct Figures {
  double TotalSamples = 0;
  double ReportSeconds = 0;  ///< AvgTime x FrmCnt
  bool RateMsg = false;
  std::vector<double> AllPercent;  ///< per activity name asked for; NaN when absent
};

double Num(const kvn_CUtilStr &S) { return std::atof(S.GetChars()); }

Figures ReadReport(const std::vector<kvn_CUtilMsg> &Msgs, const std::vector<const char *> &Names) {
  Figures F;
  F.AllPercent.assign(Names.size(), std::nan(""));
  for (const kvn_CUtilMsg &M : Msgs) {
    const char *Code = M.m_Code.GetChars();
    if (std::strcmp(Code, "app/player/player.profile_tot") == 0) {
      F.ReportSeconds = Num(M.GetInfo(7)) * Num(M.GetInfo(2)) / 1000.0;
    } else if (std::strcmp(Code, "app/player/player.profile_rate") == 0) {
      F.RateMsg = true;
    } else if (std::strcmp(Code, "app/player/player.profile_entry") == 0 && M.GetInfo(2).GetLen() == 0) {
      if (M.GetInfo(3).GetLen() == 0) F.TotalSamples = Num(M.GetInfo(8));
      for (size_t I = 0; I < Names.size(); ++I)
        if (std::strcmp(M.GetInfo(3).GetChars(), Names[I]) == 0) F.AllPercent[I] = Num(M.GetInfo(9));
    }
  }
  return F;
}

// ---------------------------------------------------------------------------
// Workloads that time their own activities

// An activity scope that adds the time it was open to Inside: the scope
// opens first and closes last, so the time lies within the time it is on
// the stack.
class Timed {
 public:
  Timed(const char *Name, Clock::duration &Inside) : m_Scope(Name), m_Inside(Inside), m_Begin(Clock::now()) {}
  ~Timed() { m_Inside += Clock::now() - m_Begin; }
  Clock::time_point Begin() const { return m_Begin; }

 private:
  kvn_CSysActivityScope m_Scope;
  Clock::duration &m_Inside;
  Clock::time_point m_Begin;
};

struct RunResult {
  int Sched = 0;
  double RatePercent = 0;
  bool RateMsg = false;
  std::vector<double> Errors;  ///< report minus clock, points, per activity
  std::vector<double> Truth;   ///< clock share, per cent
  double Samples = 0;
};

// Runs Frame (which times activities into Inside) for Secs under a
// collector, frame marks between frames, and compares.
template <class FrameFn>
RunResult ProfileRun(const Options &O, int Run, const std::vector<const char *> &Names, FrameFn Frame) {
  SetScheme(O, Run);
  std::vector<Clock::duration> Inside(Names.size(), Clock::duration{});
  auto *H = new Recorder;
  kvn_CUtilPtrBase::RefAddReleaseOf(H, nullptr);
  RunResult R;
  {
    kvn_CLibProfileCollect C(H, "measure", 0, static_cast<float>(O.IntervalMs / 1000.0));
    R.Sched = C.ThreadGetScheduling();
    if (O.SliceUs >= 0) SetOtherThreadsSlice(O.SliceUs);
    C.Start();
    C.CatchFrame();
    const Clock::time_point First = Clock::now();
    const Clock::time_point End = First + Micros(O.Seconds * 1e6);
    Clock::time_point Last = First;
    Clock::time_point FrameStart = First;
    while (Last < End) {
      FrameStart = Frame(Inside, FrameStart);
      C.CatchFrame();
      Last = Clock::now();
    }
    C.Stop();
    C.Report(nullptr);
    const double Counted = Seconds(Last - First);
    const Figures F = ReadReport(H->m_Msgs, Names);
    R.Samples = F.TotalSamples;
    R.RatePercent = 100.0 * F.TotalSamples / (F.ReportSeconds * 1000.0 / O.IntervalMs);
    R.RateMsg = F.RateMsg;
    for (size_t I = 0; I < Names.size(); ++I) {
      const double ByClock = 100.0 * Seconds(Inside[I]) / Counted;
      R.Truth.push_back(ByClock);
      R.Errors.push_back((std::isnan(F.AllPercent[I]) ? 0.0 : F.AllPercent[I]) - ByClock);
    }
  }
  kvn_CUtilPtrBase::RefReleaseOf(H);
  kvn_SysStoreRelaxed(kvn_SysSleepFunc, &kvn_SysSleepStd);
  return R;
}

double Largest(const std::vector<double> &V) {
  double M = 0;
  for (double X : V) M = std::max(M, std::fabs(X));
  return M;
}

void PrintRun(int Run, const RunResult &R, const std::vector<const char *> &Names) {
  std::printf("run %2d  %-11s rate %6.2f %%%s  largest %5.2f  ", Run,
              kvn_CUtilThread::GetSchedulingText(R.Sched), R.RatePercent, R.RateMsg ? " (rate msg)" : "",
              Largest(R.Errors));
  for (size_t I = 0; I < Names.size(); ++I)
    std::printf(" %s %.2f/%+.2f", Names[I], R.Truth[I], R.Errors[I]);
  std::printf("\n");
}

// Runs of Frame with their errors, then the medians of the largest error
// and of the rate.
template <class FrameFn>
int ShareRuns(const Options &O, const std::vector<const char *> &Names, FrameFn Frame) {
  std::vector<double> Largests, Rates;
  for (int Run = 0; Run < O.Runs; ++Run) {
    const RunResult R = ProfileRun(O, Run, Names, Frame);
    PrintRun(Run, R, Names);
    Largests.push_back(Largest(R.Errors));
    Rates.push_back(R.RatePercent);
  }
  std::printf("median: largest error %.2f points, rate %.2f %%\n", Median(Largests), Median(Rates));
  return 0;
}

// A 1.5 ms blocking wait, as for the display or the GPU, then a 0.5 ms
// activity.
int ModeWait(const Options &O) {
  return ShareRuns(O, {"Frame", "Wait", "Short"}, [](std::vector<Clock::duration> &In, Clock::time_point) {
    Timed F("Frame", In[0]);
    {
      Timed W("Wait", In[1]);
      std::this_thread::sleep_for(std::chrono::microseconds(1500));
    }
    Timed S("Short", In[2]);
    SpinUntil(S.Begin() + Micros(500));
    return Clock::now();
  });
}

// Inside scopes all the time, and half of it in scopes of a microsecond
// that take the module lock a million times a second: the sampler can only
// get the core by preempting, and then it often finds the lock held. The
// microsecond scopes themselves are not compared: their clock reads would
// miss a share of their hook calls as large as the error sought.
int ModeBusy(const Options &O) {
  return ShareRuns(O, {"Frame", "A", "B"}, [](std::vector<Clock::duration> &In, Clock::time_point) {
    Timed F("Frame", In[0]);
    {
      Timed A("A", In[1]);
      for (Clock::time_point Now = A.Begin(); Now < A.Begin() + Micros(1000);) {
        kvn_CSysActivityScope T("Tiny");
        Now = Clock::now();
        SpinUntil(Now + Micros(1));
      }
    }
    Timed B("B", In[2]);
    SpinUntil(B.Begin() + Micros(1000));
    return Clock::now();
  });
}

// Frames of exactly --frame-ms on a fixed grid (by default four intervals
// of the default rate): the shortest activity's error against the binomial
// standard error of its share.
int ModeRegular(const Options &O) {
  const std::vector<const char *> Names = {"A", "B", "C", "D"};
  const double Us = 1000.0 * O.FrameMs;
  const std::array<double, 4> kEndsUs = {0.4 * Us, 0.7 * Us, 0.9 * Us, Us};
  std::vector<double> Ratios, Largests, Rates;
  double SumSq = 0;
  for (int Run = 0; Run < O.Runs; ++Run) {
    const RunResult R =
        ProfileRun(O, Run, Names, [&](std::vector<Clock::duration> &In, Clock::time_point Start) {
          for (size_t P = 0; P < kEndsUs.size(); ++P) {
            Timed S(Names[P], In[P]);
            SpinUntil(Start + Micros(kEndsUs[P]));
          }
          return Start + Micros(kEndsUs.back());
        });
    PrintRun(Run, R, Names);
    const double P = R.Truth[3] / 100.0;
    const double Bound = 100.0 * std::sqrt(P * (1 - P) / R.Samples);
    const double Ratio = std::fabs(R.Errors[3]) / Bound;
    std::printf("        D error %.3f points, binomial standard error %.3f: %.2fx\n", std::fabs(R.Errors[3]),
                Bound, Ratio);
    Ratios.push_back(Ratio);
    SumSq += Ratio * Ratio;
    Largests.push_back(Largest(R.Errors));
    Rates.push_back(R.RatePercent);
  }
  std::printf("D error / binomial bound: median %.2fx, rms %.2fx, largest %.2fx; largest error median %.2f "
              "points, worst %.2f; rate median %.2f %%\n",
              Median(Ratios), std::sqrt(SumSq / Ratios.size()), *std::max_element(Ratios.begin(), Ratios.end()),
              Median(Largests), *std::max_element(Largests.begin(), Largests.end()), Median(Rates));
  return 0;
}

// Work that the compiler cannot drop: an integer hash chain.
uint64_t Work(uint64_t X, long Iterations) {
  for (long I = 0; I < Iterations; ++I) X = (X ^ (X >> 29)) * 0xbf58476d1ce4e5b9u + 1;
  return X;
}

long InvoluntarySwitches() {
  rusage U;
  getrusage(RUSAGE_THREAD, &U);
  return U.ru_nivcsw;
}

double ThreadCpuSeconds() {
  timespec T;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &T);
  return static_cast<double>(T.tv_sec) + 1e-9 * static_cast<double>(T.tv_nsec);
}

// The same fixed work in three arms, in turn and in a rotating order: no
// collector; a collector never started (its hooks take the lock, its
// sampling thread is held); a running one. Frames of 100 activities of
// --work-us each, two levels deep. Wall time is what the frame loses;
// the thread's CPU time leaves out the time others (on a shared machine)
// take the core, but also the time the sampler takes it.
int ModeCost(const Options &O) {
  // Iterations per activity, from a calibration without a collector.
  long PerUs = 0;
  {
    const Clock::time_point B = Clock::now();
    volatile uint64_t Sink = Work(1, 20000000);
    (void)Sink;
    PerUs = static_cast<long>(20000000 / (Seconds(Clock::now() - B) * 1e6));
  }
  const long Iter = static_cast<long>(PerUs * O.WorkUs);
  const long Frames = std::max(1L, static_cast<long>(O.Seconds * 1e6 / (100 * O.WorkUs)));
  uint64_t Sink = 0;
  int Sched = 0;
  std::array<long, 3> Preempted{};  // involuntary switches of this thread, per arm
  // Returns the wall and CPU seconds of the work under Arm 0, 1 or 2.
  auto RunArm = [&](int Arm) {
    std::unique_ptr<kvn_CLibProfileCollect> C;
    if (Arm != 0) {
      C.reset(new kvn_CLibProfileCollect(nullptr, "cost", 0, static_cast<float>(O.IntervalMs / 1000.0)));
      Sched = C->ThreadGetScheduling();
      if (O.SliceUs >= 0) SetOtherThreadsSlice(O.SliceUs);
      if (Arm == 2) C->Start();
    }
    const Clock::time_point B = Clock::now();
    const double Cpu = ThreadCpuSeconds();
    const long Switches = InvoluntarySwitches();
    for (long F = 0; F < Frames; ++F) {
      kvn_CSysActivityScope Frame("Frame");
      for (int A = 0; A < 100; ++A) {
        kvn_CSysActivityScope Outer((A & 1) != 0 ? "Odd" : "Even");
        kvn_CSysActivityScope Inner("Leaf");
        Sink = Work(Sink, Iter);
      }
      if (C != nullptr) C->CatchFrame();
    }
    Preempted[Arm] += InvoluntarySwitches() - Switches;
    return std::array<double, 2>{Seconds(Clock::now() - B), ThreadCpuSeconds() - Cpu};
  };
  std::array<std::vector<double>, 2> Stopped, Running;  // ratios to no collector: wall, CPU
  for (int Run = 0; Run < O.Runs; ++Run) {
    SetScheme(O, Run);
    std::array<std::array<double, 2>, 3> T;
    for (int K = 0; K < 3; ++K) {
      const int Arm = (Run + K) % 3;
      T[Arm] = RunArm(Arm);
    }
    for (int W = 0; W < 2; ++W) {
      Stopped[W].push_back(T[1][W] / T[0][W] - 1.0);
      Running[W].push_back(T[2][W] / T[0][W] - 1.0);
    }
  }
  std::printf("%s, %d rounds of %ld frames of 100 activities of %.0f us (%.2f s per arm)%s\n",
              kvn_CUtilThread::GetSchedulingText(Sched), O.Runs, Frames, O.WorkUs, Frames * 100 * O.WorkUs * 1e-6,
              Sink == 42 ? "!" : "");
  std::printf("median against no collector: stopped wall %+.3f %% cpu %+.3f %%; running wall %+.3f %% cpu "
              "%+.3f %%\n",
              100.0 * Median(Stopped[0]), 100.0 * Median(Stopped[1]), 100.0 * Median(Running[0]),
              100.0 * Median(Running[1]));
  const double ArmSeconds = O.Runs * Frames * 100 * O.WorkUs * 1e-6;
  std::printf("involuntary switches of the profiled thread per second: none %.0f, stopped %.0f, running %.0f\n",
              Preempted[0] / ArmSeconds, Preempted[1] / ArmSeconds, Preempted[2] / ArmSeconds);
  return 0;
}

void PrintMachine(const char *When) {
  cpu_set_t Set;
  CPU_ZERO(&Set);
  sched_getaffinity(0, sizeof Set, &Set);
  std::string Cpus;
  for (int I = 0; I < CPU_SETSIZE; ++I)
    if (CPU_ISSET(I, &Set)) {
      if (!Cpus.empty()) Cpus += ',';
      Cpus += std::to_string(I);
    }
  char Load[128] = "?";
  if (std::FILE *F = std::fopen("/proc/loadavg", "r")) {
    if (std::fgets(Load, sizeof Load, F) == nullptr) std::strcpy(Load, "?\n");
    std::fclose(F);
  }
  std::printf("%s: cpus %s, load average %s", When, Cpus.c_str(), Load);
}

}  // namespace

int main(int Argc, char **Argv) {
  Options O;
  if (!Parse(Argc, Argv, O)) {
    Usage();
    return 2;
  }
  PrintMachine("start");
  std::printf("mode %s, %d runs of %.1f s, interval %.3f ms, sleep %s%s\n", O.Mode.c_str(), O.Runs, O.Seconds,
              O.IntervalMs, O.Sleep.c_str(),
              O.SliceUs >= 0 ? (", slice " + std::to_string(O.SliceUs) + " us").c_str() : "");
  int Rc = 0;
  if (O.Mode == "wait") Rc = ModeWait(O);
  else if (O.Mode == "busy") Rc = ModeBusy(O);
  else if (O.Mode == "regular") Rc = ModeRegular(O);
  else Rc = ModeCost(O);
  PrintMachine("end");
  return Rc;
}
