// Stress test of the collector under real sampling: the profiled thread runs
// frames of random nested activities and drives the collector at random,
// six other threads begin and end activities without pause, another thread
// asks for reports, and collectors come and go while all of them keep
// running. Every report must pass the consistency check. It exists to shake
// out races, lost locks and corrupted reports that single-step tests cannot
// reach; the sanitizer builds make any race or leak on the way fatal.
//
// Bounded to about two seconds; KVN_STRESS_SECONDS=<s> runs the random
// phase longer, KVN_STRESS_SEED=<n> picks another seed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "profile_report_model.h"
#include "profile_test_support.h"

namespace {

using Clock = std::chrono::steady_clock;
using kvn_test::RecordedMsg;

using kvn_test::g_OddNames;
constexpr int kNameCnt = kvn_test::kOddNameCnt;

// Sample limits of the collectors: tiny ones fill at once and keep the full
// buffer's paths busy, large ones keep frames for the reports. 0 is the
// default limit.
const int g_Limits[] = {1, 2, 3, 7, 16, 64, 1000, 4096, 4096, 65536, 0};

double EnvNumber(const char *Name, double Default) {
  const char *V = std::getenv(Name);
  return V != nullptr && *V != '\0' ? std::atof(V) : Default;
}

// Problems found anywhere, kept for the main thread to fail on.
class ProblemLog {
 public:
  void Add(const std::string &What) {
    std::lock_guard<std::mutex> Lock(m_Mutex);
    ++m_Cnt;
    if (m_Problems.size() < 20) m_Problems.push_back(What);
  }
  std::vector<std::string> Take(long *Cnt) {
    std::lock_guard<std::mutex> Lock(m_Mutex);
    *Cnt = m_Cnt;
    return m_Problems;
  }

 private:
  std::mutex m_Mutex;
  long m_Cnt = 0;
  std::vector<std::string> m_Problems;
};

// Keeps each report's messages on the thread that asked for it (a report
// runs and sends on its caller's thread), checks every buffer-full message
// on the spot, and flags a report whose messages come from two threads.
class StressHandler : public kvn_CUtilMsgHandler {
 public:
  /// Must be set before the first message.
  void SetLog(ProblemLog *Log) { m_Log = Log; }
  void Report(int Level, const kvn_CUtilMsg &Msg) override {
    RecordedMsg R = kvn_test::RecordOf(Level, Msg);
    if (R.Code == "app/player/player.profile_full") {
      m_FullCnt.fetch_add(1, std::memory_order_relaxed);
      // The info string carries the limit: "limit=<n>".
      if (R.Level != 1 || R.Values.size() != 2 || R.Values[0] != "limit=" + R.Values[1] ||
          R.Text != "Profile: Sample limit [1] reached. No more data will be collected. ")
        m_Log->Add("bad buffer-full message: " + R.Formatted);
      return;
    }
    {
      std::lock_guard<std::mutex> Lock(m_Mutex);
      if (R.Code == "app/player/player.profile_evaluating") m_Owner = std::this_thread::get_id();
      else if (m_Owner != std::this_thread::get_id()) m_Log->Add("report messages from two threads: " + R.Formatted);
    }
    t_Msgs.push_back(std::move(R));
  }
  /// The messages sent on the calling thread since its last Take.
  static std::vector<RecordedMsg> Take() { return std::exchange(t_Msgs, {}); }
  long FullCnt() const { return m_FullCnt.load(std::memory_order_relaxed); }

