// The stack record's copy against its own thread's changes: a thread walks
// a tree of names at random, pushing and popping without pause, while this
// thread copies its stack again and again and checks each copy against the
// tree. Built twice: as the library builds the record, where no copy may
// ever be a stack that never was, and with the copy's second read of the
// sequence number left out, where the check must catch torn copies. Deep
// walks cross the record's chunks with allocation hooks that open an
// activity of their own or give null.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "lib/profile/lib_profile_lock.h"
#include "util/base/util_mutexlock.h"
#include "lib/profile/lib_profile_thread.h"

// This test carries its own copy of the record's unit, so it needs the
// module lock that the library's would use.
constinit kvn_CLibProfileMutexStorage kvn_g_LibProfileMutexStorage;

namespace {

constexpr int kDepth = 8;   // deepest stack
constexpr int kValues = 4;  // names per depth

// Name V of depth D; the child of value V at the next depth is 3V or 3V+1
// (mod 4), so a stack is a path of the tree when each name's value is one
// of its parent's children.
struct NameTable {
  NameTable() {
    for (int D = 0; D < kDepth; ++D)
      for (int V = 0; V < kValues; ++V) Text[D][V] = std::to_string(D) + ":" + std::to_string(V);
  }
  std::string Text[kDepth][kValues];
  // The depth and value of a name, or false for a pointer that is none.
  bool Find(const char *P, int &D, int &V) const {
    for (D = 0; D < kDepth; ++D)
      for (V = 0; V < kValues; ++V)
        if (Text[D][V].c_str() == P) return true;
    return false;
  }
};
const NameTable g_Names;

// Copies (innermost first) that are a path of the tree from its root.
bool IsPath(const std::vector<const char *> &Copy) {
  int Parent = 0;
  for (size_t K = 0; K < Copy.size(); ++K) {
    int D, V;
    const size_t Depth = Copy.size() - 1 - K;
    if (!g_Names.Find(Copy[Depth], D, V) || D != int(K)) return false;
    if (K > 0 && V != (3 * Parent) % kValues && V != (3 * Parent + 1) % kValues) return false;
    Parent = V;
  }
  return true;
}

TEST(LibProfileThreadStack, CopiesAreStacksThatWere) {
#if defined(KVN_LIB_PROFILE_TEST_NO_SECOND_READ)
  const bool Broken = true;
#else
  const bool Broken = false;
#endif
  std::atomic<kvn_CLibProfileThreadStack *> Record{nullptr};
  std::atomic<bool> Stop{false};
  std::thread Writer([&] {
    {
      kvn_CUtilMutexLock Lock(&kvn_LibProfileMutex());
      kvn_CLibProfileThreadStack &Mine = kvn_CLibProfileThreadStack::Mine();
      Mine.Track(0, nullptr, nullptr, nullptr);
      Record = &Mine;
    }
    std::mt19937 Rng(20261225);
    kvn_CSysActivityLayer Layers[kDepth];
    int Depth = 0, Values[kDepth] = {};
    while (!Stop.load(std::memory_order_relaxed)) {
      if (Depth < kDepth && (Depth == 0 || Rng() % 2 == 0)) {
        const int V = Depth == 0 ? 0 : (3 * Values[Depth - 1] + int(Rng() % 2)) % kValues;
        Values[Depth] = V;
        Layers[Depth] = {g_Names.Text[Depth][V].c_str(), nullptr};
        kvn_CLibProfileThreadStack::Current()->Push(&Layers[Depth++]);
      } else {
        kvn_CLibProfileThreadStack::Current()->Pop(&Layers[--Depth]);
      }
    }
    while (Depth > 0) kvn_CLibProfileThreadStack::Current()->Pop(&Layers[--Depth]);
    kvn_CUtilMutexLock Lock(&kvn_LibProfileMutex());
    kvn_CLibProfileThreadStack::Current()->Untrack();
  });
  while (Record.load() == nullptr) std::this_thread::yield();

  // Until a torn copy shows (the broken build) or for a while (the sound
  // one); a broken copy tears within milliseconds on two cores.
  long Copies = 0, Torn = 0, Failed = 0;
  const auto End = std::chrono::steady_clock::now() + std::chrono::seconds(Broken ? 20 : 2);
  const char *Out[kDepth];
  while (std::chrono::steady_clock::now() < End && !(Broken && Torn > 0)) {
    kvn_CUtilMutexLock Lock(&kvn_LibProfileMutex());
    const int Cnt = Record.load()->CopyNames(Out, kDepth);
    if (Cnt < 0) {
      ++Failed;
      continue;
    }
    ++Copies;
    if (!IsPath(std::vector<const char *>(Out, Out + Cnt))) ++Torn;
  }
  Stop = true;
  Writer.join();
  std::printf("%ld copies, %ld torn, %ld given up\n", Copies, Torn, Failed);
  if (Broken) {
    EXPECT_GT(Torn, 0) << "a copy without the second read must be caught";
  } else {
    EXPECT_EQ(Torn, 0);
    EXPECT_GT(Copies, 0);
  }
}

// ---------------------------------------------------------------------------
// Deep stacks across the record's chunks (in the sound build only: the
// broken one is for the test above)
#if !defined(KVN_LIB_PROFILE_TEST_NO_SECOND_READ)

constexpr int kDeep = 300;  // past the second chunk
constexpr int kDeepValues = 2;

// Name V of depth D; V alternates with the depth's parity and the path's
// first value, so a copy with a level left out or shifted is no path.
struct DeepNames {
  DeepNames() {
    for (int D = 0; D < kDeep; ++D)
      for (int V = 0; V < kDeepValues; ++V) {
        Text[D][V] = std::to_string(D) + "/" + std::to_string(V);
        Of[Text[D][V].c_str()] = {D, V};
      }
  }
  std::string Text[kDeep][kDeepValues];
  std::unordered_map<const char *, std::pair<int, int>> Of;
};
const DeepNames g_Deep;

// A copy (innermost first) of the stack whose depth D holds value
// (First + D) % 2, for one First: depths 0 .. n-1 in order.
bool IsDeepPath(const char *const *Copy, int Cnt) {
  int First = -1;
  for (int K = 0; K < Cnt; ++K) {
    const auto It = g_Deep.Of.find(Copy[Cnt - 1 - K]);
    if (It == g_Deep.Of.end() || It->second.first != K) return false;
    const int F = (It->second.second + K) % kDeepValues;
    if (First >= 0 && F != First) return false;
    First = F;
  }
  return true;
}

// Allocation hooks for the walker's chunks: every call counted, each one
// opening an activity on the calling thread first (a tracking allocator),
// or giving null.
std::atomic<int> g_HookNews{0}, g_HookDeletes{0};
bool g_HookGivesNull = false;
const char g_AllocName[] = "alloc";
void *ActivityNew(unsigned Size) {
  ++g_HookNews;
  if (kvn_CLibProfileThreadStack *const S = kvn_CLibProfileThreadStack::Current()) {
    kvn_CSysActivityLayer Layer{g_AllocName, nullptr};
    S->Push(&Layer);
    S->Pop(&Layer);
  }
  return g_HookGivesNull ? nullptr : kvn_SysNewStd(Size);
}
void CountedDelete(void *P) {
  if (P != nullptr) ++g_HookDeletes;
  kvn_SysDeleteStd(P);
}

// Writers, one after another (each a new record that takes its chunks
// again), climb to random depths up to kDeep and back while this thread
// copies; returns copies, torn ones and those given up.
struct WalkResult {
  long Copies = 0, Torn = 0, Failed = 0, Kept = 0;
};
WalkResult WalkDeep(int Writers, std::chrono::milliseconds Each) {
  WalkResult R;
  for (int W = 0; W < Writers; ++W) {
    std::atomic<kvn_CLibProfileThreadStack *> Record{nullptr};
    std::atomic<bool> Stop{false};
    std::thread Writer([&] {
      {
        kvn_CUtilMutexLock Lock(&kvn_LibProfileMutex());
        // The record itself through the standard hook; the chunks through
        // the test's.
        kvn_CLibProfileThreadStack &Mine = kvn_CLibProfileThreadStack::Mine();
        Mine.Track(0, nullptr, nullptr, nullptr);
        Record = &Mine;
      }
      kvn_SysStoreRelaxed(kvn_SysNewFunc, &ActivityNew);
      std::mt19937 Rng(20270103 + W);
      std::vector<kvn_CSysActivityLayer> Layers(kDeep);
      const int First = int(Rng() % kDeepValues);
      int Depth = 0;
      while (!Stop.load(std::memory_order_relaxed)) {
        const int Target = int(Rng() % (kDeep + 1));
        for (; Depth < Target; ++Depth) {
          Layers[Depth] = {g_Deep.Text[Depth][(First + Depth) % kDeepValues].c_str(), nullptr};
          kvn_CLibProfileThreadStack::Current()->Push(&Layers[Depth]);
        }
        for (; Depth > Target; --Depth) kvn_CLibProfileThreadStack::Current()->Pop(&Layers[Depth - 1]);
      }
      while (Depth > 0) kvn_CLibProfileThreadStack::Current()->Pop(&Layers[--Depth]);
      kvn_SysStoreRelaxed(kvn_SysNewFunc, &kvn_SysNewStd);
      kvn_CUtilMutexLock Lock(&kvn_LibProfileMutex());
      kvn_CLibProfileThreadStack::Current()->Untrack();
    });
    while (Record.load() == nullptr) std::this_thread::yield();
    const auto End = std::chrono::steady_clock::now() + Each;
    const char *Out[kDeep];
    while (std::chrono::steady_clock::now() < End) {
      kvn_CUtilMutexLock Lock(&kvn_LibProfileMutex());
      const int Cnt = Record.load()->CopyNames(Out, kDeep);
      if (Cnt < 0) {
        ++R.Failed;
        continue;
      }
      ++R.Copies;
      R.Kept = std::max<long>(R.Kept, Cnt);
      if (!IsDeepPath(Out, Cnt)) ++R.Torn;
    }
    Stop = true;
    Writer.join();
  }
  return R;
}

// A tracking allocator's activity in the chunk's allocation neither
// recurses (it would overflow the stack), nor takes a chunk twice (one
// leaked), nor shows in a copy; every copy of the deep walk is a stack that
// was, and the record gives its chunks back at its thread's end.
TEST(LibProfileThreadStack, AnAllocationHookThatOpensAnActivityAtTheChunkDepths) {
  g_HookNews = g_HookDeletes = 0;
  g_HookGivesNull = false;
  kvn_SysStoreRelaxed(kvn_SysDeleteFunc, &CountedDelete);
  const WalkResult R = WalkDeep(8, std::chrono::milliseconds(150));
  kvn_SysStoreRelaxed(kvn_SysNewFunc, &kvn_SysNewStd);
  kvn_SysStoreRelaxed(kvn_SysDeleteFunc, &kvn_SysDeleteStd);
  std::printf("%ld copies, %ld torn, %ld given up, %ld names at most\n", R.Copies, R.Torn, R.Failed, R.Kept);
  EXPECT_EQ(R.Torn, 0);
  EXPECT_GT(R.Copies, 0);
  EXPECT_GT(R.Kept, 256) << "the walk reached the third chunk";
  // Chunks 1 and 2 of each writer's record, taken once; given back with
  // the record at the thread's end.
  EXPECT_EQ(g_HookNews.load(), 8 * 2);
  EXPECT_EQ(g_HookDeletes.load(), 8 * 3);
}

// An allocation hook that gives null instead of throwing: the layers past
// the record's own entries are counted, not kept, and copies show the
// kept bottom of the stack; a record that cannot be had is std::bad_alloc.
TEST(LibProfileThreadStack, AnAllocationHookThatGivesNull) {
  g_HookNews = 0;
  g_HookGivesNull = true;
  const WalkResult R = WalkDeep(2, std::chrono::milliseconds(100));
  g_HookGivesNull = false;
  EXPECT_EQ(R.Torn, 0);
  EXPECT_GT(R.Copies, 0);
  EXPECT_EQ(R.Kept, kvn_CLibProfileThreadStack::kChunkLen);
  EXPECT_GT(g_HookNews.load(), 2) << "each return to the chunk's first depth tries again";
  std::thread([] {
    kvn_SysStoreRelaxed(kvn_SysNewFunc, +[](unsigned) -> void * { return nullptr; });
    kvn_CUtilMutexLock Lock(&kvn_LibProfileMutex());
    EXPECT_THROW(kvn_CLibProfileThreadStack::Mine(), std::bad_alloc);
    kvn_SysStoreRelaxed(kvn_SysNewFunc, &kvn_SysNewStd);
  }).join();
}

#endif

}  // namespace
