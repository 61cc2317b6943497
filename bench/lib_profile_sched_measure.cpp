// Measures, by hand and in a Release build, how truthful the report stays
// when the sampling thread must share a core, whether its rate and late
// messages come exactly when its shares are wrong, and what the collector
// costs the profiled thread. Each run profiles a workload that times its
// own activities with the monotonic clock and compares the report's All
// shares with them; it says which of the rate and late messages were sent,
// and how late the sampler's sleeps returned after the deadline they slept
// to, as a sleep hook measures it from outside the library (the sample is
// taken right after, under the collector's lock).
//
// Pin the process with taskset. `check` runs the whole set on the first two
// CPUs it is given and ends with a summary to paste:
//   taskset -c 9,10 build/release/bench/lib_profile_sched_measure check
// demo on two CPUs (the scheduling KVN_THREAD_SCHED allows), wait and
// blocked on the first CPU alone with normal scheduling, truth on two.
// The single modes use the CPUs and the scheduling they are given.
// KVN_THREAD_SCHED=short-slice (or normal) measures the lower scheduling
// paths where real-time would be granted.
//
// Figures on the development machine (a virtual machine of 15 cores shared
// with other builds, load average 3 to 3.6, kernel 7.3, real-time granted,
// 1 ms interval, 2 s runs unless said), from check:
//   demo, two CPUs, 30 runs: no note in any; rate 99.94 to 100.05 %
//     (median 100.00); largest error 0.51 points (median), 0.81 at most;
//   the same with the short slice, 10 runs: no note, rate 99.50 to 100.00 %
//     (median 99.74), largest error at most 0.98 points;
//   wait (1.5 ms, then 0.5 ms of work), one CPU, normal, 30 runs: the late
//     note in every run, 22.6 points off at 99.4 % of the rate (medians);
//   blocked (0.3 ms, then 0.09 ms), one CPU, normal, 30 runs: the late note
//     in every run, 15.5 points off at 99.99 % of the rate (medians);
//   truth, two CPUs, 7 runs of 10 s: mean errors -0.017 (Frame), +0.037,
//     -0.170, +0.084, +0.048, -0.005 points, within one standard error for
//     3 of the 6; B (18.5 %) at 2.45 and Frame at 3.18 standard errors
//     (its scope is on the stack a little longer than its clock reads say);
//     each largest error 0.35 to 1.76 times the binomial bound (Frame's
//     bound is 0.008 points);
//   keep (load average 7 to 18, 3 runs each, 1 ms interval): every profiled
//     thread kept 100.00 % of the ticks in every run of: one thread of empty
//     scopes on the sampler's one core; 15 threads, one per core, empty or
//     0.05 us scopes; 64 threads on 3 cores, 0.05 us; 9 threads on one core,
//     empty scopes; depth 10 000 changing every 5 us on 2 cores; depth 200
//     changing every 60 ns on 2 cores (each check re-reads the top entries
//     only, so what limits it is a cache line's trip between the two cores,
//     some 100 to 300 ns a check, against the change rate: 64 checks
//     sufficed). Time per sample (the module lock's hold and a little): p99
//     5 to 8 us for shallow stacks, longest 20 to 76 us; depth 10 000 p99
//     77 us, longest 340 to 358 us; depth 65 536 p99 644 us, longest 701 to
//     817 us (copy, turn and page faults of the buffer it writes);
//   lateness of the sampler's wake-ups alone does not tell a healthy run
//     from a blocked one here (idle cores wake 20 to 90 us late); its waits
//     on a run queue do: longer than 0.02 ms in at most 1.2 per cent of a
//     healthy run's samples, 11.5 to 16.3 of a blocked one's, which is what
//     the library's late note counts.
// From sweep and healthy (load average 3.6 to 5.7, runs of 2 s):
//   sweep, one CPU, normal: all 175 runs more than 1.5 points off noted, in
//     each of two sweeps (160 and 157 by the state note); the 5 runs of 2 ms
//     waits before 0.02 ms of work are noted too, though only 0.9 to 1.0
//     points off: the samples miss that work whole (0.05 % of 1 %);
//   healthy, 30 runs each of two CPUs real-time, two CPUs normal and one CPU
//     with the real-time sampler, twice: no note on a run within 1.5 points;
//     the 16 runs of one set with normal scheduling that came out 2.1 to
//     12.9 points off (a busy machine) all noted. The state check's
//     difference in binomial standard errors, from a print in the check:
//     within 1.01 over those runs (0.43 root mean square), the threshold 1.5;
//   statecost, 5 rounds: states read per tick cost 4.3 us for 1 thread, 13.4
//     for 4, 29.1 for 63 (3.0, 13.0 and 29.2 before the sampler asked which
//     processor a ready thread waits for).
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "demo_workload.h"
#include "lib/profile/lib_profile_collect.h"
#include "lib/profile/lib_profile_write.h"
#include "lib/profile/lib_profile_frames.h"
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
double Min(const std::vector<double> &V) { return V.empty() ? std::nan("") : *std::min_element(V.begin(), V.end()); }
double Max(const std::vector<double> &V) { return V.empty() ? std::nan("") : *std::max_element(V.begin(), V.end()); }

// ---------------------------------------------------------------------------
// Options

struct Options {
  std::string Mode;
  int Runs = -1;        ///< < 0: the mode's default
  double Seconds = -1;  ///< < 0: the mode's default
  double IntervalMs = 1.0;
  std::string Sleep = "lib";  ///< lib, fixed, walk:S, strat:S or early:US
  double SliceUs = -1.0;      ///< >= 0: give the sampler a normal policy with this slice (0: default)
  double WaitUs = -1;         ///< wait: the blocking wait of a frame; < 0: the mode's default
  double WorkUs = -1;         ///< wait: the activity after it; cost: one activity; < 0: the mode's default
  double FrameMs = 4.0;       ///< regular: frame length
  int Busy = 1;               ///< shared: processes of endless work on the two CPUs
  int Threads = 1;            ///< keep: profiled threads, the constructing one and Threads - 1 added
  int Depth = 1;              ///< keep: open scopes of each thread, the top one opened and closed in a loop
};

