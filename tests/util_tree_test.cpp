// Tests of the red-black tree base and the typed tree: random insertion
// sequences against a list, balance and the tree's own check after every
// insertion and removal, the check naming the rule a damaged tree breaks,
// the lower-bound search against std::lower_bound, find-or-insert with
// names from a pool, and the edges of an empty tree and of ExtractAll.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <list>
#include <random>
#include <string>
#include <vector>

#include "platform/korvane_util.h"
#include "util/base/util_costr.h"
#include "util/base/util_tree.h"
#include "util/mempool/util_mempool.h"

// Every member of the templates compiles.
template class kvn_CUtilTreeNode<int>;
template class kvn_CUtilTree<int>;

// Search key for trees of ints; its tests are found through the key type.
struct TestIntKey {
  int m_V;
};
bool kvn_UtilTreeLess(const int &Val, const TestIntKey &Key) { return Val < Key.m_V; }
bool kvn_UtilTreeEqual(const int &Val, const TestIntKey &Key) { return Val == Key.m_V; }

// Names ordered by their characters, as the report keys its entries.
bool kvn_UtilTreeLess(const kvn_CUtilCoStr &Val, const kvn_CUtilCoStr &Key) { return Val < Key; }
bool kvn_UtilTreeEqual(const kvn_CUtilCoStr &Val, const kvn_CUtilCoStr &Key) { return Val.Compare(Key) == 0; }

