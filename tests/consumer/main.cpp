// A minimal engine loop built against the installed profile library: it
// profiles its main thread for a few frames, asks for a report and exits 0
// only when the evaluation, the totals and at least one entry arrived. It
// stands for every application that links the installed package.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "lib/profile/lib_profile_collect.h"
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

}  // namespace

int main() {
  // The collector deletes the handler when it drops its reference; the
  // reference taken here keeps the counts readable after that.
  auto *Handler = new CountingHandler;
  kvn_CUtilPtrBase::RefAddReleaseOf(Handler, nullptr);

  auto *Collect = new kvn_CLibProfileCollect(Handler, "consumer", 0, 0.001f);
  Collect->Start();
  Collect->CatchFrame();  // opens the first frame
  for (int Frame = 0; Frame < 10; ++Frame) {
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
  {
    kvn_CUtilMemPoolHeap Pool;
    Collect->Report(&Pool);
  }
  delete Collect;

  const int Evaluating = Handler->m_Evaluating.load();
  const int Tot = Handler->m_Tot.load();
  const int Entry = Handler->m_Entry.load();
  const bool HandlerReleased = Handler->GetRefCnt() == 1;  // the collector let go
  kvn_CUtilPtrBase::RefReleaseOf(Handler);

  std::printf("evaluating %d, totals %d, entries %d\n", Evaluating, Tot, Entry);
  if (Evaluating != 1 || Tot != 1 || Entry < 1 || !HandlerReleased) {
    std::fprintf(stderr, "consumer: the report is incomplete\n");
    return 1;
  }
  return 0;
}