void Usage() {
  std::printf(
      "Usage: lib_profile_sched_measure MODE [--runs N] [--seconds S] [--interval-ms MS]\n"
      "         [--sleep lib|fixed|walk:S|strat:S|early:US] [--slice-us US] [--wait-us US] [--work-us US]\n"
      "         [--frame-ms MS] [--busy N] [--threads N] [--depth D]\n"
      "Modes:\n"
      "  check    the whole set, then a summary: demo on the first two CPUs given, wait\n"
      "           and blocked on the first alone with normal scheduling, truth on two\n"
      "  demo     frames of an engine's leaves (nine activities in 10 ms), then a wait\n"
      "           for the display's next 60 Hz refresh (30 runs of 2 s)\n"
      "  wait     frames that wait --wait-us (default 1500, blocking) and then run an\n"
      "           activity of --work-us (default 500)\n"
      "  blocked  wait with 300 and 90: a thread that blocks most of the time\n"
      "  truth    frames of busy leaves of 2, 1, 0.5 and 0.25 ms and a 1.5 ms sleep\n"
      "           (7 runs of 10 s): each activity's mean error against its spread\n"
      "  busy     frames of two 1 ms activities, the first made of 1 us scopes: the\n"
      "           thread is inside scopes all the time\n"
      "  regular  frames of exactly --frame-ms (default 4): activities of 40, 30, 20\n"
      "           and 10 per cent of it\n"
      "  keep     --threads profiled threads (default 1), each holding --depth - 1\n"
      "           scopes (default 1) and opening and closing the top one around\n"
      "           --work-us of spinning (default 0: empty) without pause: the share of\n"
      "           the ticks that each thread keeps a sample of, and the sampler's\n"
      "           longest time per sample (the module lock's hold, and a little)\n"
      "  cost     fixed work in activities of --work-us (default 20), timed without a\n"
      "           collector, with a stopped one and with a running one, in turn\n"
      "  sweep    wait on the first CPU alone with normal scheduling over 36 cells of\n"
      "           waits 0.05-2 ms and work 0.02-1 ms (5 runs of 2 s each): is every run\n"
      "           more than 1.5 points off noted?\n"
      "  healthy  demo on two CPUs (default, then normal scheduling) and on one (30\n"
      "           runs each): a note on every run more than 1.5 points off, none else?\n"
      "  shared   the demo's engine of four threads on two CPUs shared with --busy\n"
      "           (default 1) spinning processes, 10 runs of 3 s: does the slow-frame\n"
      "           ranking put Decompress or a wait for a processor first?\n"
      "  statecost the sampler's processor time per 1 ms tick for 1, 4 and 63\n"
      "           profiled threads, with and without their states, beside a bare waker\n"
      "--sleep replaces the sampler's sleeps: lib keeps the library's, fixed sleeps\n"
      "exactly the interval, walk:S varies each by up to +-S intervals, strat:S puts\n"
      "each sample at a random point of the first S of its step, early:US keeps the\n"
      "library's times but wakes US microseconds early and spins to them (a sampler\n"
      "whose wake-ups are never late, for the rate it would keep).\n"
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
    else if (K == "--wait-us") O.WaitUs = std::atof(V.c_str());
    else if (K == "--work-us") O.WorkUs = std::atof(V.c_str());
    else if (K == "--frame-ms") O.FrameMs = std::atof(V.c_str());
    else if (K == "--busy") O.Busy = std::atoi(V.c_str());
    else if (K == "--threads") O.Threads = std::atoi(V.c_str());
    else if (K == "--depth") O.Depth = std::atoi(V.c_str());
    else return false;
  }
  if (Argc % 2 != 0) return false;
  for (const char *M : {"check", "demo", "wait", "blocked", "truth", "busy", "regular", "cost", "sweep", "healthy",
                        "shared", "statecost", "keep"})
    if (O.Mode == M) return true;
  return false;
}

// O with the mode's defaults where it leaves them open.
Options WithDefaults(Options O, const std::string &Mode) {
  O.Mode = Mode;
  const bool Truth = Mode == "truth", Demo = Mode == "demo";
  if (O.Runs < 0) O.Runs = Truth ? 7 : Demo ? 30 : 5;
  if (O.Seconds < 0) O.Seconds = Truth ? 10.0 : 2.0;
  if (O.WaitUs < 0) O.WaitUs = Mode == "blocked" ? 300 : 1500;
  if (O.WorkUs < 0) O.WorkUs = Mode == "blocked" ? 90 : Mode == "cost" ? 20 : Mode == "keep" ? 0 : 500;
  return O;
}

// ---------------------------------------------------------------------------
// Sleep schemes, through the system layer's sleep hook. Only the sampling
// thread sleeps through it here, and its state is set before the collector
// starts that thread.

struct SleepScheme {
  char Kind = 'l';  ///< l: the library's, f: fixed, w: walk, s: strat, e: early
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

// How late each sleep of the sampling thread returned after the time it
// asked to end at, in microseconds: measured here, outside the library, so
// that its own lateness count can be checked against it.
std::vector<double> g_LateUs;
// How long the sampling thread waited on a run queue before each of its
// runs after a sleep, in microseconds, from the kernel's count for the
// thread: lateness that the kernel's wake-up makes leaves it near zero, a
// wait for the core to come free does not.
std::vector<double> g_QueuedUs;

// The run-queue wait of the calling thread so far, in nanoseconds, or -1.
class QueueClock {
 public:
  QueueClock() : m_Fd(open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC)) {}
  ~QueueClock() {
    if (m_Fd >= 0) close(m_Fd);
  }
  QueueClock(const QueueClock &) = delete;
  QueueClock &operator=(const QueueClock &) = delete;
  long long Nanos() const {
    char Buf[96];
    const ssize_t N = m_Fd < 0 ? -1 : pread(m_Fd, Buf, sizeof Buf - 1, 0);
    if (N <= 0) return -1;
    Buf[N] = 0;
    unsigned long long Cpu = 0, Queued = 0;
    return std::sscanf(Buf, "%llu %llu", &Cpu, &Queued) == 2 ? static_cast<long long>(Queued) : -1;
  }

 private:
  int m_Fd;
};

void SchemeSleep(float Asked) {
  SleepScheme &S = g_Sleep;
  const Clock::time_point Entry = Clock::now();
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
  // One per sampling thread: each run starts a new one.
  static thread_local const QueueClock Queue;
  const long long QueuedBefore = Queue.Nanos();
  if (S.Kind == 'e') {
    // Wakes Spread microseconds before the time asked, then spins to it.
    kvn_SysSleepStd(static_cast<float>(Wait - 1e-6 * S.Spread));
    SpinUntil(Entry + Micros(1e6 * Wait));
  } else {
    kvn_SysSleepStd(static_cast<float>(Wait));
  }
  if (g_LateUs.size() < g_LateUs.capacity()) g_LateUs.push_back(1e6 * Seconds(Clock::now() - Entry) - 1e6 * Wait);
  const long long QueuedAfter = Queue.Nanos();
  if (QueuedBefore >= 0 && QueuedAfter >= 0 && g_QueuedUs.size() < g_QueuedUs.capacity())
    g_QueuedUs.push_back(1e-3 * static_cast<double>(QueuedAfter - QueuedBefore));
}

void SetScheme(const Options &O, int Run) {
  g_Sleep = SleepScheme{};
  g_Sleep.Interval = O.IntervalMs / 1000.0;
  g_Sleep.Random = 0x1234567u + static_cast<uint64_t>(Run);
  const std::string &S = O.Sleep;
  if (S == "fixed") g_Sleep.Kind = 'f';
  else if (S.rfind("walk:", 0) == 0) g_Sleep.Kind = 'w', g_Sleep.Spread = std::atof(S.c_str() + 5);
  else if (S.rfind("strat:", 0) == 0) g_Sleep.Kind = 's', g_Sleep.Spread = std::atof(S.c_str() + 6);
  else if (S.rfind("early:", 0) == 0) g_Sleep.Kind = 'e', g_Sleep.Spread = std::atof(S.c_str() + 6);
  g_LateUs.clear();
  g_LateUs.reserve(static_cast<size_t>(O.Seconds * 2000.0 / O.IntervalMs) + 1000);
  g_QueuedUs.clear();
  g_QueuedUs.reserve(g_LateUs.capacity());
  kvn_SysStoreRelaxed(kvn_SysSleepFunc, &SchemeSleep);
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
  bool LateMsg = false;
  double LatePercent = 0;  ///< the late message's share of late samples
  bool StateMsg = false;   ///< the state note on the constructing thread
  double StateSampled = 0, StateKernel = 0;  ///< its figures: samples found ready, the kernel's busy share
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
    } else if (std::strcmp(Code, "app/player/player.profile_late") == 0) {
      F.LateMsg = true;
      F.LatePercent = Num(M.GetInfo(1));
    } else if (std::strcmp(Code, "app/player/player.profile_state") == 0) {
      F.StateMsg = true;
      F.StateSampled = Num(M.GetInfo(2));
      F.StateKernel = Num(M.GetInfo(3));
    } else if (std::strcmp(Code, "app/player/player.profile_entry") == 0 && M.GetInfo(2).GetLen() == 0) {
      if (M.GetInfo(3).GetLen() == 0) F.TotalSamples = Num(M.GetInfo(8));
      for (size_t I = 0; I < Names.size(); ++I)
        if (std::strcmp(M.GetInfo(3).GetChars(), Names[I]) == 0) F.AllPercent[I] = Num(M.GetInfo(9));
    }
  }
  return F;
}

