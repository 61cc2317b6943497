// engine.cpp: profiles its main thread for 50 frames and prints the report.
#include <cstdio>

#include "lib/profile/lib_profile_collect.h"  // kvn_CLibProfileCollect
#include "platform/korvane_sys.h"             // kvn_CSysActivityScope, kvn_SysSleep
#include "platform/korvane_util.h"            // message handler, memory pool

struct PrintHandler : kvn_CUtilMsgHandler {
  void Report(int, const kvn_CUtilMsg &Msg) override { std::puts(Msg.FormatText().GetChars()); }
};

// Activities are RAII scopes and nest freely. Their names are literals: a name
// must stay valid until the collector's last report.
void Update() { kvn_CSysActivityScope Scope("Update"); kvn_SysSleep(0.004f); }
void Render() { kvn_CSysActivityScope Scope("Render"); kvn_SysSleep(0.003f); }

int main() {
  // On the thread to profile. 0: the default limit of 1048576 buffer positions;
  // 0.001f: one sample per millisecond, far below the frame time.
  auto *Collect = new kvn_CLibProfileCollect(new PrintHandler, "game", 0, 0.001f);
  Collect->Start();
  Collect->CatchFrame();  // the first mark after Start only opens a frame
  for (int Frame = 0; Frame < 50; ++Frame) {
    {
      kvn_CSysActivityScope Scope("Frame");
      Update();
      Render();
    }
    Collect->CatchFrame();  // closes this frame, opens the next
  }
  Collect->Stop();  // pauses sampling; Start would resume it
  kvn_CUtilMemPoolHeap Pool;
  Collect->Report(&Pool);
  Collect->ReportStacks(&Pool);  // optional: one message per stack, for flame graphs
  Collect->Reset();              // empties buffer and totals, for a new measurement
  delete Collect;                // ends sampling and puts the standard hooks back
  return 0;
}