namespace {

constexpr unsigned kSeed = 20240611;

struct BaseNode : kvn_CUtilTreeBaseNode {
  int m_Id = 0;
  std::list<BaseNode *>::iterator m_InList;
};

// The tree's own check: sound, and with Cnt nodes unless Cnt is -1.
::testing::AssertionResult IsSound(const kvn_CUtilTreeBase &Tree, long Cnt = -1) {
  long Got = -1;
  if (const char *Broken = Tree.Check(&Got)) return ::testing::AssertionFailure() << "broken: " << Broken;
  if (Cnt != -1 && Got != Cnt) return ::testing::AssertionFailure() << Got << " nodes, not " << Cnt;
  return ::testing::AssertionSuccess();
}

int Height(const kvn_CUtilTreeBaseNode *N) {
  return N == nullptr ? 0 : 1 + std::max(Height(N->GetLeft()), Height(N->GetRight()));
}

// How each insertion picks the node to insert before (null: append).
enum class PosPick { Random, Append, Front, BeforeFixed };

struct InsertCase {
  const char *m_Name;
  PosPick m_Pick;
  int m_Cnt;
};

class UtilTreeBaseInsert : public ::testing::TestWithParam<InsertCase> {};

TEST_P(UtilTreeBaseInsert, OrderMatchesListAndTreeStaysBalanced) {
  const InsertCase &C = GetParam();
  std::mt19937 Rng(kSeed);
  std::printf("seed %u\n", kSeed);
  std::vector<BaseNode> Nodes(C.m_Cnt);
  std::list<BaseNode *> Ref;
  kvn_CUtilTreeBase Tree;
  for (int I = 0; I < C.m_Cnt; ++I) {
    BaseNode *N = &Nodes[I];
    N->m_Id = I;
    BaseNode *Pos = nullptr;
    switch (C.m_Pick) {
      case PosPick::Random:
        if (I > 0 && Rng() % 8 != 0) Pos = &Nodes[Rng() % I];
        break;
      case PosPick::Append: break;
      case PosPick::Front: Pos = I > 0 ? Ref.front() : nullptr; break;
      case PosPick::BeforeFixed: Pos = I > 0 ? &Nodes[0] : nullptr; break;
    }
    Tree.InsertBefore(Pos, N);
    N->m_InList = Ref.insert(Pos != nullptr ? Pos->m_InList : Ref.end(), N);

    ASSERT_TRUE(IsSound(Tree, I + 1)) << "after insertion " << I;
    const double Bound = 2 * std::log2(double(I + 2));
    ASSERT_LE(Height(Tree.GetRoot()), Bound) << "after insertion " << I;
    if (I % 97 == 0 || I + 1 == C.m_Cnt) {
      std::vector<int> Fwd, Bwd, Want;
      for (auto *P = Tree.GetFirst(); P != nullptr; P = P->GetNext()) Fwd.push_back(static_cast<BaseNode *>(P)->m_Id);
      for (auto *P = Tree.GetLast(); P != nullptr; P = P->GetPrev()) Bwd.push_back(static_cast<BaseNode *>(P)->m_Id);
      for (BaseNode *P : Ref) Want.push_back(P->m_Id);
      ASSERT_EQ(Fwd, Want);
      std::reverse(Bwd.begin(), Bwd.end());
      ASSERT_EQ(Bwd, Want);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Patterns, UtilTreeBaseInsert,
                         ::testing::Values(InsertCase{"Random", PosPick::Random, 3000},
                                           InsertCase{"Append", PosPick::Append, 2000},
                                           InsertCase{"Front", PosPick::Front, 2000},
                                           InsertCase{"BeforeFixed", PosPick::BeforeFixed, 2000}),
                         [](const auto &Info) { return std::string(Info.param.m_Name); });

TEST(UtilTreeBase, EmptyTree) {
  kvn_CUtilTreeBase Tree;
  EXPECT_EQ(Tree.GetRoot(), nullptr);
  EXPECT_EQ(Tree.GetFirst(), nullptr);
  EXPECT_EQ(Tree.GetLast(), nullptr);
  EXPECT_TRUE(IsSound(Tree, 0));
  kvn_CUtilTreeBaseNode N;
  Tree.InsertBefore(nullptr, &N);
  EXPECT_EQ(Tree.GetRoot(), &N);
  EXPECT_EQ(N.GetNext(), nullptr);
  EXPECT_EQ(N.GetPrev(), nullptr);
  EXPECT_TRUE(IsSound(Tree, 1));
}

// The check on trees damaged through the nodes' public copy: a node takes
// the links and colour that a node had in another tree. Appending n nodes
// gives a known shape (before each damage, its rule holds):
//   2: 0B(-, 1R)   3: 1B(0R, 2R)   4: 1B(0B, 2B(-, 3R))
//   5: 1B(0B, 3B(2R, 4R))   6: 1B(0B, 3R(2B, 4B(-, 5R)))
struct DamageCase {
  const char *m_Name;
  int m_TakeFrom;  ///< nodes of the tree that lends its state
  int m_Build;     ///< nodes of the tree that is damaged
  int m_Node;      ///< node that takes the lent state of node m_Lent
  int m_Lent;
  const char *m_Rule;  ///< part of the text that Check gives
};

class UtilTreeBaseDamage : public ::testing::TestWithParam<DamageCase> {};

TEST_P(UtilTreeBaseDamage, CheckNamesTheBrokenRule) {
  const DamageCase &C = GetParam();
  std::vector<BaseNode> Nodes(6);
  auto Append = [&Nodes](kvn_CUtilTreeBase &Tree, int Cnt) {
    Tree.ExtractAll();
    for (BaseNode &N : Nodes) static_cast<kvn_CUtilTreeBaseNode &>(N) = kvn_CUtilTreeBaseNode();
    for (int I = 0; I < Cnt; ++I) Tree.InsertBefore(nullptr, &Nodes[I]);
  };
  kvn_CUtilTreeBase Tree;
  Append(Tree, C.m_TakeFrom);
  const kvn_CUtilTreeBaseNode Lent = Nodes[C.m_Lent];
  Append(Tree, C.m_Build);
  ASSERT_TRUE(IsSound(Tree, C.m_Build));
  static_cast<kvn_CUtilTreeBaseNode &>(Nodes[C.m_Node]) = Lent;
  long Cnt = -1;
  const char *Broken = Tree.Check(&Cnt);
  ASSERT_NE(Broken, nullptr);
  EXPECT_THAT(Broken, ::testing::HasSubstr(C.m_Rule));
  EXPECT_EQ(Cnt, -1);  // no count from a broken tree
}

INSTANTIATE_TEST_SUITE_P(Rules, UtilTreeBaseDamage,
                         ::testing::Values(DamageCase{"RedRoot", 2, 2, 0, 1, "root is red"},
                                           DamageCase{"ParentLink", 4, 4, 0, 3, "parent link"},
                                           DamageCase{"BlackHeight", 4, 3, 0, 0, "black heights"},
                                           DamageCase{"RedRed", 6, 5, 3, 3, "red parent"}),
                         [](const auto &Info) { return std::string(Info.param.m_Name); });

// --- The typed tree -------------------------------------------------------

using IntTree = kvn_CUtilTree<int>;
using IntNode = kvn_CUtilTreeNode<int>;

std::vector<int> InOrder(const IntTree &Tree) {
  std::vector<int> Out;
  for (IntNode *N = Tree.GetFirst(); N != nullptr; N = N->GetNext()) Out.push_back(N->m_Val);
  return Out;
}

// Inserts V at its lower bound, so equal values go before the present ones;
// the tree is checked after the insertion.
void InsertSorted(IntTree &Tree, IntNode *N, int V) {
  N->m_Val = V;
  Tree.InsertBefore(kvn_UtilTreeFindPos(Tree, TestIntKey{V}), N);
  EXPECT_TRUE(IsSound(Tree)) << "after inserting " << V;
}

TEST(UtilTree, FindPosIsTheLowerBound) {
  std::mt19937 Rng(kSeed);
  std::printf("seed %u\n", kSeed);
  for (int Cnt : {1, 2, 7, 100, 1000}) {
    std::vector<IntNode> Nodes(Cnt);
    IntTree Tree;
    std::vector<int> Ref;
    for (int I = 0; I < Cnt; ++I) {
      const int V = static_cast<int>(Rng() % (2 * Cnt));  // with repeats
      InsertSorted(Tree, &Nodes[I], V);
      Ref.insert(std::lower_bound(Ref.begin(), Ref.end(), V), V);
    }
    ASSERT_TRUE(IsSound(Tree, Cnt));
    ASSERT_EQ(InOrder(Tree), Ref);
    std::vector<IntNode *> Order;
    for (IntNode *N = Tree.GetFirst(); N != nullptr; N = N->GetNext()) Order.push_back(N);
    for (int Key = -1; Key <= 2 * Cnt + 1; ++Key) {
      const auto It = std::lower_bound(Ref.begin(), Ref.end(), Key);
      IntNode *Pos = kvn_UtilTreeFindPos(Tree, TestIntKey{Key});
      if (It == Ref.end()) {
        ASSERT_EQ(Pos, nullptr) << "key " << Key;
      } else {
        ASSERT_EQ(Pos, Order[It - Ref.begin()]) << "key " << Key;
      }
      ASSERT_EQ(kvn_UtilTreeIsEqualAt(Pos, TestIntKey{Key}), It != Ref.end() && *It == Key);
    }
  }
}

TEST(UtilTree, EmptyTreeAndTheEnds) {
  IntTree Tree;
  EXPECT_EQ(kvn_UtilTreeFindPos(Tree, TestIntKey{5}), nullptr);
  EXPECT_FALSE(kvn_UtilTreeIsEqualAt(static_cast<IntNode *>(nullptr), TestIntKey{5}));

  IntNode Five, Nine, One;
  EXPECT_EQ(Five.m_Val, 0);  // a new node's value is zero
  InsertSorted(Tree, &Five, 5);
  EXPECT_EQ(Tree.GetFirst(), &Five);
  EXPECT_EQ(Tree.GetRoot(), &Five);

  // Greater than every value: no position, appended last.
  EXPECT_EQ(kvn_UtilTreeFindPos(Tree, TestIntKey{9}), nullptr);
  InsertSorted(Tree, &Nine, 9);
  EXPECT_EQ(Tree.GetLast(), &Nine);
  // Less than every value: the first node, inserted before it.
  EXPECT_EQ(kvn_UtilTreeFindPos(Tree, TestIntKey{1}), &Five);
  InsertSorted(Tree, &One, 1);
  EXPECT_EQ(Tree.GetFirst(), &One);
  // Equal: that node, and find-or-insert adds nothing.
  IntNode *Pos = kvn_UtilTreeFindPos(Tree, TestIntKey{5});
  EXPECT_EQ(Pos, &Five);
  EXPECT_TRUE(kvn_UtilTreeIsEqualAt(Pos, TestIntKey{5}));
  EXPECT_EQ(InOrder(Tree), (std::vector<int>{1, 5, 9}));
  EXPECT_TRUE(IsSound(Tree, 3));
}

// Find-or-insert as the report fills its entry tree, nodes from a pool.
int FindOrInsert(kvn_CUtilTree<kvn_CUtilCoStr> &Tree, kvn_CUtilMemPool *Pool, const char *Name) {
  const kvn_CUtilCoStr Key(Name);
  kvn_CUtilTreeNode<kvn_CUtilCoStr> *Pos = kvn_UtilTreeFindPos(Tree, Key);
  if (kvn_UtilTreeIsEqualAt(Pos, Key)) return 0;
  auto *Node = new (Pool) kvn_CUtilTreeNode<kvn_CUtilCoStr>;
  Node->m_Val = Key;
  Tree.InsertBefore(Pos, Node);
  EXPECT_TRUE(IsSound(Tree)) << "after inserting " << Name;
  return 1;
}

std::vector<std::string> Names(const kvn_CUtilTree<kvn_CUtilCoStr> &Tree) {
  std::vector<std::string> Out;
  for (auto *N = Tree.GetFirst(); N != nullptr; N = N->GetNext()) Out.emplace_back(N->m_Val.GetChars());
  return Out;
}

TEST(UtilTree, FindOrInsertKeepsOneNodePerKeyInOrder) {
  kvn_CUtilMemPoolHeap Pool;
  kvn_CUtilMemPoolFrm Frm(&Pool);
  kvn_CUtilTree<kvn_CUtilCoStr> Tree;
  for (const char *Name : {"c", "a", "b", "d"}) EXPECT_EQ(FindOrInsert(Tree, &Pool, Name), 1) << Name;
  EXPECT_EQ(Names(Tree), (std::vector<std::string>{"a", "b", "c", "d"}));
  const std::string OtherB = "b";  // equal characters in another buffer
  EXPECT_EQ(FindOrInsert(Tree, &Pool, OtherB.c_str()), 0);
  EXPECT_EQ(Names(Tree), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_TRUE(IsSound(Tree, 4));
}

TEST(UtilTree, ExtractAllLeavesTheNodesUntouched) {
  std::vector<IntNode> Nodes(50);
  IntTree Tree;
  for (int I = 0; I < 50; ++I) InsertSorted(Tree, &Nodes[I], (I * 37) % 50);
  std::vector<unsigned char> Before(sizeof(IntNode) * Nodes.size());
  std::memcpy(Before.data(), Nodes.data(), Before.size());
  Tree.ExtractAll();
  EXPECT_EQ(Tree.GetRoot(), nullptr);
  EXPECT_EQ(Tree.GetFirst(), nullptr);
  EXPECT_TRUE(IsSound(Tree, 0));
  EXPECT_EQ(std::memcmp(Before.data(), Nodes.data(), Before.size()), 0);
  // The emptied tree takes fresh nodes again.
  IntNode Fresh;
  InsertSorted(Tree, &Fresh, 7);
  EXPECT_EQ(Tree.GetFirst(), &Fresh);
  EXPECT_TRUE(IsSound(Tree, 1));
}

}  // namespace
