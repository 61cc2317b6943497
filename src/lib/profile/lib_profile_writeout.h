// What the viewer file writers share (lib_profile_write_*.cpp): a buffered
// output that escapes names for JSON and XML, the three frame classes every
// writer counts in, and a call tree of all frames per profiled thread from
// which the diff file, the SVG flame graph and the pprof profile are
// written. One place for them, so that every format escapes, rounds and
// counts alike. The writers sit above the slow-frame analysis
// (lib_profile_slowframes.h, included here): the JSON file and the flame
// graph's colors are its figures, and every file states the sampling
// interval as it does. Internal to the library: nothing here is exported,
// and everything lives on the stack or in the frame walk's pool.
#pragma once

#include <cstddef>
#include <cstring>

#include "lib/profile/lib_profile_collect.h"
#include "lib/profile/lib_profile_folded.h"
#include "lib/profile/lib_profile_frames.h"
#include "lib/profile/lib_profile_slowframes.h"
#include "lib/profile/lib_profile_write.h"
#include "util/base/util_tree.h"
#include "util/mempool/util_mempool_array.h"

namespace kvn_LibProfileWriter {

enum class Escape { kJson, kXml };

// The length of the well-formed UTF-8 sequence at S (2 to 4 bytes, S[0] at
// least 0x80), or, when the bytes there are not one (a stray continuation
// byte, an overlong form, a surrogate, a code point above U+10FFFF, or a
// sequence cut short), minus the length of the longest start of one that
// they are, at least 1: those bytes make one replacement character.
int Utf8SeqLen(const unsigned char *S);

// Collects bytes in a buffer on the stack and hands them to the caller's
// output in large pieces. After the output has refused bytes once, nothing
// more is written.
class OutBuf {
 public:
  explicit OutBuf(const kvn_CLibProfileWriteOut &Out) : m_Out(Out) {}
  OutBuf(const OutBuf &) = delete;
  OutBuf &operator=(const OutBuf &) = delete;

  void Put(const char *Data, size_t Len) {
    if (Len > sizeof m_Buf - m_Len) {
      Flush();
      if (Len > sizeof m_Buf) return Give(Data, Len);
    }
    std::memcpy(m_Buf + m_Len, Data, Len);
    m_Len += Len;
  }
  void Put(const char *Text) { Put(Text, std::strlen(Text)); }
  void Put(char C) {
    if (m_Len == sizeof m_Buf) Flush();
    m_Buf[m_Len++] = C;
  }
  /// V in decimal. Written here rather than with std::to_chars, whose
  /// integer templates would become exports of the library.
  void PutInt(long long V) {
    char B[24];
    char *P = B + sizeof B;
    unsigned long long U = V < 0 ? 0 - static_cast<unsigned long long>(V) : static_cast<unsigned long long>(V);
    do *--P = static_cast<char>('0' + U % 10);
    while ((U /= 10) != 0);
    if (V < 0) *--P = '-';
    Put(P, static_cast<size_t>(B + sizeof B - P));
  }
  /// V with Decimals digits after the point, or, with Decimals < 0, the
  /// shortest digits that read back as V, never with an exponent (the
  /// collapsed format's readers take digits and a point only).
  void PutNumber(double V, int Decimals = -1);
  /// Name, escaped for a JSON string or for XML text and attribute values.
  /// Bytes that are not UTF-8, and in XML the characters it cannot hold,
  /// become U+FFFD, so the file stays readable whatever the name holds.
  void PutText(const char *Name, Escape Mode);
  /// Hands over what is buffered; true when the output took every byte.
  bool Finish() {
    Flush();
    return m_Ok;
  }

 private:
  void Flush() {
    Give(m_Buf, m_Len);
    m_Len = 0;
  }
  void Give(const char *Data, size_t Len) {
    if (m_Ok && Len > 0) m_Ok = m_Out.m_Write(m_Out.m_Ctx, Data, Len);
  }

