// Fuzz target for korvane_profile_compare's reader: every input is read as
// a run statistics file, and, when it is one, compared against itself. The
// reader must give a run or a one-line reason, never crash, hang or read out
// of bounds; a run it accepts must hold only what the comparison relies on
// (frames, thread indices in range), and the comparison of a run with
// itself must find no difference. Seed: fuzz/compare_corpus.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "compare/compare_runs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  using namespace kvn_ToolCompare;
  kvn_CToolCompareRun Run;
  std::string Error;
  if (!kvn_ToolCompareReadRun(std::string_view(reinterpret_cast<const char *>(Data), Size), Run, Error)) {
    if (Error.empty() || Error.find('\n') != std::string::npos) std::abort();
    return 0;
  }
  if (Run.m_FrameCnt <= 0 || Run.m_Threads.empty()) std::abort();
  for (const kvn_CToolCompareActivity &A : Run.m_Activities)
    if (A.m_Thread < 0 || size_t(A.m_Thread) >= Run.m_Threads.size()) std::abort();
  kvn_CToolCompareResult Res;
  kvn_ToolCompareRuns({Run, Run}, {Run, Run}, kvn_CToolCompareOptions(), Res);
  if (Res.m_SlowerCnt != 0 || Res.m_FasterCnt != 0) std::abort();
  return 0;
}
