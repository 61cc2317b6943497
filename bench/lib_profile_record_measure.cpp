// Measurement program of the recorder mode, on the demo's workload: the
// main thread, the render thread and two workers profiled at 1 kHz in
// recorder mode for a duration given in seconds. It plants a 3 ms slower
// Decompress in one frame every 5 to 7 s (or none with "nospikes"), runs a
// full-buffer Report every 2 s on a thread of its own, and prints: resident
// memory once a minute and its spread after the ring first wrapped, the
// full-buffer and hitch message counts, how many write-outs rank Decompress
// first, and the longest frame mark. "compare SECONDS ROUNDS" instead runs
// the demo's frames with no collector and with the recorder, interleaved,
// and prints each round's mean frame time and the ratio.
//   lib_profile_record_measure 600            the ten-minute run
//   lib_profile_record_measure 600 nospikes   the same without spikes
//   lib_profile_record_measure compare 20 6   interleaved mean frame times
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "demo_workload.h"
#include "lib/profile/lib_profile_collect.h"
#include "util/base/util_ptr.h"

namespace {

using namespace kvn_demo;

double ResidentMb() {
  long Pages = 0, Resident = 0;
  std::ifstream("/proc/self/statm") >> Pages >> Resident;
  return double(Resident) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

class CountingHandler : public kvn_CUtilMsgHandler {
 public:
  void Report(int, const kvn_CUtilMsg &Msg) override {
    const char *Code = Msg.m_Code.GetChars();
    std::lock_guard<std::mutex> Lock(m_Mutex);
    if (std::strcmp(Code, "app/player/player.profile_full") == 0) ++m_Full;
    if (std::strcmp(Code, "app/player/player.profile_hitch_failed") == 0) ++m_Failed;
    if (std::strcmp(Code, "app/player/player.profile_hitch") == 0) {
      ++m_Hitches;
      // [3] the hitch frame's start, [5] the analysis file.
      m_Starts.push_back(std::atof(Msg.GetInfo(3).GetChars()));
      m_Files.push_back(Msg.GetInfo(5).GetChars());
    }
    if (std::strcmp(Code, "app/player/player.profile_evaluating") == 0 && !m_SeenEval) {
      m_SeenEval = true;
      m_Positions = std::atol(Msg.GetInfo(1).GetChars());
    }
  }
  std::mutex m_Mutex;
  int m_Full = 0, m_Hitches = 0, m_Failed = 0;
  bool m_SeenEval = false;  ///< the first evaluation message of a report is the main thread's
  long m_Positions = 0;
  std::vector<double> m_Starts;
  std::vector<std::string> m_Files;
};

// The activity with the largest self difference of the analysis file, of
// any thread. An object whose name no "self" follows before the next name
// is a thread's, not an activity.
std::string TopActivity(const std::string &Path) {
  std::ifstream In(Path);
  const std::string Text((std::istreambuf_iterator<char>(In)), {});
  static const std::string kName = "{\"name\": \"";
  std::string Best;
  double BestDiff = -1e300;
  for (size_t At = 0; (At = Text.find(kName, At)) != std::string::npos;) {
    At += kName.size();
    const std::string Name = Text.substr(At, Text.find('"', At) - At);
    const size_t Self = Text.find("\"self\": {", At);
    if (Self == std::string::npos) break;
    if (Self > Text.find(kName, At)) continue;
    const size_t Diff = Text.find("\"diff_ms\": ", Self);
    if (Diff == std::string::npos) break;
    const double V = std::strtod(Text.c_str() + Diff + 11, nullptr);
    if (V > BestDiff) BestDiff = V, Best = Name;
  }
  return Best;
}

int Record(double Secs, bool Spikes) {
  // A folder of this process's own: two runs side by side must not empty
  // each other's.
  const std::string Folder =
      (std::filesystem::temp_directory_path() / ("kvn_record_measure." + std::to_string(getpid()))).string();
  std::filesystem::remove_all(Folder);
  std::filesystem::create_directories(Folder);
  kvn_CUtilPtr<CountingHandler> Handler;
  Handler = new CountingHandler;
  Engine Threads(2);
  auto *C = new kvn_CLibProfileCollect(Handler.Get(), "measure", 0, 0.001f);
  kvn_CLibProfileRecorder Rec;
  // A planted spike makes a frame about 1.2 to 1.3 times the median; without
  // spikes the default threshold, which nothing but a real hitch reaches.
  Rec.m_HitchMedianFactor = Spikes ? 1.15f : 2.0f;
  // Short, so that a hitch of the machine's own (a frame preempted on a
  // loaded machine) shortly before a planted spike does not hide it; the
  // summary counts those write-outs apart.
  Rec.m_MinIntervalSec = 0.25f;
  Rec.m_MaxWriteOutCnt = 100000;
  Rec.m_Folder = Folder.c_str();
  if (!C->SetRecorder(Rec)) return 1;
  for (int I = 0; I < Threads.ThreadCnt(); ++I) Threads.Thread(I).RunOn([&] { C->AddThread(Threads.Thread(I).Name()); });
  std::atomic<bool> Done{false};
  std::atomic<long> Wrapped{-1};  // seconds at the first report of a wrapped ring
  const Clock::time_point Begin = Clock::now();
  std::thread Reporter([&] {
    kvn_CUtilMemPoolHeap Pool;
    long Prev = 0;
    while (!Done) {
      for (int I = 0; I < 20 && !Done; ++I) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      {
        std::lock_guard<std::mutex> Lock(Handler.Get()->m_Mutex);
        Handler.Get()->m_SeenEval = false;
      }
      C->Report(&Pool);
      long Pos;
      {
        std::lock_guard<std::mutex> Lock(Handler.Get()->m_Mutex);
        Pos = Handler.Get()->m_Positions;
      }
      if (Wrapped < 0 && Pos < Prev) Wrapped = long(std::chrono::duration<double>(Clock::now() - Begin).count());
      Prev = Pos;
    }
  });
  FrameDice Dice;
  std::mt19937 Rng(29);
  C->Start();
  C->CatchFrame();
  const Clock::time_point FirstMark = Clock::now();
  std::vector<double> SpikeStarts;
  double NextSpike = 5 + std::uniform_real_distribution<double>(0, 2)(Rng), NextRss = 60;
  double LongestMarkMs = 0, MinRss = 1e300, MaxRss = 0;
  long Frames = 0;
  int Planted = 0;
  // Every frame mark's time: a preempted mark on a loaded machine is one
  // in thousands, a mark that waits for the lock would be many.
  std::vector<double> MarkTimes;
  MarkTimes.reserve(static_cast<size_t>(Secs * 200));
  for (;;) {
    const double At = std::chrono::duration<double>(Clock::now() - Begin).count();
    if (At >= Secs) break;
    const bool Spike = Spikes && At >= NextSpike;
    if (Spike) {
      NextSpike = At + 5 + std::uniform_real_distribution<double>(0, 2)(Rng), ++Planted;
      // The recorder's clock is the sum of the frames' lengths since the
      // first mark, the wall clock since Begin to within a frame.
      SpikeStarts.push_back(std::chrono::duration<double>(Clock::now() - FirstMark).count());
    }
    Threads.RunFrame(Dice, Spike ? 1 : 0);
    const Clock::time_point M0 = Clock::now();
    C->CatchFrame();
    const double MarkMs = std::chrono::duration<double, std::milli>(Clock::now() - M0).count();
    LongestMarkMs = std::max(LongestMarkMs, MarkMs);
    MarkTimes.push_back(MarkMs);
    ++Frames;
    if (Wrapped >= 0) {
      const double Rss = ResidentMb();
      MinRss = std::min(MinRss, Rss), MaxRss = std::max(MaxRss, Rss);
    }
    if (At >= NextRss) {
      std::printf("  %5.0f s: resident %.1f MB%s\n", At, ResidentMb(), Wrapped >= 0 ? " (wrapped)" : "");
      std::fflush(stdout);
      NextRss += 60;
    }
  }
  Done = true;
  Reporter.join();
  C->Stop();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  delete C;
  // Each planted spike is found when a write-out's hitch frame starts within
  // 30 ms of it; the others are the machine's own hitches.
  int TopDecompress = 0, Found = 0, FoundTop = 0, FoundTopOrWait = 0;
  const std::vector<std::string> &Files = Handler.Get()->m_Files;
  const std::vector<double> &Starts = Handler.Get()->m_Starts;
  std::vector<bool> Matched(Files.size(), false);
  for (size_t I = 0; I < Files.size(); ++I) TopDecompress += TopActivity(Files[I]) == "Decompress";
  for (const double S : SpikeStarts) {
    for (size_t I = 0; I < Starts.size(); ++I) {
      if (std::fabs(Starts[I] - S) > 0.03) continue;
      ++Found;
      Matched[I] = true;
      const std::string Top = TopActivity(Files[I]);
      FoundTop += Top == "Decompress";
      // The main thread's wait for the jobs takes the same extra time: with
      // a sample a millisecond, one frame cannot always tell them apart.
      FoundTopOrWait += Top == "Decompress" || Top == "WaitJobs";
      break;
    }
  }
  if (Wrapped >= 0) {
    std::printf("%.0f s, %ld frames, %d spikes planted; ring first wrapped by %ld s; resident after it %.1f to %.1f "
                "MB (spread %.2f MB)\n",
                Secs, Frames, Planted, long(Wrapped), MinRss, MaxRss, MaxRss - MinRss);
  } else {
    std::printf("%.0f s, %ld frames, %d spikes planted; the ring did not wrap\n", Secs, Frames, Planted);
  }
  std::printf("full-buffer messages %d; write-outs %d (failed %d), %d ranking Decompress first; longest frame "
              "mark %.3f ms\n",
              Handler.Get()->m_Full, Handler.Get()->m_Hitches, Handler.Get()->m_Failed, TopDecompress, LongestMarkMs);
  std::printf("planted spikes written out %d of %zu, %d of them ranking Decompress first, %d Decompress or the "
              "main thread's WaitJobs; %zu write-outs of other frames\n",
              Found, SpikeStarts.size(), FoundTop, FoundTopOrWait,
              size_t(std::count(Matched.begin(), Matched.end(), false)));
  std::sort(MarkTimes.begin(), MarkTimes.end());
  const auto At = [&](double Q) { return MarkTimes.empty() ? 0.0 : MarkTimes[size_t(Q * double(MarkTimes.size() - 1))]; };
  std::printf("frame marks: median %.4f ms, p99.9 %.4f ms, p99.99 %.4f ms; %ld of %zu over 0.5 ms\n", At(0.5),
              At(0.999), At(0.9999),
              long(std::count_if(MarkTimes.begin(), MarkTimes.end(), [](double T) { return T > 0.5; })),
              MarkTimes.size());
  std::filesystem::remove_all(Folder);
  return 0;
}

// Mean frame time of Secs seconds of the demo's frames, with the recorder
// on (all four threads profiled at 1 kHz) or with no collector.
double MeanFrameMs(double Secs, bool Recorder) {
  kvn_CUtilPtr<CountingHandler> Handler;
  Handler = new CountingHandler;
  Engine Threads(2);
  kvn_CLibProfileCollect *C = nullptr;
  if (Recorder) {
    C = new kvn_CLibProfileCollect(Handler.Get(), "measure", 0, 0.001f);
    C->SetRecorder(kvn_CLibProfileRecorder{});
    for (int I = 0; I < Threads.ThreadCnt(); ++I) Threads.Thread(I).RunOn([&] { C->AddThread(Threads.Thread(I).Name()); });
    C->Start();
    C->CatchFrame();
  }
  FrameDice Dice;
  const Clock::time_point Begin = Clock::now();
  long Frames = 0;
  while (std::chrono::duration<double>(Clock::now() - Begin).count() < Secs) {
    Threads.RunFrame(Dice);
    if (C != nullptr) C->CatchFrame();
    ++Frames;
  }
  const double Ms = std::chrono::duration<double, std::milli>(Clock::now() - Begin).count() / double(Frames);
  delete C;
  return Ms;
}

}  // namespace

int main(int Argc, char **Argv) {
  if (Argc >= 2 && std::strcmp(Argv[1], "compare") == 0) {
    const double Secs = Argc >= 3 ? std::atof(Argv[2]) : 20;
    const int Rounds = Argc >= 4 ? std::atoi(Argv[3]) : 6;
    std::vector<double> Ratios;
    for (int R = 0; R < Rounds; ++R) {
      const double Off = MeanFrameMs(Secs, false), On = MeanFrameMs(Secs, true);
      Ratios.push_back(On / Off);
      std::printf("round %d: no collector %.4f ms, recorder %.4f ms, ratio %.4f\n", R, Off, On, On / Off);
    }
    std::sort(Ratios.begin(), Ratios.end());
    std::printf("ratio median %.4f, range %.4f to %.4f\n", Ratios[Ratios.size() / 2], Ratios.front(), Ratios.back());
    return 0;
  }
  const double Secs = Argc >= 2 ? std::atof(Argv[1]) : 600;
  const bool Spikes = !(Argc >= 3 && std::strcmp(Argv[2], "nospikes") == 0);
  return Record(Secs > 0 ? Secs : 600, Spikes);
}