  kvn_CLibProfileWriteOut m_Out;
  bool m_Ok = true;
  size_t m_Len = 0;
  char m_Buf[16384];
};

inline bool SameName(const char *A, const char *B) { return A == B || std::strcmp(A, B) == 0; }

// What the files call the constructing thread where they name every thread
// (the walk's name for it is ""): the pprof thread label and the flame
// graph's heading. An added thread may have the same name; the files keep
// the two apart by their order, and pprof by nothing.
inline constexpr const char *kMainThreadName = kvn_LibProfileMainThreadName;

// The name of thread T of a walk (0: kMainThreadName). Requires
// Info.m_ThreadNames and 0 <= T < Info.m_ThreadCnt (unchecked).
inline const char *ThreadName(const char *const *Names, int T) { return T == 0 ? kMainThreadName : Names[T]; }

// The three frame classes that every writer counts in, in this order.
enum { kAll, kBest, kWorst, kClassCnt };

inline bool InClass(const kvn_CLibProfileFrame &F, int Class) {
  return Class == kAll || (Class == kBest ? F.m_Best : F.m_Worst);
}

// The complete frames' measured lengths, by frame index, and which of them
// are the slowest tenth by length (at least one frame; of equal lengths the
// later frame ranks slower): what the timeline's frames track and the flame
// graph's frame strip mark, so that both mark the same frames. A length
// that is not finite or below 0 (no frame timer gives one) counts as 0, so
// that every number written from it is finite.
class FrameLengths {
 public:
  /// The next complete frame of a pass, in walk order.
  void AddFrame(kvn_CUtilMemPool *Pool, const kvn_CLibProfileFrame &Frame);
  /// After the last frame: marks the slowest tenth. O(frames).
  void Rank(kvn_CUtilMemPool *Pool);
  int GetCnt() const { return m_Length.GetCnt(); }
  /// Seconds. Requires 0 <= I < GetCnt() (unchecked), as IsSlow.
  double LengthOf(int I) const { return m_Length.GetPtr()[I]; }
  /// After Rank.
  bool IsSlow(int I) const { return m_Slow.GetPtr()[I] != 0; }
  double m_Longest = 0;  ///< seconds, the longest length; 0 without frames

 private:
  kvn_CUtilMemPoolArray<double> m_Length;
  kvn_CUtilMemPoolArray<unsigned char> m_Slow;
};

// ---------------------------------------------------------------------------
// Call tree of all frames, one per profiled thread: one node per distinct
// path from the outermost name, with the samples that pass through it and
// those that end in it. Each thread's tree has a root of its own (parent
// null), so a stack of two threads is two nodes.

struct CallNode {
  const char *m_Name = "";           ///< "" for the root
  CallNode *m_Parent = nullptr;      ///< null for the root
  CallNode *m_FirstChild = nullptr;  ///< children in name order, once linked
  CallNode *m_NextSibling = nullptr;
  int m_Depth = 0;               ///< 0 for the root, 1 for an outermost name
  int m_Index = 0;               ///< 0 for the root, then 1, 2 ... in the order the nodes were made
  int m_Cnt[kClassCnt] = {};     ///< samples through the node, in all, best and worst frames
  int m_SelfCnt[kClassCnt] = {}; ///< of these, samples whose stack ends at the node
};

struct CallKey {
  const CallNode *m_Parent;
  const char *m_Name;
};
// Nodes in order of their parent, then of their name: each parent's
// children are neighbours in name order.
int CompareCall(const CallNode *N, const CallKey &K);
inline bool kvn_UtilTreeLess(CallNode *const &N, const CallKey &K) { return CompareCall(N, K) < 0; }
inline bool kvn_UtilTreeEqual(CallNode *const &N, const CallKey &K) { return CompareCall(N, K) == 0; }

// A visitor that builds the call trees in one pass of the frame walk, each
// sample into its thread's; after EndPass the children of every node are
// linked in name order. The trees of the added threads are made by the
// first BeginPass, so every thread has one, without samples too.
class CallTreeBuilder : public kvn_CLibProfileFrameVisitor {
 public:
  void BeginPass(const kvn_CLibProfileWalkInfo &Info) override;
  bool VisitFrame(const kvn_CLibProfileFrame &Frame) override;
  void VisitSample(const kvn_CLibProfileSample &S) override;
  bool EndPass(const kvn_CLibProfileWalkInfo &) override;

