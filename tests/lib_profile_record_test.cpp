// Tests of the collector's recorder mode: the ring keeps exactly the most
// recent whole frames (the report of a recorder equals a batch report of the
// frames a plain model of the ring keeps), hitches are written out with the
// frames around them, the interval and the cap hold, failures leave no file,
// and destruction in the middle of a write-out is clean.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lib/profile/lib_profile_frames.h"
#include "profile_report_model.h"
#include "profile_test_support.h"

namespace {

using kvn_test::Frame;
using kvn_test::RecordedMsg;
using kvn_test::Stack;
using kvn_test::SteppedCollector;
namespace fs = std::filesystem;

constexpr char kHitch[] = "app/player/player.profile_hitch";
constexpr char kHitchFailed[] = "app/player/player.profile_hitch_failed";

// The frames of Frames that a ring of Limit positions keeps, by the rule the
// recorder documents: a tick of n positions needs n + 1 free ones (its frame
// end may follow); when it lacks them, the oldest whole frames go until it
// has them with Limit / 64 to spare. Ticks are Ticks[F][K] positions.
std::vector<int> KeptFrames(const std::vector<std::vector<int>> &Ticks, int Limit) {
  std::deque<std::pair<int, int>> Held;  // frame index, positions
  int Used = 0, InProgress = 0;
  for (int F = 0; F < static_cast<int>(Ticks.size()); ++F) {
    for (int N : Ticks[F]) {
      if (Used + InProgress + N + 1 > Limit)
        while (!Held.empty() && Used + InProgress + N + 1 + Limit / 64 > Limit) {
          Used -= Held.front().second;
          Held.pop_front();
        }
      EXPECT_LE(Used + InProgress + N + 1, Limit) << "the fixture's frames must fit the ring";
      InProgress += N;
    }
    Held.push_back({F, InProgress + 1});
    Used += InProgress + 1;
    InProgress = 0;
  }
  std::vector<int> Kept;
  for (const auto &H : Held) Kept.push_back(H.first);
  return Kept;
}

// Frames of 1 to 4 samples of stacks 0 to 3 deep, from a fixed seed.
std::vector<Frame> RandomFrames(int Cnt, unsigned Seed) {
  static const char *const kNames[] = {"Frame", "Update", "Physics", "AI", "Draw"};
  std::mt19937 Rng(Seed);
  std::vector<Frame> Frames(Cnt);
  for (Frame &F : Frames) {
    F.resize(1 + Rng() % 4);
    for (Stack &S : F)
      for (unsigned D = Rng() % 4, K = 0; K < D; ++K) S.push_back(kNames[(K + Rng() % 2) % 5]);
  }
  return Frames;
}

std::vector<std::string> Texts(const std::vector<RecordedMsg> &Msgs) {
  std::vector<std::string> Out;
  for (const RecordedMsg &M : Msgs) Out.push_back(M.Code + " " + M.Formatted);
  return Out;
}

// A wrapped recorder's report, stack report and walk are those of a batch
// collector that played only the frames the ring keeps; with an added
// thread whose samples take a tag each.
TEST(LibProfileRecord, WrappedRingReportsExactlyTheLastWholeFrames) {
  printf("seed 29\n");
  for (const bool Added : {false, true}) {
    SCOPED_TRACE(Added ? "with an added thread" : "constructing thread alone");
    constexpr int kLimit = 256;
    const std::vector<Frame> Main = RandomFrames(200, 29), Other = RandomFrames(200, 30);
    // The added thread plays as many samples per frame as the main thread.
    std::vector<Frame> Second(Main.size());
    for (size_t F = 0; F < Main.size(); ++F)
      for (size_t K = 0; K < Main[F].size(); ++K) Second[F].push_back(Other[F][K % Other[F].size()]);
    std::vector<float> Lengths;
    for (size_t F = 0; F < Main.size(); ++F) Lengths.push_back(0.01f + 0.001f * float(F % 7));
    std::vector<std::vector<int>> Ticks(Main.size());
    for (size_t F = 0; F < Main.size(); ++F)
      for (size_t K = 0; K < Main[F].size(); ++K)
        Ticks[F].push_back(int(Main[F][K].size()) + 1 + (Added ? int(Second[F][K].size()) + 2 : 0));
    const std::vector<int> Kept = KeptFrames(Ticks, kLimit);
    ASSERT_LT(Kept.size(), Main.size() / 4) << "the ring must wrap several times";

    auto Run = [&](SteppedCollector &C, const std::vector<int> &Which) {
      std::vector<Frame> M, S;
      std::vector<float> L;
      for (int F : Which) M.push_back(Main[F]), S.push_back(Second[F]), L.push_back(Lengths[F]);
      if (Added) {
        EXPECT_TRUE(kvn_test::PlayInLockstep(C, {M, S}, {"render"}, L));
      } else {
        C.Play(M, L);
      }
      C.Handler()->Take();
      C->Report(nullptr);
      C->ReportStacks(nullptr);
      return Texts(C.Handler()->Take());
    };
    std::vector<int> All(Main.size());
    for (size_t F = 0; F < All.size(); ++F) All[F] = int(F);
    std::vector<std::string> Recorded, Batch;
    {
      SteppedCollector C(kLimit);
      kvn_CLibProfileRecorder R;
      ASSERT_TRUE(C->SetRecorder(R));
      Recorded = Run(C, All);
    }
    {
      SteppedCollector C(1 << 16);
      Batch = Run(C, Kept);
    }
    EXPECT_EQ(Recorded, Batch);
    for (const std::string &T : Recorded) EXPECT_EQ(T.find("profile_full"), std::string::npos) << T;
  }
}

TEST(LibProfileRecord, SettingsOutOfRangeOrWhileRunningAreRefused) {
  SteppedCollector C(1000);
  struct Case {
    const char *What;
    void (*Set)(kvn_CLibProfileRecorder &);
  };
  const Case Cases[] = {
      {"negative ms", [](kvn_CLibProfileRecorder &R) { R.m_HitchMs = -1; }},
      {"NaN factor", [](kvn_CLibProfileRecorder &R) { R.m_HitchMedianFactor = std::nanf(""); }},
      {"no median frames", [](kvn_CLibProfileRecorder &R) { R.m_MedianFrameCnt = 0; }},
      {"too many median frames", [](kvn_CLibProfileRecorder &R) { R.m_MedianFrameCnt = 5000; }},
      {"negative before", [](kvn_CLibProfileRecorder &R) { R.m_FramesBefore = -1; }},
      {"negative interval", [](kvn_CLibProfileRecorder &R) { R.m_MinIntervalSec = -1; }},
      {"negative cap", [](kvn_CLibProfileRecorder &R) { R.m_MaxWriteOutCnt = -1; }},
  };
  for (const Case &K : Cases) {
    kvn_CLibProfileRecorder R;
    K.Set(R);
    EXPECT_FALSE(C->SetRecorder(R)) << K.What;
  }
  C->Start();
  EXPECT_FALSE(C->SetRecorder(kvn_CLibProfileRecorder{}));
  C->Stop();
  EXPECT_TRUE(C->SetRecorder(kvn_CLibProfileRecorder{}));
}

// A fresh folder under the test's temporary directory, removed afterwards.
class TempFolder {
 public:
  TempFolder() {
    std::string T = (fs::temp_directory_path() / "kvn_record_XXXXXX").string();
    m_Path = mkdtemp(T.data());
  }
  ~TempFolder() {
    std::error_code Ec;
    fs::remove_all(m_Path, Ec);
  }
  const std::string &Path() const { return m_Path; }
  std::vector<std::string> Files() const {
    std::vector<std::string> Out;
    for (const auto &E : fs::directory_iterator(m_Path)) Out.push_back(E.path().filename().string());
    std::sort(Out.begin(), Out.end());
    return Out;
  }

