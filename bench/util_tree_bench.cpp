// Find-or-insert of string-keyed values, the way the report fills its entry
// tree (pool-allocated entries and nodes, names as references to existing
// characters), beside std::map<std::string, int> with the same keys in the
// same order. Build: 10,000 new keys into an empty container, released at
// the end of each iteration. Hit: the same 10,000 keys again into a full
// container, so every lookup finds its value.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "platform/korvane_util.h"
#include "util/base/util_costr.h"
#include "util/base/util_tree.h"
#include "util/mempool/util_mempool.h"

struct BenchEntry {
  kvn_CUtilCoStr m_Name;
  int m_Cnt;
};

bool kvn_UtilTreeLess(const BenchEntry *Entry, const kvn_CUtilCoStr &Key) { return Entry->m_Name < Key; }
bool kvn_UtilTreeEqual(const BenchEntry *Entry, const kvn_CUtilCoStr &Key) { return Entry->m_Name.Compare(Key) == 0; }

namespace {

constexpr int kKeyCnt = 10000;

// Names like an engine's activities, in a fixed shuffled order.
const std::vector<std::string> &Keys() {
  static const std::vector<std::string> s_Keys = [] {
    static const char *const kParts[] = {"Render", "Physics", "Audio", "Script", "Net", "Anim"};
    std::vector<std::string> Out;
    for (int I = 0; I < kKeyCnt; ++I)
      Out.push_back(std::string(kParts[I % 6]) + "/Pass" + std::to_string(I / 6) + "/Step");
    std::mt19937 Rng(4242u);
    std::shuffle(Out.begin(), Out.end(), Rng);
    return Out;
  }();
  return s_Keys;
}

using Tree = kvn_CUtilTree<BenchEntry *>;

void FindOrInsert(Tree &T, kvn_CUtilMemPool *Pool, kvn_CUtilCoStr Key) {
  kvn_CUtilTreeNode<BenchEntry *> *Pos = kvn_UtilTreeFindPos(T, Key);
  if (kvn_UtilTreeIsEqualAt(Pos, Key)) {
    ++Pos->m_Val->m_Cnt;
    return;
  }
  auto *Entry = new (Pool) BenchEntry{Key, 1};
  auto *Node = new (Pool) kvn_CUtilTreeNode<BenchEntry *>;
  Node->m_Val = Entry;
  T.InsertBefore(Pos, Node);
}

void BM_TreeBuild(benchmark::State &State) {
  const std::vector<std::string> &K = Keys();
  kvn_CUtilMemPoolHeap Pool;
  for (auto _ : State) {
    kvn_CUtilMemPoolFrm Frm(&Pool);
    Tree T;
    for (const std::string &S : K) FindOrInsert(T, &Pool, S.c_str());
    benchmark::DoNotOptimize(T.GetRoot());
  }
  State.SetItemsProcessed(State.iterations() * kKeyCnt);
}

void BM_MapBuild(benchmark::State &State) {
  const std::vector<std::string> &K = Keys();
  for (auto _ : State) {
    std::map<std::string, int> M;
    for (const std::string &S : K) ++M.try_emplace(S, 0).first->second;
    benchmark::DoNotOptimize(M.size());
  }
  State.SetItemsProcessed(State.iterations() * kKeyCnt);
}

void BM_TreeHit(benchmark::State &State) {
  const std::vector<std::string> &K = Keys();
  kvn_CUtilMemPoolHeap Pool;
  Tree T;
  for (const std::string &S : K) FindOrInsert(T, &Pool, S.c_str());
  for (auto _ : State) {
    for (const std::string &S : K) FindOrInsert(T, &Pool, S.c_str());
    benchmark::ClobberMemory();
  }
  State.SetItemsProcessed(State.iterations() * kKeyCnt);
}

void BM_MapHit(benchmark::State &State) {
  const std::vector<std::string> &K = Keys();
  std::map<std::string, int> M;
  for (const std::string &S : K) M.try_emplace(S, 0);
  for (auto _ : State) {
    for (const std::string &S : K) ++M.try_emplace(S, 0).first->second;
    benchmark::ClobberMemory();
  }
  State.SetItemsProcessed(State.iterations() * kKeyCnt);
}

BENCHMARK(BM_TreeBuild);
BENCHMARK(BM_MapBuild);
BENCHMARK(BM_TreeHit);
BENCHMARK(BM_MapHit);

}  // namespace
