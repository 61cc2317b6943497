// The tree base of the utility library: an intrusive red-black tree with
// parent pointers. It holds no values and no comparison; its user decides
// where a node goes (InsertBefore) and the tree only keeps the order it was
// given while rebalancing, so searches from the root stay O(log n). Nodes
// belong to the user: nothing here allocates or frees one.
#include <cassert>

#include "platform/korvane_util.h"

using Node = kvn_CUtilTreeBaseNode;

kvn_CUtilTreeBaseNode *kvn_CUtilTreeBaseNode::GetNext() const {
  const Node *N = this;
  if (N->m_Right != nullptr) {
    N = N->m_Right;
    while (N->m_Left != nullptr) N = N->m_Left;
    return const_cast<Node *>(N);
  }
  // Climb while coming from a right subtree: those ancestors come before N.
  const Node *P = N->m_Parent;
  while (P != nullptr && N == P->m_Right) {
    N = P;
    P = P->m_Parent;
  }
  return const_cast<Node *>(P);
}

kvn_CUtilTreeBaseNode *kvn_CUtilTreeBaseNode::GetPrev() const {
  const Node *N = this;
  if (N->m_Left != nullptr) {
    N = N->m_Left;
    while (N->m_Right != nullptr) N = N->m_Right;
    return const_cast<Node *>(N);
  }
  const Node *P = N->m_Parent;
  while (P != nullptr && N == P->m_Left) {
    N = P;
    P = P->m_Parent;
  }
  return const_cast<Node *>(P);
}

kvn_CUtilTreeBaseNode *kvn_CUtilTreeBase::GetFirst() const {
  Node *N = m_Root;
  if (N != nullptr)
    while (N->m_Left != nullptr) N = N->m_Left;
  return N;
}

kvn_CUtilTreeBaseNode *kvn_CUtilTreeBase::GetLast() const {
  Node *N = m_Root;
  if (N != nullptr)
    while (N->m_Right != nullptr) N = N->m_Right;
  return N;
}

// X's right child takes X's place and X becomes its left child; the order
// of the nodes is unchanged.
void kvn_CUtilTreeBase::RotateLeft(Node *X) {
  Node *Y = X->m_Right;
  X->m_Right = Y->m_Left;
  if (Y->m_Left != nullptr) Y->m_Left->m_Parent = X;
  Y->m_Parent = X->m_Parent;
  if (X->m_Parent == nullptr)
    m_Root = Y;
  else if (X == X->m_Parent->m_Left)
    X->m_Parent->m_Left = Y;
  else
    X->m_Parent->m_Right = Y;
  Y->m_Left = X;
  X->m_Parent = Y;
}

// Mirror of RotateLeft.
void kvn_CUtilTreeBase::RotateRight(Node *X) {
  Node *Y = X->m_Left;
  X->m_Left = Y->m_Right;
  if (Y->m_Right != nullptr) Y->m_Right->m_Parent = X;
  Y->m_Parent = X->m_Parent;
  if (X->m_Parent == nullptr)
    m_Root = Y;
  else if (X == X->m_Parent->m_Right)
    X->m_Parent->m_Right = Y;
  else
    X->m_Parent->m_Left = Y;
  Y->m_Right = X;
  X->m_Parent = Y;
}