 private:
  std::string m_Path;
};

// Waits until Handler has recorded Cnt messages of the two hitch codes
// (at most 20 s), then takes them all.
std::vector<RecordedMsg> WaitHitches(SteppedCollector &C, size_t Cnt) {
  std::vector<RecordedMsg> Got;
  for (int I = 0; I < 2000 && Got.size() < Cnt; ++I) {
    for (RecordedMsg &M : C.Handler()->Take())
      if (M.Code == kHitch || M.Code == kHitchFailed) Got.push_back(std::move(M));
    if (Got.size() < Cnt) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return Got;
}

std::string ReadAll(const std::string &Path) {
  std::ifstream In(Path);
  return std::string(std::istreambuf_iterator<char>(In), {});
}

// Frames of one sample each, 16 ms long but for the hitches of Long (100 ms).
void PlayHitches(SteppedCollector &C, int FrameCnt, const std::vector<int> &Long) {
  std::vector<Frame> Frames(FrameCnt, Frame{{"Frame", "Update"}});
  std::vector<float> Lengths(FrameCnt, 0.016f);
  for (int F : Long) Lengths[F] = 0.1f, Frames[F] = Frame{{"Frame", "Load"}};
  C.Play(Frames, Lengths);
}

TEST(LibProfileRecord, HitchesAreWrittenWithTheirFramesWithinIntervalAndCap) {
  struct Case {
    const char *What;
    std::vector<int> Long;   ///< the hitch frames played
    float Interval;
    int Cap;
    std::vector<int> Written;  ///< the hitch frames written out
    std::vector<int> WindowFrames;  ///< frames in each written timeline
  };
  const Case Cases[] = {
      {"one hitch, 3 before and 2 after", {10}, 0, 10, {10}, {6}},
      {"at the very start: fewer before", {1}, 0, 10, {1}, {4}},
      {"two hitches in one interval: one write-out", {5, 9}, 1.0f, 10, {5}, {6}},
      {"the cap", {4, 10, 16}, 0, 2, {4, 10}, {6, 6}},
  };
  for (const Case &K : Cases) {
    SCOPED_TRACE(K.What);
    TempFolder Dir;
    SteppedCollector C(4096);
    kvn_CLibProfileRecorder R;
    R.m_HitchMs = 50;
    R.m_HitchMedianFactor = 0;
    R.m_FramesBefore = 3;
    R.m_FramesAfter = 2;
    R.m_MinIntervalSec = K.Interval;
    R.m_MaxWriteOutCnt = K.Cap;
    R.m_Folder = Dir.Path().c_str();
    ASSERT_TRUE(C->SetRecorder(R));
    PlayHitches(C, 22, K.Long);
    const std::vector<RecordedMsg> Got = WaitHitches(C, K.Written.size());
    // No more come: each was asked for at its mark, all marks are done.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(WaitHitches(C, 0).size(), 0u);
    ASSERT_EQ(Got.size(), K.Written.size());
    std::vector<std::string> Expected;
    for (size_t I = 0; I < Got.size(); ++I) {
      EXPECT_EQ(Got[I].Code, kHitch) << Got[I].Formatted;
      char Base[64];
      double Start = 0;  // the frame clock's sum of the lengths before it
      for (int F = 0; F < K.Written[I]; ++F)
        Start += std::count(K.Long.begin(), K.Long.end(), F) ? double(0.1f) : double(0.016f);
      std::snprintf(Base, sizeof Base, "hitch-%06d-t%08.3fs", K.Written[I], Start);
      EXPECT_THAT(Got[I].Formatted, testing::HasSubstr("100.00ms in frame " + std::to_string(K.Written[I])));
      EXPECT_THAT(Got[I].Formatted, testing::HasSubstr(Base));
      Expected.push_back(std::string(Base) + ".slow.json");
      Expected.push_back(std::string(Base) + ".trace.json");
      // The timeline holds the window's frames, the last numbered one less.
      const std::string Timeline = ReadAll(Dir.Path() + "/" + Base + ".trace.json");
      EXPECT_THAT(Timeline, testing::HasSubstr("\"name\":\"frame " + std::to_string(K.WindowFrames[I] - 1) + ":"));
      EXPECT_THAT(Timeline, testing::Not(testing::HasSubstr("\"name\":\"frame " + std::to_string(K.WindowFrames[I]) + ":")));
      // The hitch frame is the one slow frame, set against the frames held
      // when the writer took its copy, and its own activity ranks first.
      const std::string Slow = ReadAll(Dir.Path() + "/" + Base + ".slow.json");
      EXPECT_THAT(Slow, testing::HasSubstr("\"slow_frames\": 1,"));
      EXPECT_THAT(Slow, testing::HasSubstr("\"activities\": [\n{\"name\": \"Load\""));
    }
    std::sort(Expected.begin(), Expected.end());
    EXPECT_EQ(Dir.Files(), Expected);
  }
}

// A folder that cannot be written and a disk that takes no more bytes each
// give one message per write-out and leave no file; recording goes on.
TEST(LibProfileRecord, FailedWriteOutsLeaveNoFileAndRecordingGoesOn) {
  for (const bool Full : {false, true}) {
    SCOPED_TRACE(Full ? "full disk" : "unwritable folder");
    TempFolder Dir;
    std::ofstream(Dir.Path() + "/file") << "x";
    const std::string Folder = Full ? Dir.Path() : Dir.Path() + "/file/sub";
    SteppedCollector C(4096);
    kvn_CLibProfileRecorder R;
    R.m_HitchMs = 50;
    R.m_HitchMedianFactor = 0;
    R.m_FramesAfter = 1;
    R.m_MinIntervalSec = 0;
    R.m_Folder = Folder.c_str();
    ASSERT_TRUE(C->SetRecorder(R));
    // A file size limit makes every write beyond it fail (EFBIG), as a full
    // disk does; the signal it raises is ignored.
    rlimit Old{};
    getrlimit(RLIMIT_FSIZE, &Old);
    void (*OldSig)(int) = signal(SIGXFSZ, SIG_IGN);
    if (Full) {
      rlimit Small = Old;
      Small.rlim_cur = 64;
      setrlimit(RLIMIT_FSIZE, &Small);
    }
    PlayHitches(C, 12, {3, 8});
    const std::vector<RecordedMsg> Got = WaitHitches(C, 2);
    setrlimit(RLIMIT_FSIZE, &Old);
    signal(SIGXFSZ, OldSig);
    ASSERT_EQ(Got.size(), 2u);
    for (const RecordedMsg &M : Got) {
      EXPECT_EQ(M.Code, kHitchFailed);
      EXPECT_THAT(M.Formatted, testing::HasSubstr("cannot write"));
    }
    EXPECT_EQ(Dir.Files(), std::vector<std::string>{"file"});
    C->Report(nullptr);
    const auto Report = kvn_test::ParseReport(C.Handler()->Take());
    EXPECT_EQ(Report.TotFrameCnt, 12);
  }
}

// The collector destroyed right after a hitch is handed over, over and
// over: the write-out finishes or is abandoned, and no temporary file stays.
TEST(LibProfileRecord, DestroyedDuringAWriteOutEndsItCleanly) {
  TempFolder Dir;
  for (int Round = 0; Round < 20; ++Round) {
    SteppedCollector C(1 << 15);
    kvn_CLibProfileRecorder R;
    R.m_HitchMs = 50;
    R.m_HitchMedianFactor = 0;
    R.m_FramesAfter = 0;
    R.m_Folder = Dir.Path().c_str();
    ASSERT_TRUE(C->SetRecorder(R));
    PlayHitches(C, 40 + Round, {39 + Round});
  }
  for (const std::string &F : Dir.Files()) EXPECT_EQ(F.find(".tmp"), std::string::npos) << F;
}

// Marks, samples of two threads, reports and write-outs at once, for the
// thread sanitizer; the default relative threshold finds the planted hitches.
TEST(LibProfileRecord, ConcurrentMarksSamplesReportsAndWriteOuts) {
  TempFolder Dir;
  kvn_test::HandlerRef<> Handler;
  auto *C = new kvn_CLibProfileCollect(Handler.Get(), "test", 1 << 14, 0.0002f);
  kvn_CLibProfileRecorder R;
  R.m_MinIntervalSec = 0;
  R.m_MedianFrameCnt = 20;
  R.m_FramesAfter = 2;
  R.m_Folder = Dir.Path().c_str();
  ASSERT_TRUE(C->SetRecorder(R));
  std::atomic<bool> Done{false};
  std::thread Other([&] {
    C->AddThread("other");
    while (!Done) {
      kvn_CSysActivityScope A("Work");
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    C->RemoveThread();
  });
  std::thread Reader([&] {
    kvn_CUtilMemPoolHeap Pool;
    while (!Done) {
      C->Report(&Pool);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  C->Start();
  C->CatchFrame();
  for (int F = 0; F < 300; ++F) {
    kvn_CSysActivityScope A(F % 50 == 49 ? "Spike" : "Frame");
    std::this_thread::sleep_for(std::chrono::microseconds(F % 50 == 49 ? 8000 : 1000));
    C->CatchFrame();
  }
  Done = true;
  Other.join();
  Reader.join();
  delete C;
  size_t Hitches = 0;
  for (const RecordedMsg &M : Handler->Take()) Hitches += M.Code == kHitch;
  EXPECT_GE(Hitches, 1u);
}

}  // namespace
