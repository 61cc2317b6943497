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

// Checks the subtree at N whose parent must be Parent. Returns its node
// count and stores its black height, or returns -1.
long CheckSub(const Node *N, const Node *Parent, int Depth, int *BlackHeight) {
  if (N == nullptr) {
    *BlackHeight = 1;
    return 0;
  }
  if (Depth > kMaxCheckDepth || N->GetParent() != Parent) return -1;
  if (N->IsRed() && Parent != nullptr && Parent->IsRed()) return -1;
  int LeftHeight, RightHeight;
  const long Left = CheckSub(N->GetLeft(), N, Depth + 1, &LeftHeight);
  if (Left < 0) return -1;
  const long Right = CheckSub(N->GetRight(), N, Depth + 1, &RightHeight);
  if (Right < 0 || LeftHeight != RightHeight) return -1;
  *BlackHeight = LeftHeight + (N->IsRed() ? 0 : 1);
  return Left + Right + 1;
}

}  // namespace

long kvn_CUtilTreeBase::Check() const {
  if (m_Root != nullptr && m_Root->m_Red) return -1;
  int BlackHeight;
  const long Cnt = CheckSub(m_Root, nullptr, 0, &BlackHeight);
  if (Cnt < 0) return -1;
  // The in-order walks both ways must meet every node once.
  long Steps = 0;
  for (const Node *N = GetFirst(); N != nullptr && Steps <= Cnt; N = N->GetNext()) ++Steps;
  if (Steps != Cnt) return -1;
  Steps = 0;
  for (const Node *N = GetLast(); N != nullptr && Steps <= Cnt; N = N->GetPrev()) ++Steps;
  if (Steps != Cnt) return -1;
  return Cnt;
}
