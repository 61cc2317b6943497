// Bad input from the application, each met the way the collector promises:
// activities left open across a collector's life, the smallest sample
// limits, handlers that throw from or re-enter the collector, the full
// buffer across Stop and Start, reports from another thread, two collectors
// at once, failing allocations and pools, very deep stacks and very short
// intervals. None of them may crash, hang, leak or corrupt a report.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "profile_report_model.h"
#include "profile_test_support.h"

namespace {

using kvn_test::Frame;
using kvn_test::HandlerRef;
using kvn_test::ParseReport;
using kvn_test::RecordedMsg;
using kvn_test::RecordingHandler;
using kvn_test::Stack;
using kvn_test::SteppedCollector;
using Pos = std::vector<std::string>;
using testing::IsEmpty;

constexpr const char *kFull = "app/player/player.profile_full";

size_t CountCode(const std::vector<RecordedMsg> &Msgs, const std::string &Code) {
  size_t N = 0;
  for (const RecordedMsg &M : Msgs) N += M.Code == Code;
  return N;
}

// Reports into a fresh pool, checks consistency and returns the report.
kvn_test::ParsedReport CheckedReport(kvn_CLibProfileCollect *C, RecordingHandler *H) {
  EXPECT_EQ(kvn_CLibProfileCollectTestPeer(C).Check(), nullptr);
  H->Take();
  kvn_CUtilMemPoolHeap Pool;
  C->Report(&Pool);
  kvn_test::ParsedReport R = ParseReport(H->Take());
  EXPECT_THAT(kvn_test::CheckConsistent(R), IsEmpty());
  return R;
}

// Would hang if the calling thread, or any other, still held the lock.
void ExpectLockFree() {
  std::thread([] { kvn_CUtilMutexLock Lock(&kvn_CLibProfileActivity::m_Mutex); }).join();
}

void ExpectStandardHooks() {
  EXPECT_EQ(kvn_SysLoadRelaxed(kvn_SysActivityBeginFunc), &kvn_SysActivityBeginStd);
  EXPECT_EQ(kvn_SysLoadRelaxed(kvn_SysActivityEndFunc), &kvn_SysActivityEndStd);
}

// ---------------------------------------------------------------------------
// Activities open across a collector's life

// The sampling thread takes its last sample while the activities are still
// open, the tracker forgets them, and their ends reach the standard hooks.
TEST(ProfileReliability, ActivitiesOpenAtDestructionEndHarmlessly) {
  for (bool Running : {true, false}) {
    SCOPED_TRACE(Running ? "destroyed running" : "destroyed stopped");
    std::optional<SteppedCollector> C(std::in_place);
    (*C)->Start();
    auto Outer = std::make_unique<kvn_CSysActivityScope>("outer");
    auto Inner = std::make_unique<kvn_CSysActivityScope>("inner");
    C->Gate().Step();
    EXPECT_EQ(C->Peer().Positions(), (Pos{"inner", "outer", "#"}));
    if (!Running) (*C)->Stop();
    C.reset();
    ExpectStandardHooks();
    EXPECT_EQ(kvn_CLibProfileActivity::m_Root, nullptr);
    Inner.reset();
    Outer.reset();
    // A new collector starts from an empty stack.
    SteppedCollector Next;
    Next->Start();
    Next.Gate().Step();
    { kvn_CSysActivityScope S("new"); }
    EXPECT_EQ(Next.Peer().Positions(), (Pos{"#"}));
  }
}

// ---------------------------------------------------------------------------
// The smallest sample limits

// With one or two positions almost every sample or frame end fills the
// buffer: the positions, the report and the single buffer-full message must
// still be what the buffer rules say.
TEST(ProfileReliability, SampleLimitsOfOneAndTwo) {
  struct Case {
    int Limit;
    Stack Sample;
    Pos Want;    ///< positions after one sample and the next mark
    int Frames;  ///< complete frames in the report
  };
  const Case Cases[] = {
      {1, {}, {"#"}, 0},                 // no room for the frame end
      {1, {"A"}, {"A"}, 0},              // the sample is cut: no marker
      {1, {"A", "B"}, {"B"}, 0},         // innermost name first, the rest dropped
      {2, {}, {"#", "|"}, 1},            // the frame end takes the last position
      {2, {"A"}, {"A", "#"}, 0},         // the sample fills it, no room for the frame end
      {2, {"A", "B", "C"}, {"C", "B"}, 0},
  };
  for (const Case &K : Cases) {
    SCOPED_TRACE("limit " + std::to_string(K.Limit) + ", " + std::to_string(K.Sample.size()) + " names");
    SteppedCollector C(K.Limit);
    C->Start();
    C->CatchFrame();
    C.Sample(K.Sample);
    C->CatchFrame();
    EXPECT_EQ(C.Peer().Positions(), K.Want);
    EXPECT_EQ(C.Peer().FrameSampleCnt(), K.Limit);
    auto Msgs = C.Handler()->Take();
    ASSERT_EQ(Msgs.size(), 1u);
    EXPECT_EQ(Msgs[0].Code, kFull);
    EXPECT_EQ(Msgs[0].Values, (std::vector<std::string>{"test", std::to_string(K.Limit)}));
    // A frame that found no room for its end adds nothing to the totals.
    EXPECT_EQ(C.Peer().TotActivityCnt(), 0u);
    // Full: later samples, marks and reports change nothing and say nothing more.
    for (int I = 0; I < 3; ++I) {
      C.Sample({"late"});
      C->CatchFrame();
    }
    EXPECT_EQ(C.Peer().Positions(), K.Want);
    EXPECT_EQ(C.Peer().TotActivityCnt(), 0u);
    const auto R = CheckedReport(C.Get(), C.Handler());
    ASSERT_TRUE(R.Ok);
    EXPECT_EQ(R.Positions, K.Limit);
    EXPECT_EQ(R.TotFrameCnt, K.Frames);
    EXPECT_EQ(R.Entries.size(), K.Frames > 0 ? 1u : 0u);  // an empty sample: the total entry alone
    EXPECT_EQ(CountCode(R.Msgs, kFull), 0u);
    // A reset frees the buffer: it fills again and says so again, once.
    C->Reset();
    C->Start();
    C->CatchFrame();
    C.Sample(K.Sample);
    C->CatchFrame();
    C->CatchFrame();
    EXPECT_EQ(C.Peer().Positions(), K.Want);
    EXPECT_EQ(CountCode(C.Handler()->Take(), kFull), 1u);
  }
}

// ---------------------------------------------------------------------------
// Handlers that throw or re-enter

class ThrowOnFull : public RecordingHandler {
 public:
  void Report(int Level, const kvn_CUtilMsg &Msg) override {
    RecordingHandler::Report(Level, Msg);
    if (m_Throw && std::string(Msg.m_Code.GetChars()) == kFull) throw std::runtime_error("handler failed");
  }
  bool m_Throw = true;
};

// The exception leaves CatchFrame with the lock released and the buffer in
// its full state; the collector works on, and a reset lets it fill again.
TEST(ProfileReliability, HandlerThrowingFromTheBufferFullMessage) {
  HandlerRef<ThrowOnFull> Handler;
  SteppedCollector C(4, Handler.Get());
  C->Start();
  C->CatchFrame();
  C.Sample({"A"});
  C->CatchFrame();  // "A # |"
  C.Sample({"B"});  // "B" cut
  EXPECT_THROW(C->CatchFrame(), std::runtime_error);
  ExpectLockFree();
  EXPECT_EQ(C.Peer().FrameSampleCnt(), 4);
  EXPECT_EQ(C.Peer().SampleCnt(), 4);
  C.Sample({"C"});   // the sampling thread still gets the lock
  C->CatchFrame();   // full already: no second message, no throw
  EXPECT_EQ(CountCode(Handler->Take(), kFull), 1u);  // the one that threw
  Handler->m_Throw = false;
  const auto R = CheckedReport(C.Get(), Handler.Get());
  EXPECT_EQ(R.TotFrameCnt, 1);
  C->Reset();
  C->Start();
  C->CatchFrame();
  C.Sample({"D"});
  C->CatchFrame();
  C.Sample({"E"});
  C->CatchFrame();
  EXPECT_EQ(C.Peer().Positions(), (Pos{"D", "#", "|", "E"}));
  EXPECT_EQ(CountCode(Handler->Take(), kFull), 1u);  // full again, said again
}

// A handler that calls back into the collector from inside a message, on
// the thread that holds the lock. The recursive lock lets it in; the report
// or mark in progress must stay whole and the collector usable.
class ReentrantHandler : public RecordingHandler {
 public:
  enum Op { kStop, kStart, kReset, kCatchFrame, kReportSamePool, kReportOwnPool };
  void Report(int Level, const kvn_CUtilMsg &Msg) override {
    if (m_Depth > 0) {
      ++m_Nested;  // messages of the nested call: counted, kept apart
      return;
    }
    RecordingHandler::Report(Level, Msg);
    if (m_Fired || m_C == nullptr || m_On != Msg.m_Code.GetChars()) return;
    m_Fired = true;
    ++m_Depth;
    switch (m_Op) {
      case kStop: m_C->Stop(); break;
      case kStart: m_C->Start(); break;
      case kReset: m_C->Reset(); break;
      case kCatchFrame: m_C->CatchFrame(); break;
      case kReportSamePool: m_C->Report(m_Pool); break;
      case kReportOwnPool: m_C->Report(nullptr); break;
    }
    --m_Depth;
  }
  kvn_CLibProfileCollect *m_C = nullptr;
  kvn_CUtilMemPool *m_Pool = nullptr;
  std::string m_On;
  Op m_Op = kStop;
  bool m_Fired = false;
  int m_Depth = 0;
  int m_Nested = 0;
};

TEST(ProfileReliability, HandlerReenteringTheCollector) {
  using H = ReentrantHandler;
  const std::string Eval = "app/player/player.profile_evaluating", Tot = "app/player/player.profile_tot",
                    Entry = "app/player/player.profile_entry";
  struct Case {
    std::string On;
    H::Op Op;
  };
  std::vector<Case> Cases;
  for (const std::string &On : {Eval, Tot, Entry, std::string(kFull)})
    for (H::Op Op : {H::kStop, H::kStart, H::kReset, H::kCatchFrame, H::kReportSamePool, H::kReportOwnPool})
      Cases.push_back({On, Op});
  const std::vector<Frame> Frames = {Frame{{"A", "B"}, {"A"}}, Frame{{"B"}}};
  for (const Case &K : Cases) {
    SCOPED_TRACE("on " + K.On + ", op " + std::to_string(K.Op));
    HandlerRef<H> Handler;
    // A limit that the last frame end fills exactly, so that the mark sends
    // the buffer-full message: 3 samples (7 positions) and 2 frame ends.
    SteppedCollector C(9, Handler.Get());
    kvn_CUtilMemPoolHeap Pool;
    Handler->m_C = C.Get();
    Handler->m_Pool = &Pool;
    Handler->m_On = K.On;
    Handler->m_Op = K.Op;
    C.Play(Frames);
    C->Report(&Pool);
    EXPECT_TRUE(Handler->m_Fired);
    ExpectLockFree();
    auto Msgs = Handler->Take();
    // The messages of the outer report, after the buffer-full message.
    ASSERT_EQ(CountCode(Msgs, kFull), 1u);
    Msgs.erase(Msgs.begin());
    const auto R = ParseReport(Msgs);
    EXPECT_THAT(kvn_test::CheckConsistent(R), IsEmpty());
    if (K.Op == H::kReset && (K.On == Eval || K.On == kFull)) {
      EXPECT_EQ(R.TotFrameCnt, 0);  // reset before the evaluation
    } else if (K.Op != H::kReset) {
      EXPECT_EQ(R.TotFrameCnt, 2);
      EXPECT_EQ(R.Entries, kvn_test::ModelOf(Frames).Entries);
    }
    if (K.Op == H::kReportSamePool || K.Op == H::kReportOwnPool) {
      EXPECT_GT(Handler->m_Nested, 2);
    }
    // The collector works afterwards.
    Handler->m_C = nullptr;
    C->Reset();
    C.Play({Frame{{"C"}}});
    const auto After = CheckedReport(C.Get(), Handler.Get());
    EXPECT_EQ(After.TotFrameCnt, 1);
  }
}

// ---------------------------------------------------------------------------
// The full buffer across Stop and Start

// While no mark has found the buffer full, the first mark after a restart
// drops the tail and frees its positions. Once a mark has found it full,
// it stays full until Reset, whatever Stop and Start do.
TEST(ProfileReliability, FullBufferAcrossStopAndStart) {
  for (bool MarkedFull : {false, true}) {
    SCOPED_TRACE(MarkedFull ? "a mark found it full" : "filled by samples only");
    SteppedCollector C(7);
    C->Start();
    C->CatchFrame();
    C.Sample({"A"});
    C->CatchFrame();  // "A # |"
    C.Sample({"A"});
    C.Sample({"A"});  // the tail fills the buffer
    EXPECT_EQ(C.Peer().SampleCnt(), 7);
    if (MarkedFull) C->CatchFrame();
    C->Stop();
    C->Start();
    C->CatchFrame();
    C.Sample({"B"});
    C->CatchFrame();
    if (MarkedFull) {
      EXPECT_EQ(C.Peer().Positions(), (Pos{"A", "#", "|", "A", "#", "A", "#"}));
      EXPECT_EQ(CountCode(C.Handler()->Take(), kFull), 1u);
    } else {
      EXPECT_EQ(C.Peer().Positions(), (Pos{"A", "#", "|", "B", "#", "|"}));
      EXPECT_EQ(CountCode(C.Handler()->Take(), kFull), 0u);
    }
    const auto R = CheckedReport(C.Get(), C.Handler());
    EXPECT_EQ(R.TotFrameCnt, MarkedFull ? 1 : 2);
    C->Reset();
    C->Start();
    C->CatchFrame();
    C.Sample({"C"});
    C->CatchFrame();
    EXPECT_EQ(C.Peer().Positions(), (Pos{"C", "#", "|"}));
  }
}

// ---------------------------------------------------------------------------
// Reports from another thread

// Records on which thread each message arrives.
class ThreadRecordingHandler : public RecordingHandler {
 public:
  void Report(int Level, const kvn_CUtilMsg &Msg) override {
    if (std::this_thread::get_id() != m_Expected.load()) m_Stray.fetch_add(1);
    RecordingHandler::Report(Level, Msg);
  }
  std::atomic<std::thread::id> m_Expected;
  std::atomic<int> m_Stray{0};
};

// The profiled thread runs frames under real sampling while another thread
// reports: every report is whole, sent on the reporting thread, and the
// frames it counts never go back, since nothing resets the collector.
TEST(ProfileReliability, ReportFromAnotherThreadWhileSampling) {
  HandlerRef<ThreadRecordingHandler> Handler;
  kvn_CLibProfileCollect C(Handler.Get(), "other", 0, 0.0001f);
  std::atomic<bool> Done{false};
  std::atomic<int> ReportCnt{0};
  std::vector<int> FrameCnts;
  std::vector<std::string> Problems;
  std::set<std::pair<std::string, std::string>> Keys;
  std::thread Reporter([&] {
    Handler->m_Expected = std::this_thread::get_id();
    kvn_CUtilMemPoolHeap Pool;
    while (!Done.load()) {
      C.Report(&Pool);
      const auto R = ParseReport(Handler->Take());
      for (const std::string &P : kvn_test::CheckConsistent(R)) Problems.push_back(P);
      FrameCnts.push_back(R.TotFrameCnt);
      for (const auto &E : R.Entries) Keys.insert({E.Name1, E.Name2});
      ++ReportCnt;
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  });
  C.Start();
  for (int F = 0; F < 300; ++F) {
    {
      kvn_CSysActivityScope A("A");
      {
        kvn_CSysActivityScope B("B");
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      kvn_CSysActivityScope Cc("C");
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    C.CatchFrame();
  }
  // At least a few reports, however slow the machine.
  while (ReportCnt.load() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  Done = true;
  Reporter.join();
  EXPECT_THAT(Problems, IsEmpty());
  EXPECT_EQ(Handler->m_Stray.load(), 0);
  EXPECT_GE(FrameCnts.size(), 3u);
  EXPECT_TRUE(std::is_sorted(FrameCnts.begin(), FrameCnts.end()));
  // Only the names and the nesting that the profiled thread had.
  const std::set<std::pair<std::string, std::string>> Allowed = {
      {"", ""}, {"", "A"}, {"", "B"}, {"", "C"}, {"A", ""}, {"B", ""}, {"C", ""}, {"A", "B"}, {"A", "C"}};
  for (const auto &K : Keys) EXPECT_TRUE(Allowed.count(K)) << "'" << K.first << "' '" << K.second << "'";
}

// ---------------------------------------------------------------------------
// Two collectors at once

// One collector at a time is what the library supports: a second one is
// refused while the first lives, and the first goes on tracking undisturbed
// and reports; nothing may crash or leak and the standard hooks must be
// back at the end.
TEST(ProfileReliability, TwoCollectorsAtOnce) {
  HandlerRef<> Handler;
  auto A = std::make_unique<kvn_CLibProfileCollect>(Handler.Get(), "a", 256, 0.0001f);
  A->Start();
  EXPECT_THROW(std::make_unique<kvn_CLibProfileCollect>(Handler.Get(), "b", 256, 0.0001f), std::logic_error);
  EXPECT_EQ(kvn_SysActivityBeginFunc, &kvn_CLibProfileActivity::ActivityBegin);
  EXPECT_EQ(kvn_CLibProfileActivity::m_ThreadHandle, kvn_SysThreadGetCurrent());
  for (int I = 0; I < 20; ++I) {
    {
      kvn_CSysActivityScope S("both");
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    A->CatchFrame();
  }
  CheckedReport(A.get(), Handler.Get());
  A.reset();
  ExpectStandardHooks();
  EXPECT_EQ(kvn_CLibProfileActivity::m_ThreadHandle, nullptr);
}

// ---------------------------------------------------------------------------
// Failing allocations

// Out of memory at each allocation of construction in turn (the collector
// object, the buffer, the marker): the exception reaches the caller, what
// was allocated is released (the leak check of the sanitizer build sees
// it), the handler's reference is returned and the standard hooks are
// back. The next collector works.
TEST(ProfileReliability, ConstructionRunningOutOfMemory) {
  HandlerRef<> Handler;
  for (int N = 1;; ++N) {
    SCOPED_TRACE("allocation " + std::to_string(N) + " fails");
    kvn_CLibProfileCollect *C = nullptr;
    {
      kvn_test::ScopedAllocHooks Hooks(N);
      try {
        C = new kvn_CLibProfileCollect(Handler.Get(), "oom", 64, 0.001f);
      } catch (const std::bad_alloc &) {
      }
    }
    if (C != nullptr) {
      EXPECT_GT(N, 3);  // the object, the buffer and the marker
      delete C;
      break;
    }
    EXPECT_EQ(Handler->GetRefCnt(), 1);
    ExpectStandardHooks();
    ExpectLockFree();
  }
  SteppedCollector C;
  C.Play({Frame{{"A"}}});
  EXPECT_EQ(CheckedReport(C.Get(), C.Handler()).TotFrameCnt, 1);
}

// The caller's pool runs out at each of the report's allocations in turn:
// the exception leaves Report with the lock released and the pool back where
// it was, and the next report is the one a sound pool gives.
TEST(ProfileReliability, ReportWithAPoolRunningOut) {
  SteppedCollector C;
  C.Play({Frame{{"A", "B", "C"}, {"A", "D"}}, Frame{{"B"}, {"B", "A"}}, Frame{{}}});
  C.Handler()->Take();
  kvn_CUtilMemPoolHeap Sound;
  C->Report(&Sound);
  const auto Want = C.Handler()->Take();
  int Failed = 0;
  for (int N = 1;; ++N) {
    SCOPED_TRACE("pool allocation " + std::to_string(N) + " fails");
    kvn_test::CountingPool Pool(N);
    const size_t Used = Pool.m_Heap.GetUsedBytes();
    try {
      C->Report(&Pool);
    } catch (const std::bad_alloc &) {
      ++Failed;
      EXPECT_EQ(Pool.m_Heap.GetUsedBytes(), Used);
      ExpectLockFree();
      C.Handler()->Take();
      continue;
    }
    C.Handler()->Take();
    break;
  }
  EXPECT_GT(Failed, 10);  // every entry and node of the report was tried
  C->Report(&Sound);
  const auto Again = C.Handler()->Take();
  ASSERT_EQ(Again.size(), Want.size());
  for (size_t I = 0; I < Want.size(); ++I) EXPECT_EQ(Again[I].Formatted, Want[I].Formatted);
}

// ---------------------------------------------------------------------------
// Extreme stacks and intervals

// Stacks thousands deep, recursion of one name and of two alternating
// names, and a stack deeper than the whole buffer: the report equals the
// plain model and every sample counts once under each of its keys.
TEST(ProfileReliability, VeryDeepStacks) {
  Stack Recursion(5000, "recurse");
  Stack Alternating;
  for (int I = 0; I < 4000; ++I) Alternating.push_back(I % 2 ? "odd" : "even");
  std::deque<std::string> Storage;
  Stack Distinct;
  for (int I = 0; I < 60; ++I) {
    std::string &Name = Storage.emplace_back(1, 'n');
    Name += std::to_string(I);
    Distinct.push_back(Name.c_str());
  }
  const std::vector<Frame> Frames = {Frame{Recursion, Alternating}, Frame{Distinct}, Frame{Recursion}};
  {
    SteppedCollector C;
    C.Play(Frames);
    const auto R = CheckedReport(C.Get(), C.Handler());
    const auto Want = kvn_test::ModelOf(Frames);
    EXPECT_EQ(R.TotFrameCnt, 3);
    EXPECT_EQ(R.Entries, Want.Entries);
  }
  // Deeper than the buffer: the sample is cut, the frame never closes.
  // (One stepped collector at a time: the sleep gate is process-wide.)
  SteppedCollector Small(1000);
  Small->Start();
  Small->CatchFrame();
  Small.Sample(Recursion);
  Small->CatchFrame();
  EXPECT_EQ(Small.Peer().SampleCnt(), 1000);
  EXPECT_EQ(CheckedReport(Small.Get(), Small.Handler()).TotFrameCnt, 0);
}

// Intervals so short that the sampling thread hardly sleeps: it takes the
// lock again and again, and the profiled thread must still get through its
// frames and its reports.
TEST(ProfileReliability, VeryShortIntervals) {
  for (float Interval : {1e-9f, 1e-45f}) {
    SCOPED_TRACE(Interval);
    HandlerRef<> Handler;
    kvn_CLibProfileCollect C(Handler.Get(), "short", 4096, Interval);
    kvn_CLibProfileCollectTestPeer P(&C);
    EXPECT_EQ(P.Interval(), Interval);
    C.Start();
    for (int F = 0; F < 200; ++F) {
      kvn_CSysActivityScope A("A");
      { kvn_CSysActivityScope B("B"); }
      C.CatchFrame();
    }
    const auto R = CheckedReport(&C, Handler.Get());
    EXPECT_TRUE(R.Ok);
  }
}

// An interval that is finite but huge: the sampling thread sleeps it in
// slices of a second and looks at the finish flag between them, so
// destruction waits for one slice at most. A profiler must not hang its
// application however it is configured. The child process gets a minute
// before an alarm ends it.
TEST(ProfileReliabilityDeathTest, DestructionWithAHugeIntervalReturns) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (float Interval : {1e30f, 3600.0f}) {
    SCOPED_TRACE(Interval);
    EXPECT_EXIT(
        {
          alarm(60);
          {
            kvn_CLibProfileCollect C(nullptr, "huge", 64, Interval);
            C.Start();
            // Let the sampling thread reach its first sleep.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
          }
          std::_Exit(0);
        },
        testing::ExitedWithCode(0), "");
  }
}

}  // namespace