// ---------------------------------------------------------------------------
// Profiled runs of workloads that time their own activities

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

// Per-sleep times of the sampling thread in microseconds, sorted, with the
// share above each of kCutsUs: the candidates for a late threshold.
constexpr std::array<double, 9> kCutsUs = {10, 20, 30, 40, 50, 60, 80, 100, 200};

struct Spread {
  std::vector<double> Us;
  std::array<double, kCutsUs.size()> Above{};  ///< per cent of Us above each cut

  explicit Spread(std::vector<double> V = {}) : Us(std::move(V)) {
    std::sort(Us.begin(), Us.end());
    for (size_t K = 0; K < kCutsUs.size() && !Us.empty(); ++K) {
      const auto N = Us.end() - std::upper_bound(Us.begin(), Us.end(), kCutsUs[K]);
      Above[K] = 100.0 * static_cast<double>(N) / static_cast<double>(Us.size());
    }
  }
  double Quantile(double P) const {
    return Us.empty() ? std::nan("") : Us[static_cast<size_t>(P * static_cast<double>(Us.size() - 1))];
  }
  void PrintQuantiles() const {
    std::printf("p50 %.1f p90 %.1f p99 %.1f p99.9 %.1f max %.0f", Quantile(0.5), Quantile(0.9), Quantile(0.99),
                Quantile(0.999), Us.empty() ? std::nan("") : Us.back());
  }
};

struct RunResult {
  int Sched = 0;
  double RatePercent = 0;
  bool RateMsg = false;
  bool LateMsg = false;
  double LatePercent = 0;  ///< as the late message said
  bool StateMsg = false;
  double StateSampled = 0, StateKernel = 0;
  std::vector<double> Errors;  ///< report minus clock, points, per activity
  std::vector<double> Truth;   ///< clock share, per cent
  double Samples = 0;
  Spread Late;    ///< how late each sleep of the sampler returned, as the hook measures it
  Spread Queued;  ///< the sampler's run-queue wait after each sleep
};

// Runs Frame (which times activities into Inside, is given the time its
// frame should start and returns the next one's) for O.Seconds under a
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
    R.LateMsg = F.LateMsg;
    R.LatePercent = F.LatePercent;
    R.StateMsg = F.StateMsg;
    R.StateSampled = F.StateSampled;
    R.StateKernel = F.StateKernel;
    for (size_t I = 0; I < Names.size(); ++I) {
      const double ByClock = 100.0 * Seconds(Inside[I]) / Counted;
      R.Truth.push_back(ByClock);
      R.Errors.push_back((std::isnan(F.AllPercent[I]) ? 0.0 : F.AllPercent[I]) - ByClock);
    }
  }
  kvn_CUtilPtrBase::RefReleaseOf(H);
  kvn_SysStoreRelaxed(kvn_SysSleepFunc, &kvn_SysSleepStd);
  // The sampling thread has ended.
  R.Late = Spread(g_LateUs);
  R.Queued = Spread(g_QueuedUs);
  return R;
}

double Largest(const std::vector<double> &V) {
  double M = 0;
  for (double X : V) M = std::fabs(X) > std::fabs(M) ? X : M;
  return std::fabs(M);
}

// Per cut: the median share above it over Runs, and its range.
void PrintShares(const std::vector<RunResult> &Runs, Spread RunResult::*Which) {
  for (size_t K = 0; K < kCutsUs.size(); ++K) {
    std::vector<double> S;
    for (const RunResult &R : Runs) S.push_back((R.*Which).Above[K]);
    std::printf("%s%.0f %.2f [%.2f, %.2f]", K == 0 ? "" : "; ", kCutsUs[K], Median(S), Min(S), Max(S));
  }
}

void PrintRun(int Run, const RunResult &R, const std::vector<const char *> &Names) {
  std::printf("run %2d  %-11s rate %6.2f %%  largest %5.2f  ", Run, kvn_CUtilThread::GetSchedulingText(R.Sched),
              R.RatePercent, Largest(R.Errors));
  for (size_t I = 0; I < Names.size(); ++I)
    std::printf(" %s %.2f/%+.2f", Names[I], R.Truth[I], R.Errors[I]);
  std::printf("\n        messages: rate %s, late %s, state %s", R.RateMsg ? "sent" : "no", R.LateMsg ? "sent" : "no",
              R.StateMsg ? "sent" : "no");
  if (R.LateMsg) std::printf(" (%.1f %% late)", R.LatePercent);
  if (R.StateMsg) std::printf(" (ready in %.1f %% of samples, busy %.1f %% by the kernel)", R.StateSampled, R.StateKernel);
  std::printf("\n");
  for (const auto &[What, Which] : {std::pair{"sleeps late", &RunResult::Late}, std::pair{"queued", &RunResult::Queued}}) {
    const Spread &D = R.*Which;
    if (D.Us.empty()) continue;
    std::printf("        %s (us): ", What);
    D.PrintQuantiles();
    std::printf("; %% over");
    for (size_t K = 0; K < kCutsUs.size(); ++K) std::printf(" %.0f:%.2f", kCutsUs[K], D.Above[K]);
    std::printf("\n");
  }
}

// What a set of runs of one workload showed, for the summary.
struct Outcome {
  std::string What;  ///< workload and CPUs
  std::vector<RunResult> Runs;
  int Notes() const {
    int N = 0;
    for (const RunResult &R : Runs) N += R.RateMsg || R.LateMsg || R.StateMsg;
    return N;
  }
};

// One paragraph on a set of runs: scheduling, rate, messages, largest
// error, and the sampler's lateness (pooled quantiles, and the share of
// late sleeps per run: median [least, most]).
void PrintOutcome(const Outcome &S) {
  std::vector<double> Rates, Largests, Late, Queued;
  int RateMsgs = 0, LateMsgs = 0;
  for (const RunResult &R : S.Runs) {
    Rates.push_back(R.RatePercent);
    Largests.push_back(Largest(R.Errors));
    Late.insert(Late.end(), R.Late.Us.begin(), R.Late.Us.end());
    Queued.insert(Queued.end(), R.Queued.Us.begin(), R.Queued.Us.end());
    RateMsgs += R.RateMsg;
    LateMsgs += R.LateMsg;
  }
  std::printf("%s, %zu runs, %s:\n", S.What.c_str(), S.Runs.size(),
              S.Runs.empty() ? "-" : kvn_CUtilThread::GetSchedulingText(S.Runs[0].Sched));
  std::printf("  rate %% min %.2f median %.2f max %.2f; notes in %d runs (rate %d, late %d); largest error "
              "median %.2f max %.2f points\n",
              Min(Rates), Median(Rates), Max(Rates), S.Notes(), RateMsgs, LateMsgs, Median(Largests),
              Max(Largests));
  std::printf("  sleeps late (us): ");
  Spread(Late).PrintQuantiles();
  std::printf("\n    %% later than us, median [min, max] of the runs: ");
  PrintShares(S.Runs, &RunResult::Late);
  std::printf("\n  run-queue waits (us): ");
  Spread(Queued).PrintQuantiles();
  std::printf("\n    %% longer than us: ");
  PrintShares(S.Runs, &RunResult::Queued);
  std::printf("\n");
}

