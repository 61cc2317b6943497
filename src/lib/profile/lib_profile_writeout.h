// What the viewer file writers share (lib_profile_write_*.cpp): a buffered
// output that escapes names for JSON and XML, the sampling interval in
// milliseconds, the three frame classes every writer counts in, and a call
// tree of all frames from which the diff file and the SVG flame graph are
// written. One place for them, so that every format escapes, rounds and
// counts alike. Internal to the library: nothing here is exported, and
// everything lives on the stack or in the frame walk's pool.
#pragma once

#include <cstddef>
#include <cstring>

#include "lib/profile/lib_profile_collect.h"
#include "lib/profile/lib_profile_frames.h"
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

// The sampling interval in milliseconds as the float interval reads in
// decimal (0.001f seconds: 1 ms, not 1.0000000475 ms).
double IntervalMs(float Interval);

inline bool SameName(const char *A, const char *B) { return A == B || std::strcmp(A, B) == 0; }

// The three frame classes that every writer counts in, in this order.
enum { kAll, kBest, kWorst, kClassCnt };

inline bool InClass(const kvn_CLibProfileFrame &F, int Class) {
  return Class == kAll || (Class == kBest ? F.m_Best : F.m_Worst);
}

// ---------------------------------------------------------------------------
// Call tree of all frames: one node per distinct path from the outermost
// name, with the samples that pass through it and those that end in it.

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

// A visitor that builds the call tree in one pass of the frame walk; after
// EndPass the children of every node are linked in name order.
class CallTreeBuilder : public kvn_CLibProfileFrameVisitor {
 public:
  void BeginPass(const kvn_CLibProfileWalkInfo &Info) override;
  bool VisitFrame(const kvn_CLibProfileFrame &Frame) override;
  void VisitSample(const kvn_CLibProfileSample &S) override;
  bool EndPass(const kvn_CLibProfileWalkInfo &) override;

  /// The node after N in depth-first order, children in name order; null
  /// after the last. Skip: do not descend into N.
  static const CallNode *Next(const CallNode *N, bool Skip = false) {
    if (!Skip && N->m_FirstChild != nullptr) return N->m_FirstChild;
    for (; N != nullptr; N = N->m_Parent)
      if (N->m_NextSibling != nullptr) return N->m_NextSibling;
    return nullptr;
  }

  /// The node whose path is the stack of the sample last visited (the root
  /// for a sample without names).
  CallNode *GetLeaf() { return m_PathCnt == 0 ? &m_Root : m_Path.GetPtr()[m_PathCnt - 1]; }

  CallNode m_Root;
  int m_NodeCnt = 1;  ///< nodes made, the root included
  kvn_CUtilMemPool *m_Pool = nullptr;
  float m_Interval = 0;
  float m_TotTime = 0;
  int m_FrameCnt[kClassCnt] = {};
  int m_MaxDepth = 0;

 private:
  void Count(CallNode *N, bool Self) {
    for (int C = 0; C < kClassCnt; ++C) {
      if (!InClass(m_Frame, C)) continue;
      ++N->m_Cnt[C];
      N->m_SelfCnt[C] += Self;
    }
  }
  CallNode *Child(CallNode *Parent, const char *Name);

  kvn_CUtilTree<CallNode *> m_Tree;
  kvn_CUtilMemPoolArray<CallNode *> m_Path;  ///< the previous sample's nodes, outermost first, in its first m_PathCnt slots
  int m_PathCnt = 0;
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
