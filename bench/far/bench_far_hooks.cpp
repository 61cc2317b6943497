#include "bench_far_hooks.h"

#include <cstdint>

void *kvn_BenchFarThread = nullptr;

namespace {
const kvn_CSysActivityLayer *g_Root = nullptr;
int64_t g_Cnt = 0;
}  // namespace

// Each pair carries the top of the stack through memory (the root to the
// layer's m_Prev and back) and the count, as the profile hooks do.
void kvn_BenchFarUnlockedBegin(kvn_CSysActivityLayer *Layer) {
  if (kvn_SysThreadGetCurrent() != kvn_SysLoadRelaxed(kvn_BenchFarThread)) return;
  Layer->m_Prev = g_Root;
  g_Root = Layer;
  ++g_Cnt;
}

void kvn_BenchFarUnlockedEnd(kvn_CSysActivityLayer *Layer) {
  if (kvn_SysThreadGetCurrent() != kvn_SysLoadRelaxed(kvn_BenchFarThread)) return;
  if (Layer == g_Root) g_Root = Layer->m_Prev;
}