// Runs of Frame, each printed, then the paragraph on them all.
template <class FrameFn>
Outcome ShareRuns(const Options &O, const std::string &What, const std::vector<const char *> &Names,
                  FrameFn Frame) {
  Outcome S{What, {}};
  for (int Run = 0; Run < O.Runs; ++Run) {
    S.Runs.push_back(ProfileRun(O, Run, Names, Frame));
    PrintRun(Run, S.Runs.back(), Names);
    std::fflush(stdout);
  }
  PrintOutcome(S);
  return S;
}

// ---------------------------------------------------------------------------
// Workloads

// An engine's frame: an update and a render pass of long leaves (nine
// activities in about 10 ms, lengths varying by up to 15 per cent, a
// streaming spike in one frame of ten), then a blocking wait for the
// display's next refresh at 60 Hz.
Outcome ModeDemo(const Options &O, const std::string &What) {
  struct Leaf {
    int Parent;  ///< index of the enclosing activity in Names
    int Self;
    double Ms;
  };
  static const std::vector<const char *> Names = {"Frame", "Update",  "Physics", "AI",   "Animation", "Render",
                                                  "Cull",  "Shadows", "Draw",    "Streaming", "Present"};
  static constexpr std::array<Leaf, 6> kLeaves = {{{1, 2, 2.0}, {1, 3, 1.2}, {1, 4, 1.0},
                                                   {5, 6, 0.6}, {5, 7, 1.8}, {5, 8, 3.4}}};
  const Clock::duration Refresh = Micros(1e6 / 60.0);
  uint64_t Random = 0x5eed;
  return ShareRuns(O, What, Names, [&](std::vector<Clock::duration> &In, Clock::time_point Refreshed) {
    auto Jittered = [&](double Ms) { return Micros(1000.0 * Ms * (0.85 + 0.3 * NextUnit(Random))); };
    Timed F("Frame", In[0]);
    for (int Pass : {1, 5}) {
      Timed P(Names[Pass], In[Pass]);
      for (const Leaf &L : kLeaves) {
        if (L.Parent != Pass) continue;
        Timed T(Names[L.Self], In[L.Self]);
        SpinUntil(T.Begin() + Jittered(L.Ms));
      }
    }
    if (NextUnit(Random) < 0.1) {
      Timed T("Streaming", In[9]);
      SpinUntil(T.Begin() + Jittered(4.0));
    }
    // A frame that missed its refresh waits for the next one.
    Clock::time_point Next = Refreshed + Refresh;
    for (const Clock::time_point Now = Clock::now(); Next <= Now;) Next += Refresh;
    Timed W("Present", In[10]);
    std::this_thread::sleep_until(Next);
    return Next;
  });
}

// A blocking wait of --wait-us, as for the display or the GPU, then an
// activity of --work-us.
Outcome ModeWait(const Options &O, const std::string &What) {
  const double WaitUs = O.WaitUs, WorkUs = O.WorkUs;
  return ShareRuns(O, What, {"Frame", "Wait", "Work"}, [=](std::vector<Clock::duration> &In, Clock::time_point) {
    Timed F("Frame", In[0]);
    {
      Timed W("Wait", In[1]);
      std::this_thread::sleep_for(Micros(WaitUs));
    }
    Timed S("Work", In[2]);
    SpinUntil(S.Begin() + Micros(WorkUs));
    return Clock::now();
  });
}

// Busy leaves of 2, 1, 0.5 and 0.25 ms and a 1.5 ms sleep per frame, over
// several long runs: each activity's mean error over the runs against its
// standard error (a mean farther off than its spread explains is a bias of
// the sampler), and its largest error against the binomial bound of its
// share, sqrt(p (1 - p) / n) for n samples.
struct TruthRow {
  const char *Name;
  double Share;    ///< by the clock, per cent, mean over the runs
  double Mean;     ///< error, points
  double Sem;      ///< standard error of Mean
  double Largest;  ///< the largest error of a run, signed
  double Bound;    ///< the binomial bound of that run
};

std::vector<TruthRow> ModeTruth(const Options &O, const std::string &What, Outcome *Out) {
  static const std::vector<const char *> Names = {"Frame", "A", "B", "C", "D", "Sleep"};
  static constexpr std::array<double, 4> kLeafUs = {2000, 1000, 500, 250};
  Outcome S = ShareRuns(O, What, Names, [](std::vector<Clock::duration> &In, Clock::time_point) {
    Timed F("Frame", In[0]);
    for (size_t L = 0; L < kLeafUs.size(); ++L) {
      Timed T(Names[L + 1], In[L + 1]);
      SpinUntil(T.Begin() + Micros(kLeafUs[L]));
    }
    Timed W("Sleep", In[5]);
    std::this_thread::sleep_for(std::chrono::microseconds(1500));
    return Clock::now();
  });
  std::vector<TruthRow> Rows;
  const double N = static_cast<double>(S.Runs.size());
  for (size_t I = 0; I < Names.size(); ++I) {
    TruthRow T{Names[I], 0, 0, 0, 0, 0};
    double SumSq = 0;
    for (const RunResult &R : S.Runs) {
      T.Share += R.Truth[I] / N;
      T.Mean += R.Errors[I] / N;
      const double P = R.Truth[I] / 100.0;
      if (std::fabs(R.Errors[I]) >= std::fabs(T.Largest))
        T.Largest = R.Errors[I], T.Bound = 100.0 * std::sqrt(std::max(0.0, P * (1 - P)) / R.Samples);
    }
    for (const RunResult &R : S.Runs) SumSq += (R.Errors[I] - T.Mean) * (R.Errors[I] - T.Mean);
    T.Sem = N > 1 ? std::sqrt(SumSq / (N - 1) / N) : std::nan("");
    Rows.push_back(T);
  }
  if (Out != nullptr) *Out = S;
  return Rows;
}

void PrintTruth(const std::vector<TruthRow> &Rows) {
  std::printf("  activity   share %%  mean error  sem    |mean|/sem  within  largest  binomial  ratio\n");
  for (const TruthRow &T : Rows)
    std::printf("  %-9s %7.2f  %+9.3f  %6.3f  %6.2f     %-6s %+7.3f  %7.3f  %5.2fx\n", T.Name, T.Share, T.Mean,
                T.Sem, std::fabs(T.Mean) / T.Sem, std::fabs(T.Mean) <= T.Sem ? "yes" : "no", T.Largest, T.Bound,
                T.Bound > 0 ? std::fabs(T.Largest) / T.Bound : std::nan(""));
}