  /// The node after N in depth-first order, children in name order; null
  /// after the last node of N's tree. Skip: do not descend into N.
  static const CallNode *Next(const CallNode *N, bool Skip = false) {
    if (!Skip && N->m_FirstChild != nullptr) return N->m_FirstChild;
    for (; N != nullptr; N = N->m_Parent)
      if (N->m_NextSibling != nullptr) return N->m_NextSibling;
    return nullptr;
  }

  /// The node whose path is the stack of the sample last visited, in its
  /// thread's tree (the root for a sample without names).
  CallNode *GetLeaf() { return m_Leaf; }
  /// The root of thread T's tree, m_Root for the constructing thread.
  /// Requires 0 <= T < m_ThreadCnt, after the first BeginPass (unchecked).
  const CallNode &RootOf(int T) const { return *m_Trees.GetPtr()[T]->m_Root; }
  /// The depth of the deepest node of thread T's tree (0 for a tree
  /// without names). Same requirement.
  int MaxDepthOf(int T) const { return m_Trees.GetPtr()[T]->m_MaxDepth; }

  CallNode m_Root;    ///< the constructing thread's tree
  int m_NodeCnt = 1;  ///< nodes made, the roots included
  kvn_CUtilMemPool *m_Pool = nullptr;
  float m_Interval = 0;
  float m_TotTime = 0;
  int m_FrameCnt[kClassCnt] = {};
  int m_MaxDepth = 0;  ///< of all trees
  int m_ThreadCnt = 1;                         ///< trees: the constructing thread's and one per added thread
  const char *const *m_ThreadNames = nullptr;  ///< the walk's names of the threads; null without added threads

 private:
  // One thread's tree, and the path of its previous sample.
  struct ThreadTree {
    CallNode *m_Root = nullptr;
    kvn_CUtilMemPoolArray<CallNode *> m_Path;  ///< the previous sample's nodes, outermost first, in its first m_PathCnt slots
    int m_PathCnt = 0;
    int m_MaxDepth = 0;
  };

  void Count(CallNode *N, bool Self) {
    for (int C = 0; C < kClassCnt; ++C) {
      if (!InClass(m_Frame, C)) continue;
      ++N->m_Cnt[C];
      N->m_SelfCnt[C] += Self;
    }
  }
  CallNode *Child(CallNode *Parent, const char *Name);

  kvn_CUtilTree<CallNode *> m_Tree;          ///< every node but the roots, by parent and name
  kvn_CUtilMemPoolArray<ThreadTree *> m_Trees;  ///< by thread; empty before the first BeginPass
  CallNode *m_Leaf = &m_Root;
  kvn_CLibProfileFrame m_Frame;
};

// Walks the collector's frames into a call tree and writes it with
// Write(tree, out), all under one lock and one pool frame.
template <class WriteFn>
bool WriteCallTree(kvn_CLibProfileCollect &Collect, kvn_CUtilMemPool *Pool, const kvn_CLibProfileWriteOut &Out,
                   WriteFn Write) {
  struct Visitor : CallTreeBuilder {
    Visitor(const kvn_CLibProfileWriteOut &O, WriteFn &W) : m_Out(O), m_Write(W) {}
    bool EndPass(const kvn_CLibProfileWalkInfo &Info) override {
      CallTreeBuilder::EndPass(Info);
      m_Write(*this, m_Out);
      return false;
    }
    OutBuf m_Out;
    WriteFn &m_Write;
  } V(Out, Write);
  Collect.WalkFrames(Pool, V);
  return V.m_Out.Finish();
}

}  // namespace kvn_LibProfileWriter
