// A minimal engine loop built against the installed profile library: it
// profiles its main thread for a few frames, asks for a report and exits 0
// only when the evaluation, the totals and at least one entry arrived, the
// timeline and the run statistics were written and the frame times hold the
// frames; then the same loop in recorder mode. It stands for every
// application that links the installed package.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>

#include <string>

#include "lib/profile/lib_profile_collect.h"
#include "lib/profile/lib_profile_frametimes.h"
#include "lib/profile/lib_profile_write.h"
#include "platform/korvane_sys.h"
#include "platform/korvane_util.h"

namespace {

// Counts the report messages by code. The collector sends on the threads
// that call CatchFrame and Report, never from its sampling thread.
struct CountingHandler : kvn_CUtilMsgHandler {
  std::atomic<int> m_Evaluating{0};
  std::atomic<int> m_Tot{0};
  std::atomic<int> m_Entry{0};
  std::atomic<int> m_Other{0};

  void Report(int Level, const kvn_CUtilMsg &Msg) override {
    const char *Code = Msg.m_Code.GetChars();
    if (std::strcmp(Code, "app/player/player.profile_evaluating") == 0) {
      ++m_Evaluating;
    } else if (std::strcmp(Code, "app/player/player.profile_tot") == 0) {
      ++m_Tot;
    } else if (std::strcmp(Code, "app/player/player.profile_entry") == 0) {
      ++m_Entry;
    } else {
      ++m_Other;
    }
    std::printf("[%d] %s: %s\n", Level, Code, Msg.FormatText().GetChars());
  }
};

// Spins for Ms milliseconds, so that the sampling thread finds the
// activities open.
void BusyWait(double Ms) {
  const auto End = std::chrono::steady_clock::now() + std::chrono::duration<double, std::milli>(Ms);
  while (std::chrono::steady_clock::now() < End) {
  }
}

// Runs Frames frames of two activities, each closed by a frame mark.
void RunFrames(kvn_CLibProfileCollect *Collect, int Frames) {
  Collect->Start();
  Collect->CatchFrame();  // opens the first frame
  for (int Frame = 0; Frame < Frames; ++Frame) {
    {
      kvn_CSysActivityScope FrameScope("Frame");
      {
        kvn_CSysActivityScope Update("Update");
        BusyWait(3);
      }
      {
        kvn_CSysActivityScope Render("Render");
        BusyWait(2);
      }
    }
    Collect->CatchFrame();
  }
}

// Appends a writer's bytes to a std::string.
bool ToString(void *Ctx, const char *Data, size_t Len) {
  static_cast<std::string *>(Ctx)->append(Data, Len);
  return true;
}

}  // namespace

int main() {
  // The collector deletes the handler when it drops its reference; the
  // reference taken here keeps the counts readable after that.
  auto *Handler = new CountingHandler;
  kvn_CUtilPtrBase::RefAddReleaseOf(Handler, nullptr);

  auto *Collect = new kvn_CLibProfileCollect(Handler, "consumer", 0, 0.001f);
  RunFrames(Collect, 10);
  std::string Trace, Stats;
  bool Written;
  {
    kvn_CUtilMemPoolHeap Pool;
    Collect->Report(&Pool);
    Written = kvn_LibProfileWriteTrace(*Collect, &Pool, kvn_CLibProfileWriteOut(&ToString, &Trace)) &&
              kvn_LibProfileWriteRunStats(*Collect, nullptr, kvn_CLibProfileWriteOut(&ToString, &Stats));
  }
  delete Collect;
  double Lengths[] = {0.016, 0.017, 0.015, 0.040, 0.016, 0.016};
  kvn_CLibProfileFrameTimes Times;
  kvn_LibProfileCalcFrameTimes(Lengths, 6, Times);
  const bool TimesOk = Times.m_FrameCnt == 6 && Times.m_Longest == 0.040 && Times.m_Quantiles[0].m_Known;

  // Recorder mode: the same frames in a ring, reported outside the lock.
  auto *Recorder = new kvn_CLibProfileCollect(nullptr, "consumer", 0, 0.001f);
  const bool RecorderOk = Recorder->SetRecorder(kvn_CLibProfileRecorder{});
  RunFrames(Recorder, 5);
  Recorder->Report(nullptr);
  delete Recorder;

  const int Evaluating = Handler->m_Evaluating.load();
  const int Tot = Handler->m_Tot.load();
  const int Entry = Handler->m_Entry.load();
  const bool HandlerReleased = Handler->GetRefCnt() == 1;  // the collector let go
  kvn_CUtilPtrBase::RefReleaseOf(Handler);

  std::printf("evaluating %d, totals %d, entries %d; timeline %zu bytes, run statistics %zu bytes\n", Evaluating,
              Tot, Entry, Trace.size(), Stats.size());
  if (Evaluating != 1 || Tot != 1 || Entry < 1 || !HandlerReleased || !Written ||
      Trace.find("\"traceEvents\"") == std::string::npos || Stats.find("korvane_profile_runstats") == std::string::npos ||
      !TimesOk || !RecorderOk) {
    std::fprintf(stderr, "consumer: the report is incomplete\n");
    return 1;
  }
  return 0;
}
