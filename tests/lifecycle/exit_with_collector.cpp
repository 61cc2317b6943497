// A program that ends while its collector still runs: its sampling thread
// samples while the process exits. Modes: "return" returns from main,
// "exit" calls std::exit, "report" returns while another thread is inside
// Report (and goes on reporting). Exit status 0 unless something fails;
// a failed assertion aborts and a sanitizer report exits non-zero.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "lib/profile/lib_profile_collect.h"

namespace {

struct CountingHandler : kvn_CUtilMsgHandler {
  void Report(int, const kvn_CUtilMsg &) override { m_Cnt.fetch_add(1, std::memory_order_relaxed); }
  std::atomic<long> m_Cnt{0};
};

// Reachable to the end, so the collector alive at exit is no leak.
kvn_CLibProfileCollect *g_Collect = nullptr;

}  // namespace

int main(int argc, char **argv) {
  const char *Mode = argc > 1 ? argv[1] : "return";
  auto *Handler = new CountingHandler;
  g_Collect = new kvn_CLibProfileCollect(Handler, "exit", 1 << 16, 1e-5f);
  g_Collect->Start();
  g_Collect->CatchFrame();
  // Frames of many names, so that a report takes a while.
  static const char *const kNames[] = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l"};
  for (int F = 0; F < 20; ++F) {
    kvn_CSysActivityScope Frame(kNames[F % 12]);
    kvn_CSysActivityScope Work(kNames[(F * 5 + 1) % 12]);
    kvn_CSysActivityScope Inner(kNames[(F * 7 + 2) % 12]);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    g_Collect->CatchFrame();
  }
  if (std::strcmp(Mode, "report") == 0) {
    std::thread([] {
      for (;;) {
        g_Collect->Report(nullptr);
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    }).detach();
    // The report's first message is sent with the lock held.
    while (Handler->m_Cnt.load(std::memory_order_relaxed) == 0) std::this_thread::yield();
  }
  kvn_CSysActivityScope Open("open at exit");
  if (std::strcmp(Mode, "exit") == 0) std::exit(0);
  return 0;
}