 private:
  static inline thread_local std::vector<RecordedMsg> t_Msgs;
  ProblemLog *m_Log = nullptr;
  std::mutex m_Mutex;
  std::thread::id m_Owner;
  std::atomic<long> m_FullCnt{0};
};

struct Totals {
  std::atomic<long> Activities{0}, OtherActivities{0}, Samples{0}, Frames{0}, Reports{0}, OtherReports{0},
      Collectors{0}, Starts{0}, Stops{0}, Resets{0};
};

// Reports on the calling thread and checks what comes back.
void CheckedReport(kvn_CLibProfileCollect *C, ProblemLog &Log, Totals &Tot, std::atomic<long> &Reports,
                   bool OwnPool) {
  kvn_CUtilMemPoolHeap Pool;
  C->Report(OwnPool ? nullptr : &Pool);
  const kvn_test::ParsedReport R = kvn_test::ParseReport(StressHandler::Take());
  for (const std::string &P : kvn_test::CheckConsistent(R)) Log.Add("report: " + P);
  if (!R.Entries.empty()) Tot.Samples.fetch_add(R.Entries[0].All, std::memory_order_relaxed);
  Reports.fetch_add(1, std::memory_order_relaxed);
}

// The collector that other threads may report on, swapped by the profiled
// thread; a report holds m_Mutex so that the collector outlives it.
struct Shared {
  std::mutex m_Mutex;
  kvn_CLibProfileCollect *m_Current = nullptr;
  void Set(kvn_CLibProfileCollect *C) {
    std::lock_guard<std::mutex> Lock(m_Mutex);
    m_Current = C;
  }
};

// The profiled thread's side: frames of random nested activities, the
// collector's operations at random, and collectors replaced now and then.
class ProfiledThread {
 public:
  ProfiledThread(unsigned Seed, StressHandler *Handler, Shared &Sh, ProblemLog &Log, Totals &Tot)
      : m_Rng(Seed), m_Handler(Handler), m_Shared(Sh), m_Log(Log), m_Tot(Tot) {}
  ~ProfiledThread() { Destroy(); }

  void Build() {
    const int Limit = g_Limits[m_Rng() % std::size(g_Limits)];
    const int Effective = Limit > 0 ? Limit : 1048576;
    m_C = new kvn_CLibProfileCollect(m_Handler, ("limit=" + std::to_string(Effective)).c_str(), Limit, 0.0001f);
    m_Tot.Collectors.fetch_add(1, std::memory_order_relaxed);
    m_Shared.Set(m_C);
  }
  void Destroy() {
    if (m_C == nullptr) return;
    m_Shared.Set(nullptr);  // waits for a report in progress on another thread
    delete m_C;
    m_C = nullptr;
  }

  /// One frame of nested activities, then the frame mark and, at random, a
  /// control operation.
  void Frame() {
    Nest(0);
    m_C->CatchFrame();
    m_Tot.Frames.fetch_add(1, std::memory_order_relaxed);
    const unsigned Op = m_Rng() % 1000;
    if (Op < 40) {
      m_C->Start();
      m_Tot.Starts.fetch_add(1, std::memory_order_relaxed);
    } else if (Op < 60) {
      m_C->Stop();
      m_Tot.Stops.fetch_add(1, std::memory_order_relaxed);
    } else if (Op < 70) {
      m_C->Reset();
      m_Tot.Resets.fetch_add(1, std::memory_order_relaxed);
    } else if (Op < 85) {
      CheckedReport(m_C, m_Log, m_Tot, m_Tot.Reports, Op % 2 == 0);
    } else if (Op < 88) {
      Destroy();
      Build();
      if (m_Rng() % 4 != 0) m_C->Start();
    }
    CheckCounters();
  }

  /// Destroys and builds collectors back to back, in each of the three
  /// states, with a little work on each.
  void Churn(int Cnt) {
    for (int I = 0; I < Cnt; ++I) {
      Destroy();
      Build();
      if (I % 3 != 0) m_C->Start();
      if (I % 3 == 2) m_C->Stop();
      kvn_CSysActivityScope S(g_OddNames[I % kNameCnt]);
      m_Tot.Activities.fetch_add(1, std::memory_order_relaxed);
      m_C->CatchFrame();
      m_C->CatchFrame();
    }
  }

  kvn_CLibProfileCollect *Get() const { return m_C; }

 private:
  static void Spin(std::chrono::microseconds D) {
    const auto End = Clock::now() + D;
    while (Clock::now() < End) {
    }
  }

  void Nest(int Depth) {
    kvn_CSysActivityScope Scope(g_OddNames[m_Rng() % kNameCnt]);
    m_Tot.Activities.fetch_add(1, std::memory_order_relaxed);
    Spin(std::chrono::microseconds(m_Rng() % 60));
    // A mark or a report in the middle of the frame, with activities open.
    const unsigned Odd = m_Rng() % 400;
    if (Odd == 0) m_C->CatchFrame();
    if (Odd == 1) CheckedReport(m_C, m_Log, m_Tot, m_Tot.Reports, false);
    if (Depth >= 6) return;
    for (unsigned Children = m_Rng() % 3; Children > 0; --Children) Nest(Depth + 1);
  }

