// The stack record's copy against its own thread's changes: a thread walks
// a tree of names at random, pushing and popping without pause, while this
// thread copies its stack again and again and checks each copy against the
// tree. Built twice: as the library builds the record, where no copy may
// ever be a stack that never was, and with the copy's second read of the
// sequence number left out, where the check must catch torn copies.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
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

}  // namespace