void kvn_CUtilTreeBase::InsertBefore(Node *Pos, Node *N) {
  assert(N != nullptr && "kvn_CUtilTreeBase::InsertBefore: null node");
  assert(N->m_Parent == nullptr && N->m_Left == nullptr && N->m_Right == nullptr && N != m_Root &&
         "kvn_CUtilTreeBase::InsertBefore: node is linked already");
  assert(Pos != N && "kvn_CUtilTreeBase::InsertBefore: node inserted before itself");
  N->m_Left = nullptr;
  N->m_Right = nullptr;
  N->m_Red = true;

  if (m_Root == nullptr) {
    assert(Pos == nullptr && "kvn_CUtilTreeBase::InsertBefore: position in an empty tree");
    N->m_Parent = nullptr;
    N->m_Red = false;
    m_Root = N;
    return;
  }

  // Link N as a leaf just before Pos: Pos's left child when it has none,
  // else the right child of Pos's predecessor (the rightmost node of its
  // left subtree, which has no right child). No Pos: after the last node.
  Node *Parent;
  if (Pos == nullptr) {
    Parent = GetLast();
    Parent->m_Right = N;
  } else if (Pos->m_Left == nullptr) {
    Parent = Pos;
    Parent->m_Left = N;
  } else {
    Parent = Pos->m_Left;
    while (Parent->m_Right != nullptr) Parent = Parent->m_Right;
    Parent->m_Right = N;
  }
  N->m_Parent = Parent;

  // Loop invariant: N is red, and the only broken rule is that N's parent
  // may be red too. Then the parent is not the root (the root is black), so
  // the grandparent G exists and is black.
  //   Uncle red: recolour parent and uncle black, G red; continue at G.
  //   Uncle black, N an inner grandchild: rotate it outward at the parent.
  //   Uncle black, N an outer grandchild: rotate at G and swap the colours
  //   of G and the parent; done.
  while (N != m_Root && N->m_Parent->m_Red) {
    Node *P = N->m_Parent;
    Node *G = P->m_Parent;
    if (P == G->m_Left) {
      Node *U = G->m_Right;
      if (U != nullptr && U->m_Red) {
        P->m_Red = false;
        U->m_Red = false;
        G->m_Red = true;
        N = G;
        continue;
      }
      if (N == P->m_Right) {
        RotateLeft(P);
        N = P;
        P = N->m_Parent;
      }
      P->m_Red = false;
      G->m_Red = true;
      RotateRight(G);
    } else {
      Node *U = G->m_Left;
      if (U != nullptr && U->m_Red) {
        P->m_Red = false;
        U->m_Red = false;
        G->m_Red = true;
        N = G;
        continue;
      }
      if (N == P->m_Left) {
        RotateRight(P);
        N = P;
        P = N->m_Parent;
      }
      P->m_Red = false;
      G->m_Red = true;
      RotateLeft(G);
    }
  }
  m_Root->m_Red = false;
}

namespace {

// A red-black tree of 2^64 nodes is at most 128 levels high; deeper means
// a broken (possibly cyclic) structure, and the checker stops there.
constexpr int kMaxCheckDepth = 130;

// Checks the subtree at N whose parent must be Parent: null when it is
// sound, with its node count in *Cnt and its black height in *BlackHeight;
// else the rule it breaks.
const char *CheckSub(const Node *N, const Node *Parent, int Depth, long *Cnt, int *BlackHeight) {
  if (N == nullptr) {
    *Cnt = 0;
    *BlackHeight = 1;
    return nullptr;
  }
  if (Depth > kMaxCheckDepth) return "deeper than a red-black tree can be (a cycle?)";
  if (N->GetParent() != Parent) return "a node's parent link does not lead to its parent";
  if (N->IsRed() && Parent != nullptr && Parent->IsRed()) return "a red node has a red parent";
  long LeftCnt, RightCnt;
  int LeftHeight, RightHeight;
  if (const char *Broken = CheckSub(N->GetLeft(), N, Depth + 1, &LeftCnt, &LeftHeight)) return Broken;
  if (const char *Broken = CheckSub(N->GetRight(), N, Depth + 1, &RightCnt, &RightHeight)) return Broken;
  if (LeftHeight != RightHeight) return "the two subtrees of a node have different black heights";
  *Cnt = LeftCnt + RightCnt + 1;
  *BlackHeight = LeftHeight + (N->IsRed() ? 0 : 1);
  return nullptr;
}

}  // namespace

const char *kvn_CUtilTreeBase::Check(long *NodeCnt) const {
  if (m_Root != nullptr && m_Root->m_Red) return "the root is red";
  long Cnt;
  int BlackHeight;
  if (const char *Broken = CheckSub(m_Root, nullptr, 0, &Cnt, &BlackHeight)) return Broken;
  // The in-order walks both ways must meet every node once: this checks
  // GetNext and GetPrev against the links.
  long Steps = 0;
  for (const Node *N = GetFirst(); N != nullptr && Steps <= Cnt; N = N->GetNext()) ++Steps;
  if (Steps != Cnt) return "the forward in-order walk does not meet each node once";
  Steps = 0;
  for (const Node *N = GetLast(); N != nullptr && Steps <= Cnt; N = N->GetPrev()) ++Steps;
  if (Steps != Cnt) return "the backward in-order walk does not meet each node once";
  if (NodeCnt != nullptr) *NodeCnt = Cnt;
  return nullptr;
}