// Inside scopes all the time, and half of it in scopes of a microsecond
// that take the module lock a million times a second: the sampler can only
// get the core by preempting, and then it often finds the lock held. The
// microsecond scopes themselves are not compared: their clock reads would
// miss a share of their hook calls as large as the error sought.
Outcome ModeBusy(const Options &O, const std::string &What) {
  return ShareRuns(O, What, {"Frame", "A", "B"}, [](std::vector<Clock::duration> &In, Clock::time_point) {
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
              Median(Ratios), std::sqrt(SumSq / Ratios.size()), Max(Ratios), Median(Largests), Max(Largests),
              Median(Rates));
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

// ---------------------------------------------------------------------------
// keep: how many of the ticks each profiled thread keeps a sample of

// The sampling thread's ticks (returns from its sleep) and the longest time
// from a return to its next sleep: the sample, under the module lock.
std::atomic<long> g_Ticks{0};
std::vector<double> g_SampleUs;
void CountingSleep(float Asked) {
  static thread_local Clock::time_point Back{};
  if (Back != Clock::time_point{} && g_SampleUs.size() < g_SampleUs.capacity())
    g_SampleUs.push_back(1e6 * Seconds(Clock::now() - Back));
  kvn_SysSleepStd(Asked);
  Back = Clock::now();
  g_Ticks.fetch_add(1, std::memory_order_relaxed);
}

// Samples per thread over the complete frames.
struct ThreadCounter : kvn_CLibProfileFrameVisitor {
  std::vector<long> m_Cnt;
  void BeginPass(const kvn_CLibProfileWalkInfo &Info) override { m_Cnt.assign(Info.m_ThreadCnt, 0); }
  bool VisitFrame(const kvn_CLibProfileFrame &) override { return true; }
  void VisitSample(const kvn_CLibProfileSample &S) override { ++m_Cnt[S.GetThread()]; }
  bool EndPass(const kvn_CLibProfileWalkInfo &) override { return false; }
};

// One profiled thread's loop: Depth - 1 scopes held, the top one opened and
// closed around WorkUs of spinning, until Stop.
void KeepLoop(const Options &O, const std::atomic<bool> &Stop, const std::function<void()> &EveryFrame) {
  std::vector<std::unique_ptr<kvn_CSysActivityScope>> Held;
  static const char *const kLevels[] = {"L0", "L1", "L2", "L3"};
  for (int D = 0; D + 1 < O.Depth; ++D) Held.push_back(std::make_unique<kvn_CSysActivityScope>(kLevels[D % 4]));
  const Clock::duration Work = Micros(O.WorkUs);
  Clock::time_point NextFrame = Clock::now() + std::chrono::milliseconds(10);
  for (unsigned I = 0; !Stop.load(std::memory_order_relaxed); ++I) {
    {
      kvn_CSysActivityScope Top("top");
      if (O.WorkUs > 0) SpinUntil(Clock::now() + Work);
    }
    if (EveryFrame && (I & 63) == 0 && Clock::now() >= NextFrame) {
      EveryFrame();
      NextFrame += std::chrono::milliseconds(10);
    }
  }
  while (!Held.empty()) Held.pop_back();
}

int ModeKeep(const Options &O) {
  std::printf("keep: %d threads, depth %d, %.3f us in each top scope\n", O.Threads, O.Depth, O.WorkUs);
  std::vector<double> Worst, Mean, Longest, P99;
  for (int Run = 0; Run < O.Runs; ++Run) {
    g_Ticks = 0;
    g_SampleUs.clear();
    g_SampleUs.reserve(static_cast<size_t>(4.0 * O.Seconds / (O.IntervalMs * 1e-3)) + 16);
    kvn_SysStoreRelaxed(kvn_SysSleepFunc, &CountingSleep);
    std::atomic<bool> Stop{false};
    std::atomic<int> Ready{0};
    std::vector<long> Kept;
    long Ticks = 0;
    std::vector<std::thread> Added;
    {
      // Room for every tick's samples, with a tenth to spare.
      const double Positions = (1.1 * O.Seconds / (O.IntervalMs * 1e-3) + 100) * O.Threads * (O.Depth + 2);
      kvn_CLibProfileCollect C(nullptr, "keep", static_cast<int>(std::min(Positions, 1e9)),
                               static_cast<float>(O.IntervalMs * 1e-3));
      for (int T = 1; T < O.Threads; ++T)
        Added.emplace_back([&] {
          C.AddThread("added");
          ++Ready;
          KeepLoop(O, Stop, nullptr);
          C.RemoveThread();
        });
      while (Ready.load() < O.Threads - 1) std::this_thread::yield();
      C.Start();
      C.CatchFrame();
      const long FirstTick = g_Ticks.load();
      long LastTick = FirstTick;
      const Clock::time_point End = Clock::now() + Micros(1e6 * O.Seconds);
      std::atomic<bool> MainStop{false};
      std::thread Timer([&] {
        std::this_thread::sleep_until(End);
        MainStop = true;
      });
      KeepLoop(O, MainStop, [&] {
        C.CatchFrame();
        LastTick = g_Ticks.load();
      });
      Timer.join();
      C.Stop();
      Stop = true;
      for (std::thread &T : Added) T.join();
      ThreadCounter Counter;
      C.WalkFrames(nullptr, Counter);
      Kept = Counter.m_Cnt;
      Ticks = LastTick - FirstTick;
    }
    kvn_SysStoreRelaxed(kvn_SysSleepFunc, &kvn_SysSleepStd);
    double Low = 1e9, Sum = 0;
    for (long K : Kept) {
      const double Share = 100.0 * double(K) / double(Ticks);
      Low = std::min(Low, Share);
      Sum += Share;
    }
    std::vector<double> Us = g_SampleUs;
    std::sort(Us.begin(), Us.end());
    const double P = Us.empty() ? 0 : Us[std::min(Us.size() - 1, static_cast<size_t>(0.99 * double(Us.size())))];
    std::printf("run %d: %ld ticks; kept by the worst thread %.2f %%, mean %.2f %%; time per sample p99 %.1f us, "
                "longest %.1f us\n",
                Run, Ticks, Low, Sum / double(Kept.size()), P, Us.empty() ? 0.0 : Us.back());
    Worst.push_back(Low);
    Mean.push_back(Sum / double(Kept.size()));
    Longest.push_back(Us.empty() ? 0.0 : Us.back());
    P99.push_back(P);
  }
  std::printf("worst thread's share of ticks: median %.2f %% (%.2f to %.2f); mean thread's median %.2f %%\n",
              Median(Worst), Min(Worst), Max(Worst), Median(Mean));
  std::printf("time per sample: p99 median %.1f us; longest median %.1f us (%.1f to %.1f)\n", Median(P99),
              Median(Longest), Min(Longest), Max(Longest));
  return 0;
}

std::string LoadAverage() {
  char Load[128] = "?";
  if (std::FILE *F = std::fopen("/proc/loadavg", "r")) {
    if (std::fgets(Load, sizeof Load, F) == nullptr) std::strcpy(Load, "?");
    std::fclose(F);
  }
  std::string S = Load;
  while (!S.empty() && S.back() == '\n') S.pop_back();
  return S;
}

// The CPUs the calling thread may run on.
std::vector<int> AllowedCpus() {
  cpu_set_t Set;
  CPU_ZERO(&Set);
  sched_getaffinity(0, sizeof Set, &Set);
  std::vector<int> Cpus;
  for (int I = 0; I < CPU_SETSIZE; ++I)
    if (CPU_ISSET(I, &Set)) Cpus.push_back(I);
  return Cpus;
}

std::string CpuList(const std::vector<int> &Cpus) {
  std::string S;
  for (int C : Cpus) {
    if (!S.empty()) S += ',';
    S += std::to_string(C);
  }
  return S;
}

// Puts the calling thread, and so each sampling thread it starts later,
// on Cpus.
void Pin(const std::vector<int> &Cpus) {
  cpu_set_t Set;
  CPU_ZERO(&Set);
  for (int C : Cpus) CPU_SET(C, &Set);
  if (sched_setaffinity(0, sizeof Set, &Set) != 0) std::perror("sched_setaffinity");
}

// KVN_THREAD_SCHED set to Value while this lives (the library reads it when
// a collector raises its sampling thread), then as it was.
class SchedEnv {
 public:
  explicit SchedEnv(const char *Value) {
    if (const char *Old = std::getenv("KVN_THREAD_SCHED")) m_Old = Old, m_Had = true;
    setenv("KVN_THREAD_SCHED", Value, 1);
  }
  ~SchedEnv() { m_Had ? setenv("KVN_THREAD_SCHED", m_Old.c_str(), 1) : unsetenv("KVN_THREAD_SCHED"); }
  SchedEnv(const SchedEnv &) = delete;
  SchedEnv &operator=(const SchedEnv &) = delete;

 private:
  std::string m_Old;
  bool m_Had = false;
};

// The whole set, then a summary: the demo's frames on two CPUs must keep
// the rate and send no note; the waiting workloads on one CPU with normal
// scheduling, whose shares are wrong, must send a note in every run; the
// long runs on two CPUs show whether any activity's error has a bias.
int ModeCheck(const Options &Given) {
  const std::vector<int> Cpus = AllowedCpus();
  if (Cpus.size() < 2) {
    std::printf("check needs two CPUs (taskset -c A,B)\n");
    return 2;
  }
  const std::vector<int> Two = {Cpus[0], Cpus[1]}, One = {Cpus[0]};
  const std::string Start = LoadAverage();
  auto OneCpu = [&](const std::string &Mode) {
    Options O = WithDefaults(Given, Mode);
    if (Given.Runs < 0) O.Runs = 30;
    return O;
  };
  Pin(Two);
  std::printf("== demo, two CPUs\n");
  const Outcome Demo = ModeDemo(WithDefaults(Given, "demo"), "demo, two CPUs");
  Outcome Wait, Blocked;
  {
    Pin(One);
    SchedEnv Normal("normal");
    std::printf("== wait, one CPU\n");
    Wait = ModeWait(OneCpu("wait"), "wait 1.5 ms then 0.5 ms of work, one CPU");
    std::printf("== blocked, one CPU\n");
    Blocked = ModeWait(OneCpu("blocked"), "wait 0.3 ms then 0.09 ms of work, one CPU");
  }
  Pin(Two);
  std::printf("== truth, two CPUs\n");
  const Options TruthOpt = WithDefaults(Given, "truth");
  Outcome Truth;
  const std::vector<TruthRow> Rows = ModeTruth(TruthOpt, "truth, two CPUs", &Truth);
  Pin(Cpus);

  const Options DemoOpt = WithDefaults(Given, "demo");
  std::printf("\n== summary: cpus %s (one-CPU runs on %d), interval %.3f ms; load average at start %s, at end "
              "%s\n",
              CpuList(Two).c_str(), One[0], Given.IntervalMs, Start.c_str(), LoadAverage().c_str());
  std::printf("-- runs of %.1f s; lateness: deadline to the end of the sampler's sleep, by a hook\n",
              DemoOpt.Seconds);
  bool DemoHolds = Demo.Notes() == 0;
  for (const RunResult &R : Demo.Runs) DemoHolds = DemoHolds && R.RatePercent >= 99.5;
  PrintOutcome(Demo);
  std::printf("  => %s: every rate at least 99.5 %% and no note in any run\n", DemoHolds ? "holds" : "FAILS");
  for (const Outcome *S : {&Wait, &Blocked}) {
    PrintOutcome(*S);
    std::printf("  => %s: a note in every run (%d of %zu)\n",
                S->Notes() == static_cast<int>(S->Runs.size()) ? "holds" : "FAILS", S->Notes(), S->Runs.size());
  }
  std::printf("-- %d runs of %.1f s\n", TruthOpt.Runs, TruthOpt.Seconds);
  PrintOutcome(Truth);
  PrintTruth(Rows);
  return 0;
}

// ---------------------------------------------------------------------------
// The state check: every run whose shares are more than 1.5 points off must
// carry a note, and a run whose shares are right none.

constexpr double kOffPoints = 1.5;

// How a set of runs fared against the rule: runs off by more than
// kOffPoints with and without a note (any of rate, late, state; and the
// state note alone), runs within it with a note.
struct Judged {
  int Off = 0, OffNoted = 0, OffStateNoted = 0, Right = 0, RightNoted = 0, RightStateNoted = 0;
  void Add(const RunResult &R) {
    const bool Noted = R.RateMsg || R.LateMsg || R.StateMsg;
    if (Largest(R.Errors) > kOffPoints) {
      ++Off;
      OffNoted += Noted;
      OffStateNoted += R.StateMsg;
    } else {
      ++Right;
      RightNoted += Noted;
      RightStateNoted += R.StateMsg;
    }
  }
  bool Holds() const { return OffNoted == Off && RightNoted == 0; }
  void Print(const char *What) const {
    std::printf("  %s: %d runs more than %.1f points off, %d of them noted (%d by the state note); %d runs "
                "within, %d of them noted (%d by the state note) => %s\n",
                What, Off, kOffPoints, OffNoted, OffStateNoted, Right, RightNoted, RightStateNoted,
                Holds() ? "holds" : "FAILS");
  }
};

// The one-CPU sweep with normal scheduling: frames that wait (blocking)
// and then work, over a grid of waits and work lengths, --runs runs of
// --seconds each per cell (5 of 2 s by default).
int ModeSweep(const Options &Given) {
  static constexpr std::array<double, 6> kWaitsUs = {50, 100, 200, 500, 1000, 2000};
  static constexpr std::array<double, 6> kWorksUs = {20, 50, 100, 200, 500, 1000};
  const std::vector<int> Cpus = AllowedCpus();
  Pin({Cpus[0]});
  SchedEnv Normal("normal");
  Judged All;
  std::printf("cell (wait/work us): median largest error, runs noted (state note) of runs, runs off\n");
  std::vector<std::string> Lines;
  for (double WaitUs : kWaitsUs)
    for (double WorkUs : kWorksUs) {
      Options O = WithDefaults(Given, "wait");
      O.WaitUs = WaitUs;
      O.WorkUs = WorkUs;
      Judged Cell;
      std::vector<double> Largests;
      for (int Run = 0; Run < O.Runs; ++Run) {
        const RunResult R = ProfileRun(O, Run, {"Frame", "Wait", "Work"}, [=](std::vector<Clock::duration> &In,
                                                                             Clock::time_point) {
          Timed F("Frame", In[0]);
          {
            Timed W("Wait", In[1]);
            std::this_thread::sleep_for(Micros(WaitUs));
          }
          Timed S("Work", In[2]);
          SpinUntil(S.Begin() + Micros(WorkUs));
          return Clock::now();
        });
        Cell.Add(R);
        All.Add(R);
        Largests.push_back(Largest(R.Errors));
        std::printf("  %4.0f/%4.0f run %d: Work %.2f%% by clock, %+.2f points; largest %.2f; rate %.1f%%; notes: "
                    "rate %d late %d state %d (ready %.1f%%, kernel %.1f%%)\n",
                    WaitUs, WorkUs, Run, R.Truth[2], R.Errors[2], Largest(R.Errors), R.RatePercent, R.RateMsg,
                    R.LateMsg, R.StateMsg, R.StateSampled, R.StateKernel);
        std::fflush(stdout);
      }
      char Line[200];
      std::snprintf(Line, sizeof Line, "  %4.0f/%4.0f: %6.2f points, noted %d (%d) of %d, off %d%s", WaitUs, WorkUs,
                    Median(Largests), Cell.OffNoted + Cell.RightNoted, Cell.OffStateNoted + Cell.RightStateNoted,
                    Cell.Off + Cell.Right, Cell.Off, Cell.OffNoted < Cell.Off ? "  <= an off run unnoted" : "");
      Lines.push_back(Line);
    }
  std::printf("\n== sweep summary, cpu %d, normal scheduling\n", Cpus[0]);
  for (const std::string &L : Lines) std::printf("%s\n", L.c_str());
  All.Print("sweep");
  Pin(Cpus);
  return 0;
}

// Demo-like runs where the sampler is healthy or nearly so: two free CPUs
// with the scheduling the library gets, the same with normal scheduling,
// one CPU with the real-time sampler (--runs each, 30 by default).
int ModeHealthy(const Options &Given) {
  const std::vector<int> Cpus = AllowedCpus();
  if (Cpus.size() < 2) {
    std::printf("healthy needs two CPUs (taskset -c A,B)\n");
    return 2;
  }
  Options O = WithDefaults(Given, "demo");
  std::vector<std::pair<std::string, Outcome>> Sets;
  Pin({Cpus[0], Cpus[1]});
  Sets.emplace_back("two CPUs, default scheduling", ModeDemo(O, "demo, two CPUs, default"));
  {
    SchedEnv Normal("normal");
    Sets.emplace_back("two CPUs, normal scheduling", ModeDemo(O, "demo, two CPUs, normal"));
  }
  Pin({Cpus[0]});
  Sets.emplace_back("one CPU, default scheduling", ModeDemo(O, "demo, one CPU, default"));
  Pin(Cpus);
  std::printf("\n== healthy summary\n");
  for (const auto &[What, S] : Sets) {
    Judged J;
    for (const RunResult &R : S.Runs) J.Add(R);
    std::printf("%s (%s):\n", What.c_str(),
                S.Runs.empty() ? "-" : kvn_CUtilThread::GetSchedulingText(S.Runs[0].Sched));
    std::vector<double> Largests;
    for (const RunResult &R : S.Runs) Largests.push_back(Largest(R.Errors));
    std::printf("  largest error median %.2f, max %.2f points\n", Median(Largests), Max(Largests));
    J.Print(What.c_str());
  }
  return 0;
}

// The demo's engine (the main thread, the render thread, two workers) on
// the two CPUs given, which --busy processes of endless work share with it:
// in each of --runs runs (10 by default) of --seconds (3), the slow-frame
// analysis of every thread, ranked together as the demo ranks them; the
// first row should be the planted culprit (Decompress) or a thread's wait
// for a processor.
int ModeShared(const Options &Given, int Busy) {
  using namespace kvn_demo;
  const std::vector<int> Cpus = AllowedCpus();
  if (Cpus.size() < 2) {
    std::printf("shared needs two CPUs (taskset -c A,B)\n");
    return 2;
  }
  Pin({Cpus[0], Cpus[1]});
  std::vector<pid_t> Children;
  for (int I = 0; I < Busy; ++I) {
    const pid_t P = fork();
    if (P == 0) {
      volatile uint64_t X = 0;
      for (;;) X = X + 1;
    }
    if (P > 0) Children.push_back(P);
  }
  const int Runs = Given.Runs < 0 ? 10 : Given.Runs;
  const double Secs = Given.Seconds < 0 ? 3.0 : Given.Seconds;
  int Hits = 0, StrictHits = 0;
  std::map<std::string, int> Firsts;
  for (int Run = 0; Run < Runs; ++Run) {
    Engine E(2);
    auto *H = new Recorder;
    kvn_CUtilPtrBase::RefAddReleaseOf(H, nullptr);
    struct Row {
      std::string Thread;
      kvn_CLibProfileSlowActivity A;
    };
    std::vector<Row> Rows;
    kvn_CLibProfileSlowFrames Main;
    bool StateNote = false;
    {
      kvn_CLibProfileCollect C(H, "shared", 0, static_cast<float>(Given.IntervalMs / 1000.0));
      for (int T = 0; T < E.ThreadCnt(); ++T) E.Thread(T).RunOn([&] { C.AddThread(E.Thread(T).Name()); });
      FrameDice Dice;
      C.Start();
      C.CatchFrame();
      const Clock::time_point End = Clock::now() + Micros(Secs * 1e6);
      while (Clock::now() < End) {
        E.RunFrame(Dice);
        C.CatchFrame();
      }
      C.Stop();
      C.Report(nullptr);
      for (const kvn_CUtilMsg &M : H->m_Msgs)
        StateNote = StateNote || std::strcmp(M.m_Code.GetChars(), "app/player/player.profile_state") == 0;
      kvn_CUtilMemPoolHeap Pool;
      for (int T = 0; T <= E.ThreadCnt(); ++T) {
        kvn_CLibProfileSlowFrames S;
        std::array<kvn_CLibProfileSlowActivity, 5> Top;
        const int Cnt = kvn_LibProfileAnalyzeSlowFrames(C, &Pool, S, Top.data(), 5, T);
        if (T == 0) Main = S;
        for (int I = 0; I < Cnt; ++I) Rows.push_back({T == 0 ? "main" : E.Thread(T - 1).Name(), Top[I]});
      }
    }
    kvn_CUtilPtrBase::RefReleaseOf(H);
    std::stable_sort(Rows.begin(), Rows.end(),
                     [](const Row &A, const Row &B) { return A.A.m_Self.m_DiffMs > B.A.m_Self.m_DiffMs; });
    // The culprit shows on its worker (Decompress) or as the main thread's
    // wait for it (WaitJobs), as on free cores; Strict leaves WaitJobs out.
    const bool Strict = !Rows.empty() && (Rows[0].A.m_Waiting || std::strcmp(Rows[0].A.m_Name, "Decompress") == 0);
    const bool Hit = Strict || (!Rows.empty() && std::strcmp(Rows[0].A.m_Name, "WaitJobs") == 0);
    Hits += Hit;
    StrictHits += Strict;
    if (!Rows.empty()) ++Firsts[Rows[0].Thread + " " + Rows[0].A.m_Name];
    std::printf("run %d: frames %d, slow %.1f ms, typical %.1f ms, state note %s; first:", Run, Main.m_FrameCnt,
                Main.m_SlowMs, Main.m_TypicalMs, StateNote ? "yes" : "no");
    for (size_t I = 0; I < Rows.size() && I < 4; ++I)
      std::printf(" %s%s %s %+.2f", I == 0 ? "" : "| ", Rows[I].Thread.c_str(), Rows[I].A.m_Name,
                  Rows[I].A.m_Self.m_DiffMs);
    std::printf("%s\n", Hit ? "" : "   <= neither the culprit nor a wait for a processor");
    std::fflush(stdout);
  }
  for (pid_t P : Children) {
    kill(P, SIGKILL);
    waitpid(P, nullptr, 0);
  }
  Pin(Cpus);
  std::printf("\n== shared summary: cpus %d,%d with %d busy processes; the culprit (Decompress or WaitJobs) or a "
              "wait for a processor first in %d of %d runs => %s; Decompress or a wait alone in %d\n",
              Cpus[0], Cpus[1], Busy, Hits, Runs, Hits * 10 >= 9 * Runs ? "holds" : "FAILS", StrictHits);
  for (const auto &[What, N] : Firsts) std::printf("  first %d times: %s\n", N, What.c_str());
  return 0;
}

// The sampling thread's processor time per tick at a 1 ms interval, with
// 0 (constructing thread only), 3 and 62 added threads that sleep, with the
// states read and with the system layer made to say nothing of them, beside
// a thread that only sleeps 1 ms at a time: --runs rounds of --seconds (2)
// per arm, in turn. The process's CPU time over a run is the sampler's:
// every other thread sleeps.
int ModeStateCost(const Options &Given) {
  const int Runs = Given.Runs < 0 ? 5 : Given.Runs;
  const double Secs = Given.Seconds < 0 ? 2.0 : Given.Seconds;
  auto ProcessCpu = [] {
    timespec T;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &T);
    return static_cast<double>(T.tv_sec) + 1e-9 * static_cast<double>(T.tv_nsec);
  };
  static void (*const Std)(kvn_CSysThreadSchedFiles &, int, kvn_CSysThreadSched &) = kvn_SysThreadSchedReadFunc;
  auto CannotSay = +[](kvn_CSysThreadSchedFiles &, int, kvn_CSysThreadSched &Out) { Out = kvn_CSysThreadSched{}; };
  // Microseconds of processor per tick of: the bare waker, then for each
  // thread count the collector without and with the states.
  auto Waker = [&] {
    std::atomic<bool> Stop{false};
    std::atomic<long> Ticks{0};
    const double Cpu0 = ProcessCpu();
    std::thread W([&] {
      while (!Stop.load()) {
        kvn_SysSleepStd(0.001f);
        ++Ticks;
      }
    });
    std::this_thread::sleep_for(std::chrono::duration<double>(Secs));
    Stop = true;
    W.join();
    return 1e6 * (ProcessCpu() - Cpu0) / static_cast<double>(Ticks.load());
  };
  auto Collector = [&](int Added, bool States) {
    kvn_SysStoreRelaxed(kvn_SysThreadSchedReadFunc, States ? Std : CannotSay);
    kvn_CLibProfileCollect C(nullptr, "cost", 0, 0.001f);
    std::mutex M;
    std::condition_variable Cv;
    bool Stop = false;
    std::atomic<int> Ready{0};
    std::vector<std::thread> Threads;
    for (int I = 0; I < Added; ++I)
      Threads.emplace_back([&] {
        C.AddThread("sleeper");
        ++Ready;
        std::unique_lock<std::mutex> L(M);
        Cv.wait(L, [&] { return Stop; });
      });
    while (Ready.load() < Added) std::this_thread::yield();
    C.Start();
    C.CatchFrame();
    const double Cpu0 = ProcessCpu();
    const Clock::time_point B = Clock::now();
    for (Clock::time_point End = B + Micros(Secs * 1e6); Clock::now() < End;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      C.CatchFrame();
    }
    const double Cpu = ProcessCpu() - Cpu0, Wall = Seconds(Clock::now() - B);
    C.Stop();
    {
      std::lock_guard<std::mutex> L(M);
      Stop = true;
    }
    Cv.notify_all();
    for (std::thread &T : Threads) T.join();
    kvn_SysStoreRelaxed(kvn_SysThreadSchedReadFunc, Std);
    return 1e6 * Cpu / (Wall * 1000.0);  // per asked tick
  };
  static constexpr std::array<int, 3> kAdded = {0, 3, 62};
  std::vector<double> Bare;
  std::array<std::array<std::vector<double>, 2>, kAdded.size()> Arms;
  for (int Run = 0; Run < Runs; ++Run) {
    Bare.push_back(Waker());
    for (size_t K = 0; K < kAdded.size(); ++K)
      for (int States = 0; States < 2; ++States) Arms[K][States].push_back(Collector(kAdded[K], States != 0));
    std::printf("round %d done\n", Run);
    std::fflush(stdout);
  }
  auto Show = [](const std::vector<double> &V) {
    std::printf("median %6.2f us [%6.2f, %6.2f]", Median(V), Min(V), Max(V));
  };
  std::printf("\n== processor time per 1 ms tick, %d rounds of %.1f s\n  bare 1 ms waker:           ", Runs, Secs);
  Show(Bare);
  std::printf("\n");
  for (size_t K = 0; K < kAdded.size(); ++K)
    for (int States = 0; States < 2; ++States) {
      std::printf("  %2d profiled threads, %s: ", kAdded[K] + 1, States ? "states read  " : "no states    ");
      Show(Arms[K][States]);
      std::printf("\n");
    }
  return 0;
}

void PrintMachine(const char *When) {
  std::printf("%s: cpus %s, load average %s\n", When, CpuList(AllowedCpus()).c_str(), LoadAverage().c_str());
}

}  // namespace

