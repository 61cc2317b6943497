// Typed ordered tree over the utility library's red-black tree base: each
// node carries one value, navigation comes back typed, and a lower-bound
// search finds where a key is or belongs. The report keeps its entries in
// one (find-or-insert per counted key, then an in-order walk).
//
// The tree holds no comparison. Its user keeps the nodes in ascending order
// of their values and supplies, with the key type K, two tests that the
// searches find by argument-dependent lookup:
//
//   bool kvn_UtilTreeLess(const T &Val, const K &Key);   // Val orders before Key
//   bool kvn_UtilTreeEqual(const T &Val, const K &Key);  // Val is Key's value
//
// The node's value is always the left operand. On the nodes in order, Less
// must be true for a leading run and false after it, and Equal true only
// where Less is false. Declare the tests in the namespace of K or of T (the
// global one for the profile library's types); they need to be visible only
// where a search is used, not where this header is included. Fundamental
// types have no namespace to search, so at least one of T and K must be a
// class type, an enumeration or a pointer to one.
//
// Find-or-insert:
//   kvn_CUtilTreeNode<T> *Pos = kvn_UtilTreeFindPos(Tree, Key);
//   if (!kvn_UtilTreeIsEqualAt(Pos, Key)) {
//     auto *Node = new (Pool) kvn_CUtilTreeNode<T>;
//     Node->m_Val = ...;
//     Tree.InsertBefore(Pos, Node);  // a null Pos appends: every value is less
//   }
#pragma once

#include "platform/korvane_util.h"

// A node: the base node, then the value. Nodes are made by the tree's user
// (usually in a pool), never freed by the tree and need no destruction.
// Not copyable: a copy would carry the original's links.
template <class T>
class kvn_CUtilTreeNode : public kvn_CUtilTreeBaseNode {
 public:
  /// Unlinked, with a zero value (null for pointers).
  kvn_CUtilTreeNode() : m_Val() {}
  kvn_CUtilTreeNode(const kvn_CUtilTreeNode &) = delete;
  kvn_CUtilTreeNode &operator=(const kvn_CUtilTreeNode &) = delete;

  kvn_CUtilTreeNode *GetLeft() const { return Cast(kvn_CUtilTreeBaseNode::GetLeft()); }
  kvn_CUtilTreeNode *GetRight() const { return Cast(kvn_CUtilTreeBaseNode::GetRight()); }
  kvn_CUtilTreeNode *GetParent() const { return Cast(kvn_CUtilTreeBaseNode::GetParent()); }
  /// Next node in order, or null after the last.
  kvn_CUtilTreeNode *GetNext() const { return Cast(kvn_CUtilTreeBaseNode::GetNext()); }
  /// Previous node in order, or null before the first.
  kvn_CUtilTreeNode *GetPrev() const { return Cast(kvn_CUtilTreeBaseNode::GetPrev()); }

  /// Every node of a kvn_CUtilTree<T> is a kvn_CUtilTreeNode<T>.
  static kvn_CUtilTreeNode *Cast(kvn_CUtilTreeBaseNode *Node) { return static_cast<kvn_CUtilTreeNode *>(Node); }

  T m_Val;  ///< the value; the tree's order is the order of these
};

// The tree: the base with typed access. Destruction and ExtractAll leave the
// nodes alone. One thread at a time.
template <class T>
class kvn_CUtilTree : public kvn_CUtilTreeBase {
 public:
  using Node = kvn_CUtilTreeNode<T>;

  kvn_CUtilTree() = default;

  /// The root, or null when the tree is empty.
  Node *GetRoot() const { return Node::Cast(kvn_CUtilTreeBase::GetRoot()); }
  /// The first node in order, or null. O(log n).
  Node *GetFirst() const { return Node::Cast(kvn_CUtilTreeBase::GetFirst()); }
  /// The last node in order, or null. O(log n).
  Node *GetLast() const { return Node::Cast(kvn_CUtilTreeBase::GetLast()); }
  /// Links the fresh NewNode just before Pos (a node of this tree) in
  /// order, after the last node when Pos is null. The caller picks Pos so
  /// that the order of the values holds. O(log n), allocates nothing.
  void InsertBefore(Node *Pos, Node *NewNode) { kvn_CUtilTreeBase::InsertBefore(Pos, NewNode); }
  /// Empties the tree in O(1); the nodes and their values are untouched.
  void ExtractAll() { kvn_CUtilTreeBase::ExtractAll(); }
};

// The first node in order whose value is not less than Key, or null when
// every value is less: one descent from the root, one Less test per level.
template <class T, class K>
kvn_CUtilTreeNode<T> *kvn_UtilTreeFindPos(const kvn_CUtilTree<T> &Tree, const K &Key) {
  kvn_CUtilTreeNode<T> *Cand = nullptr;
  kvn_CUtilTreeNode<T> *N = Tree.GetRoot();
  // Invariant: every node before N's subtree is less than Key; Cand is the
  // leftmost node seen that is not.
  while (N != nullptr) {
    if (kvn_UtilTreeLess(static_cast<const T &>(N->m_Val), Key)) {
      N = N->GetRight();
    } else {
      Cand = N;
      N = N->GetLeft();
    }
  }
  return Cand;
}

// True exactly when Node is not null and its value equals Key.
template <class T, class K>
bool kvn_UtilTreeIsEqualAt(const kvn_CUtilTreeNode<T> *Node, const K &Key) {
  return Node != nullptr && kvn_UtilTreeEqual(static_cast<const T &>(Node->m_Val), Key);
}
