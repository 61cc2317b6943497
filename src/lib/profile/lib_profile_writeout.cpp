// The shared pieces of the viewer file writers (lib_profile_writeout.h):
// the escaping of names, numbers in decimal, the interval in milliseconds
// and the call tree's construction.
#include "lib/profile/lib_profile_writeout.h"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cmath>
#include <functional>

#include "lib/profile/lib_profile_eval.h"
#include "lib/profile/lib_profile_utf8.h"

namespace kvn_LibProfileWriter {

int Utf8SeqLen(const unsigned char *S) {
  return kvn_LibProfileUtf8SeqLen([S](int I) { return static_cast<unsigned>(S[I]); });
}

void FrameLengths::AddFrame(kvn_CUtilMemPool *Pool, const kvn_CLibProfileFrame &Frame) {
  const double L = std::isfinite(Frame.m_Length) && Frame.m_Length > 0 ? Frame.m_Length : 0.0;
  m_Length.Add(Pool, L);
  if (L > m_Longest) m_Longest = L;
}

void FrameLengths::Rank(kvn_CUtilMemPool *Pool) {
  const int N = m_Length.GetCnt();
  m_Slow.Reserve(Pool, N);
  for (int I = 0; I < N; ++I) m_Slow.Add(Pool, 0);
  if (N == 0) return;
  // Ranked by length, then by index; the top (N + 9) / 10 ranks are slow,
  // the same share as the slow-frame analysis takes.
  int *Order = kvn_UtilMemPoolAllocArray<int>(Pool, static_cast<size_t>(N));
  for (int I = 0; I < N; ++I) Order[I] = I;
  const double *L = m_Length.GetPtr();
  const int SlowFrom = N - (N + 9) / 10;
  std::nth_element(Order, Order + SlowFrom, Order + N,
                   [L](int A, int B) { return L[A] < L[B] || (L[A] == L[B] && A < B); });
  for (int R = SlowFrom; R < N; ++R) m_Slow.GetPtr()[Order[R]] = 1;
}

void OutBuf::PutNumber(double V, int Decimals) {
  char B[400];  // fixed notation of the largest double, with room to spare
  const auto R = Decimals < 0 ? std::to_chars(B, B + sizeof B, V, std::chars_format::fixed)
                              : std::to_chars(B, B + sizeof B, V, std::chars_format::fixed, Decimals);
  Put(B, static_cast<size_t>(R.ptr - B));
}

void OutBuf::PutText(const char *Name, Escape Mode) {
  static const char kReplacement[] = "\xef\xbf\xbd";
  for (const unsigned char *S = reinterpret_cast<const unsigned char *>(Name); *S != 0;) {
    const unsigned char C = *S;
    if (C >= 0x80) {
      const int Len = Utf8SeqLen(S);
      // XML 1.0 has no U+FFFE and U+FFFF.
      const bool XmlBad = Mode == Escape::kXml && Len == 3 && C == 0xef && S[1] == 0xbf && S[2] >= 0xbe;
      if (Len < 0 || XmlBad) {
        Put(kReplacement, 3);
        S += Len < 0 ? -Len : Len;
      } else {
        Put(reinterpret_cast<const char *>(S), static_cast<size_t>(Len));
        S += Len;
      }
      continue;
    }
    ++S;
    if (Mode == Escape::kJson) {
      if (C == '"' || C == '\\') {
        Put('\\');
        Put(static_cast<char>(C));
      } else if (C < 0x20) {
        static const char kHex[] = "0123456789abcdef";
        const char U[] = {'\\', 'u', '0', '0', kHex[C >> 4], kHex[C & 15]};
        Put(U, sizeof U);
      } else {
        Put(static_cast<char>(C));
      }
    } else {
      switch (C) {
        case '<': Put("&lt;"); break;
        case '>': Put("&gt;"); break;
        case '&': Put("&amp;"); break;
        case '"': Put("&quot;"); break;
        case '\'': Put("&apos;"); break;
        case '\t': Put("&#9;"); break;
        case '\n': Put("&#10;"); break;
        case '\r': Put("&#13;"); break;
        default:
          if (C < 0x20) Put(kReplacement, 3);
          else Put(static_cast<char>(C));
      }
    }
  }
}

int CompareCall(const CallNode *N, const CallKey &K) {
  if (N->m_Parent != K.m_Parent) return std::less<const CallNode *>()(N->m_Parent, K.m_Parent) ? -1 : 1;
  return CompareNames(N->m_Name, K.m_Name);
}

void CallTreeBuilder::BeginPass(const kvn_CLibProfileWalkInfo &Info) {
  m_Pool = Info.m_Pool;
  m_Interval = Info.m_Interval;
  m_TotTime = Info.m_TotTime;
  if (m_Trees.GetCnt() > 0) return;  // a later pass over the same threads
  m_ThreadCnt = Info.m_ThreadCnt;
  m_ThreadNames = Info.m_ThreadNames;
  m_Trees.Reserve(m_Pool, m_ThreadCnt);
  for (int T = 0; T < m_ThreadCnt; ++T) {
    auto *Tree = new (m_Pool) ThreadTree;
    if (T == 0) {
      Tree->m_Root = &m_Root;
    } else {
      Tree->m_Root = new (m_Pool) CallNode;
      Tree->m_Root->m_Index = m_NodeCnt++;
    }
    m_Trees.Add(m_Pool, Tree);
  }
}

bool CallTreeBuilder::VisitFrame(const kvn_CLibProfileFrame &Frame) {
  m_Frame = Frame;
  ++m_FrameCnt[kAll];
  m_FrameCnt[kBest] += Frame.m_Best;
  m_FrameCnt[kWorst] += Frame.m_Worst;
  return true;
}

void CallTreeBuilder::VisitSample(const kvn_CLibProfileSample &S) {
  assert(S.GetThread() >= 0 && S.GetThread() < m_Trees.GetCnt() && "CallTreeBuilder: a sample of no thread of the walk");
  ThreadTree &T = *m_Trees.GetPtr()[S.GetThread()];
  // The path of the thread's previous sample is reused as far as its names
  // are the same pointers: consecutive samples of a thread mostly share
  // their outer names.
  CallNode *Node = T.m_Root;
  Count(Node, S.GetCnt() == 0);
  bool Same = true;
  for (int I = 0; I < S.GetCnt(); ++I) {
    Same = Same && I < T.m_PathCnt && T.m_Path.GetPtr()[I]->m_Name == S[I];
    if (Same) {
      Node = T.m_Path.GetPtr()[I];
    } else {
      Node = Child(Node, S[I]);
      if (I < T.m_Path.GetCnt()) T.m_Path.GetPtr()[I] = Node;
      else T.m_Path.Add(m_Pool, Node);
    }
    Count(Node, I + 1 == S.GetCnt());
  }
  T.m_PathCnt = S.GetCnt();
  if (S.GetCnt() > T.m_MaxDepth) T.m_MaxDepth = S.GetCnt();
  m_Leaf = Node;
}

bool CallTreeBuilder::EndPass(const kvn_CLibProfileWalkInfo &) {
  // Backwards through the tree, each node goes in front of its parent's
  // children, so that they end up in name order.
  for (auto *T = m_Tree.GetLast(); T != nullptr; T = T->GetPrev()) {
    CallNode *N = T->m_Val;
    N->m_NextSibling = N->m_Parent->m_FirstChild;
    N->m_Parent->m_FirstChild = N;
    if (N->m_Depth > m_MaxDepth) m_MaxDepth = N->m_Depth;
  }
  return false;
}

CallNode *CallTreeBuilder::Child(CallNode *Parent, const char *Name) {
  const CallKey Key{Parent, Name};
  return kvn_LibProfileFindOrInsert(m_Pool, m_Tree, Key, [&] {
    auto *N = new (m_Pool) CallNode;
    N->m_Name = Name;
    N->m_Parent = Parent;
    N->m_Depth = Parent->m_Depth + 1;
    N->m_Index = m_NodeCnt++;
    return N;
  });
}

}  // namespace kvn_LibProfileWriter