int main(int Argc, char **Argv) {
  Options Given;
  if (!Parse(Argc, Argv, Given)) {
    Usage();
    return 2;
  }
  const Options O = WithDefaults(Given, Given.Mode);
  PrintMachine("start");
  std::printf("mode %s, interval %.3f ms, sleep %s%s\n", O.Mode.c_str(), O.IntervalMs, O.Sleep.c_str(),
              O.SliceUs >= 0 ? (", slice " + std::to_string(O.SliceUs) + " us").c_str() : "");
  if (O.Mode != "check")
    std::printf("%d runs of %.1f s\n", O.Runs, O.Seconds);
  int Rc = 0;
  const std::string Cpus = CpuList(AllowedCpus()) + " (" + std::to_string(AllowedCpus().size()) + " CPUs)";
  if (O.Mode == "check") Rc = ModeCheck(Given);
  else if (O.Mode == "demo") ModeDemo(O, "demo, cpus " + Cpus);
  else if (O.Mode == "wait" || O.Mode == "blocked")
    ModeWait(O, O.Mode + " " + std::to_string(static_cast<int>(O.WaitUs)) + " us then " +
                    std::to_string(static_cast<int>(O.WorkUs)) + " us, cpus " + Cpus);
  else if (O.Mode == "truth") PrintTruth(ModeTruth(O, "truth, cpus " + Cpus, nullptr));
  else if (O.Mode == "busy") ModeBusy(O, "busy, cpus " + Cpus);
  else if (O.Mode == "regular") Rc = ModeRegular(O);
  else if (O.Mode == "sweep") Rc = ModeSweep(Given);
  else if (O.Mode == "healthy") Rc = ModeHealthy(Given);
  else if (O.Mode == "shared") Rc = ModeShared(Given, Given.Busy);
  else if (O.Mode == "statecost") Rc = ModeStateCost(Given);
  else if (O.Mode == "keep") Rc = ModeKeep(O);
  else Rc = ModeCost(O);
  PrintMachine("end");
  return Rc;
}