  // The buffer and its counters stay sound whatever runs at the same time.
  void CheckCounters() {
    if (const char *Broken = kvn_CLibProfileCollectTestPeer(m_C).Check()) m_Log.Add(std::string("buffer: ") + Broken);
  }

  std::mt19937 m_Rng;
  StressHandler *m_Handler;
  Shared &m_Shared;
  ProblemLog &m_Log;
  Totals &m_Tot;
  kvn_CLibProfileCollect *m_C = nullptr;
};

TEST(ProfileStress, SamplingControlReportsAndCollectorsComingAndGoing) {
  const double Seconds = EnvNumber("KVN_STRESS_SECONDS", 1.5);
  const unsigned Seed = static_cast<unsigned>(EnvNumber("KVN_STRESS_SEED", 20260301));
  std::printf("seed %u, random phase %.2f s\n", Seed, Seconds);

  ProblemLog Log;
  Totals Tot;
  Shared Sh;
  kvn_test::HandlerRef<StressHandler> Handler;
  Handler->SetLog(&Log);

  std::atomic<bool> Done{false};
  std::vector<std::thread> Others;
  for (int T = 0; T < 6; ++T) {
    Others.emplace_back([&, T] {
      long Cnt = 0;
      for (unsigned I = T; !Done.load(std::memory_order_relaxed); ++I) {
        kvn_CSysActivityScope Outer(g_OddNames[I % kNameCnt]);
        kvn_CSysActivityScope Inner(g_OddNames[(I * 7 + 3) % kNameCnt]);
        { kvn_CSysActivityScope Leaf(g_OddNames[(I * 5 + 1) % kNameCnt]); }
        Cnt += 3;
        // Room for the profiled and the sampling thread on a small machine.
        if (I % 64 == 0) std::this_thread::yield();
      }
      Tot.OtherActivities.fetch_add(Cnt, std::memory_order_relaxed);
    });
  }
  std::thread Reporter([&] {
    for (unsigned I = 0; !Done.load(std::memory_order_relaxed); ++I) {
      {
        std::lock_guard<std::mutex> Lock(Sh.m_Mutex);
        if (Sh.m_Current != nullptr) CheckedReport(Sh.m_Current, Log, Tot, Tot.OtherReports, I % 3 == 0);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });

  {
    ProfiledThread Profiled(Seed, Handler.Get(), Sh, Log, Tot);
    Profiled.Build();
    Profiled.Get()->Start();
    const auto End = Clock::now() + std::chrono::duration<double>(Seconds);
    while (Clock::now() < End) Profiled.Frame();
    Profiled.Churn(100);
  }

  Done = true;
  Reporter.join();
  for (std::thread &T : Others) T.join();

  EXPECT_EQ(kvn_SysActivityBeginFunc, &kvn_SysActivityBeginStd);
  EXPECT_EQ(kvn_SysActivityEndFunc, &kvn_SysActivityEndStd);
  long ProblemCnt = 0;
  const std::vector<std::string> Problems = Log.Take(&ProblemCnt);
  EXPECT_EQ(ProblemCnt, 0);
  for (const std::string &P : Problems) ADD_FAILURE() << P;
  EXPECT_GT(Tot.Reports + Tot.OtherReports, 0);
  // How many samples reach the reports depends on the scheduler (none under
  // valgrind, which runs one thread at a time), so it is shown, not checked.

  std::printf(
      "activities begun: %ld on the profiled thread, %ld on six others\n"
      "frames marked: %ld; starts %ld, stops %ld, resets %ld\n"
      "reports: %ld on the profiled thread, %ld on another; samples counted by them: %ld\n"
      "buffer-full messages: %ld; collectors built: %ld\n",
      Tot.Activities.load(), Tot.OtherActivities.load(), Tot.Frames.load(), Tot.Starts.load(), Tot.Stops.load(),
      Tot.Resets.load(), Tot.Reports.load(), Tot.OtherReports.load(), Tot.Samples.load(), Handler->FullCnt(),
      Tot.Collectors.load());
}

}  // namespace
