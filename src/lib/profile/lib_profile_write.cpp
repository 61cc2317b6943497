// The viewer files: a buffered output that escapes names for JSON and XML,
// the speedscope writer (three passes of the frame walk, one per profile),
// and a call tree of all frames from which the diff file and the SVG flame
// graph are written. Everything lives on the stack or in the walk's pool.
#include "lib/profile/lib_profile_write.h"

#include <charconv>
#include <cstring>
#include <functional>

#include "lib/profile/lib_profile_collect.h"
#include "lib/profile/lib_profile_eval.h"
#include "lib/profile/lib_profile_folded.h"
#include "lib/profile/lib_profile_frames.h"
#include "util/base/util_costr.h"
#include "util/base/util_mutexlock.h"
#include "util/base/util_tree.h"
#include "util/mempool/util_mempool.h"
#include "util/mempool/util_mempool_array.h"

namespace {

// ---------------------------------------------------------------------------
// Output

enum class Escape { kJson, kXml };

// The length of the well-formed UTF-8 sequence at S (2 to 4 bytes, S[0] at
// least 0x80), or, when the bytes there are not one (a stray continuation
// byte, an overlong form, a surrogate, a code point above U+10FFFF, or a
// sequence cut short), minus the length of the longest start of one that
// they are, at least 1: those bytes make one replacement character.
int Utf8SeqLen(const unsigned char *S) {
  const unsigned char C = S[0];
  int Len;
  unsigned char Lo = 0x80, Hi = 0xbf;  // the range of the second byte
  if (C >= 0xc2 && C <= 0xdf) {
    Len = 2;
  } else if (C >= 0xe0 && C <= 0xef) {
    Len = 3;
    if (C == 0xe0) Lo = 0xa0;
    if (C == 0xed) Hi = 0x9f;
  } else if (C >= 0xf0 && C <= 0xf4) {
    Len = 4;
    if (C == 0xf0) Lo = 0x90;
    if (C == 0xf4) Hi = 0x8f;
  } else {
    return -1;
  }
  if (S[1] < Lo || S[1] > Hi) return -1;
  for (int I = 2; I < Len; ++I)
    if (S[I] < 0x80 || S[I] > 0xbf) return -I;
  return Len;
}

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
  void PutNumber(double V, int Decimals = -1) {
    char B[400];  // fixed notation of the largest double, with room to spare
    const auto R = Decimals < 0 ? std::to_chars(B, B + sizeof B, V, std::chars_format::fixed)
                                : std::to_chars(B, B + sizeof B, V, std::chars_format::fixed, Decimals);
    Put(B, static_cast<size_t>(R.ptr - B));
  }
  /// Name, escaped for a JSON string or for XML text and attribute values.
  /// Bytes that are not UTF-8, and in XML the characters it cannot hold,
  /// become U+FFFD, so the file stays readable whatever the name holds.
  void PutText(const char *Name, Escape Mode) {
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
double IntervalMs(float Interval) {
  char B[32];
  const auto R = std::to_chars(B, B + sizeof B, static_cast<float>(double(Interval) * 1000.0));
  double Ms = 0;
  std::from_chars(B, R.ptr, Ms);
  return Ms;
}

bool SameName(const char *A, const char *B) { return A == B || std::strcmp(A, B) == 0; }

// The three frame classes that every writer counts in, in this order.
enum { kAll, kBest, kWorst, kClassCnt };

bool InClass(const kvn_CLibProfileFrame &F, int Class) {
  return Class == kAll || (Class == kBest ? F.m_Best : F.m_Worst);
}

// ---------------------------------------------------------------------------
// Speedscope

// One distinct name and its index in the shared name table.
struct NameIndex {
  const char *m_Name;
  int m_Index;
};
inline bool kvn_UtilTreeLess(NameIndex *const &N, const char *const &Key) {
  return CompareNames(N->m_Name, Key) < 0;
}
inline bool kvn_UtilTreeEqual(NameIndex *const &N, const char *const &Key) {
  return CompareNames(N->m_Name, Key) == 0;
}

// Pass 0 writes the profile of all frames, pass 1 that of the best frames,
// pass 2 that of the worst; names get their index in the table when first
// opened, and the table follows the profiles (the format does not order an
// object's members).
class SpeedscopeWriter : public kvn_CLibProfileFrameVisitor {
 public:
  explicit SpeedscopeWriter(const kvn_CLibProfileWriteOut &Out) : m_Out(Out) {}
  bool Finish() { return m_Out.Finish(); }

  void BeginPass(const kvn_CLibProfileWalkInfo &Info) override {
    m_Pool = Info.m_Pool;
    m_Class = Info.m_Pass;
    m_At = 0;
    if (m_Class == kAll) {
      m_IntervalMs = IntervalMs(Info.m_Interval);
      m_Out.Put("{\"$schema\":\"https://www.speedscope.app/file-format-schema.json\",\n"
                "\"exporter\":\"korvane_lib_profile\",\"name\":\"korvane profile\",\"activeProfileIndex\":0,\n"
                "\"profiles\":[\n");
    }
    m_Out.Put("{\"type\":\"evented\",\"unit\":\"milliseconds\",\"startValue\":0,\"events\":[");
    m_First = true;
  }
  bool VisitFrame(const kvn_CLibProfileFrame &Frame) override {
    CloseTo(0);  // frames never merge
    if (m_Class == kAll) {
      ++m_FrameCnt[kAll];
      m_FrameCnt[kBest] += Frame.m_Best;
      m_FrameCnt[kWorst] += Frame.m_Worst;
      if (Frame.m_Best) m_ClassSamples[kBest] = Frame.m_SampleCnt;
      if (Frame.m_Worst) m_ClassSamples[kWorst] = Frame.m_SampleCnt;
    }
    return InClass(Frame, m_Class);
  }
  void VisitSample(const kvn_CLibProfileSample &S) override {
    // Loop invariant: the open names below Same are the sample's outermost ones.
    int Same = 0;
    while (Same < S.GetCnt() && Same < m_OpenCnt && SameName(m_Open.GetPtr()[Same].m_Name, S[Same])) ++Same;
    CloseTo(Same);
    for (; m_OpenCnt < S.GetCnt(); ++m_OpenCnt) {
      const NameIndex N = *Index(S[m_OpenCnt]);
      if (m_OpenCnt < m_Open.GetCnt()) m_Open.GetPtr()[m_OpenCnt] = N;
      else m_Open.Add(m_Pool, N);
      Event('O', N.m_Index);
    }
    ++m_At;
  }
  bool EndPass(const kvn_CLibProfileWalkInfo &) override {
    CloseTo(0);
    m_Out.Put("\n],\"endValue\":");
    m_Out.PutNumber(m_At * m_IntervalMs);
    m_Out.Put(",\"name\":\"");
    static const char *const kNames[] = {"all frames", "best frames", "worst frames"};
    m_Out.Put(kNames[m_Class]);
    m_Out.Put(" (");
    m_Out.PutInt(m_FrameCnt[m_Class]);
    if (m_Class != kAll) {
      m_Out.Put(" of ");
      m_Out.PutInt(m_FrameCnt[kAll]);
      m_Out.Put(", ");
      m_Out.PutInt(m_ClassSamples[m_Class]);
      m_Out.Put(" samples each");
    }
    m_Out.Put(")\"}");
    if (m_Class != kWorst) {
      m_Out.Put(",\n");
      return true;
    }
    m_Out.Put("\n],\n\"shared\":{\"frames\":[");
    for (int I = 0; I < m_Names.GetCnt(); ++I) {
      m_Out.Put(I == 0 ? "\n{\"name\":\"" : ",\n{\"name\":\"");
      m_Out.PutText(m_Names.GetPtr()[I], Escape::kJson);
      m_Out.Put("\"}");
    }
    m_Out.Put("\n]}}\n");
    return false;
  }

 private:
  NameIndex *Index(const char *Name) {
    return kvn_LibProfileFindOrInsert(m_Pool, m_Index, Name, [&] {
      auto *N = new (m_Pool) NameIndex{Name, m_Names.GetCnt()};
      m_Names.Add(m_Pool, Name);
      return N;
    });
  }
  void CloseTo(int Depth) {
    for (; m_OpenCnt > Depth; --m_OpenCnt) Event('C', m_Open.GetPtr()[m_OpenCnt - 1].m_Index);
  }
  void Event(char Type, int Frame) {
    m_Out.Put(m_First ? "\n{\"type\":\"" : ",\n{\"type\":\"");
    m_First = false;
    m_Out.Put(Type);
    m_Out.Put("\",\"frame\":");
    m_Out.PutInt(Frame);
    m_Out.Put(",\"at\":");
    m_Out.PutNumber(m_At * m_IntervalMs);
    m_Out.Put('}');
  }

  OutBuf m_Out;
  kvn_CUtilMemPool *m_Pool = nullptr;
  kvn_CUtilTree<NameIndex *> m_Index;           ///< names by their characters
  kvn_CUtilMemPoolArray<const char *> m_Names;  ///< the name table, by index
  kvn_CUtilMemPoolArray<NameIndex> m_Open;      ///< the open names, outermost first, in its first m_OpenCnt slots
  int m_OpenCnt = 0;
  double m_IntervalMs = 0;
  long long m_At = 0;  ///< samples written in this pass: the time in intervals
  int m_Class = kAll;
  int m_FrameCnt[kClassCnt] = {};
  int m_ClassSamples[kClassCnt] = {};  ///< samples of each best frame, of each worst frame
  bool m_First = true;                 ///< no event written yet in this profile
};

}  // namespace

bool kvn_LibProfileWriteSpeedscope(kvn_CLibProfileCollect &Collect, kvn_CUtilMemPool *Pool,
                                   const kvn_CLibProfileWriteOut &Out) {
  SpeedscopeWriter W(Out);
  Collect.WalkFrames(Pool, W);
  return W.Finish();
}

namespace {

// ---------------------------------------------------------------------------
// Call tree of all frames: one node per distinct path from the outermost
// name, with the samples that pass through it and those that end in it.

struct CallNode {
  const char *m_Name = "";           ///< "" for the root
  CallNode *m_Parent = nullptr;      ///< null for the root
  CallNode *m_FirstChild = nullptr;  ///< children in name order, once linked
  CallNode *m_NextSibling = nullptr;
  int m_Depth = 0;               ///< 0 for the root, 1 for an outermost name
  int m_Cnt[kClassCnt] = {};     ///< samples through the node, in all, best and worst frames
  int m_SelfCnt[kClassCnt] = {}; ///< of these, samples whose stack ends at the node
};

struct CallKey {
  const CallNode *m_Parent;
  const char *m_Name;
};
// Nodes in order of their parent, then of their name: each parent's
// children are neighbours in name order.
int CompareCall(const CallNode *N, const CallKey &K) {
  if (N->m_Parent != K.m_Parent) return std::less<const CallNode *>()(N->m_Parent, K.m_Parent) ? -1 : 1;
  return CompareNames(N->m_Name, K.m_Name);
}
inline bool kvn_UtilTreeLess(CallNode *const &N, const CallKey &K) { return CompareCall(N, K) < 0; }
inline bool kvn_UtilTreeEqual(CallNode *const &N, const CallKey &K) { return CompareCall(N, K) == 0; }

class CallTreeBuilder : public kvn_CLibProfileFrameVisitor {
 public:
  void BeginPass(const kvn_CLibProfileWalkInfo &Info) override {
    m_Pool = Info.m_Pool;
    m_Interval = Info.m_Interval;
    m_TotTime = Info.m_TotTime;
  }
  bool VisitFrame(const kvn_CLibProfileFrame &Frame) override {
    m_Frame = Frame;
    ++m_FrameCnt[kAll];
    m_FrameCnt[kBest] += Frame.m_Best;
    m_FrameCnt[kWorst] += Frame.m_Worst;
    return true;
  }
  void VisitSample(const kvn_CLibProfileSample &S) override {
    // The path of the previous sample is reused as far as its names are the
    // same pointers: consecutive samples mostly share their outer names.
    CallNode *Node = &m_Root;
    Count(Node, S.GetCnt() == 0);
    bool Same = true;
    for (int I = 0; I < S.GetCnt(); ++I) {
      Same = Same && I < m_PathCnt && m_Path.GetPtr()[I]->m_Name == S[I];
      if (Same) {
        Node = m_Path.GetPtr()[I];
      } else {
        Node = Child(Node, S[I]);
        if (I < m_Path.GetCnt()) m_Path.GetPtr()[I] = Node;
        else m_Path.Add(m_Pool, Node);
      }
      Count(Node, I + 1 == S.GetCnt());
    }
    m_PathCnt = S.GetCnt();
  }
  bool EndPass(const kvn_CLibProfileWalkInfo &) override {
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

  /// The node after N in depth-first order, children in name order; null
  /// after the last. Skip: do not descend into N.
  static const CallNode *Next(const CallNode *N, bool Skip = false) {
    if (!Skip && N->m_FirstChild != nullptr) return N->m_FirstChild;
    for (; N != nullptr; N = N->m_Parent)
      if (N->m_NextSibling != nullptr) return N->m_NextSibling;
    return nullptr;
  }

  CallNode m_Root;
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
  CallNode *Child(CallNode *Parent, const char *Name) {
    const CallKey Key{Parent, Name};
    return kvn_LibProfileFindOrInsert(m_Pool, m_Tree, Key, [&] {
      auto *N = new (m_Pool) CallNode;
      N->m_Name = Name;
      N->m_Parent = Parent;
      N->m_Depth = Parent->m_Depth + 1;
      return N;
    });
  }

  kvn_CUtilTree<CallNode *> m_Tree;
  kvn_CUtilMemPoolArray<CallNode *> m_Path;  ///< the previous sample's nodes, outermost first, in its first m_PathCnt slots
  int m_PathCnt = 0;
  kvn_CLibProfileFrame m_Frame;
};

// Walks the collector's frames into a call tree and writes it with Write,
// all under one lock and one pool frame.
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

// ---------------------------------------------------------------------------
// Diff file

// The per-frame counts of a stack that ends at N, and the end of its line.
void PutDiffCounts(const CallTreeBuilder &T, const CallNode &N, OutBuf &Out) {
  for (int C = kBest; C <= kWorst; ++C) {
    Out.Put(' ');
    Out.PutNumber(double(N.m_SelfCnt[C]) / double(T.m_FrameCnt[C]));  // a stack means a frame of its class
  }
  Out.Put('\n');
}

void WriteDiff(CallTreeBuilder &T, OutBuf &Out) {
  if (T.m_Root.m_SelfCnt[kAll] > 0) {
    Out.Put(kvn_LibProfileFoldedIdle);
    PutDiffCounts(T, T.m_Root, Out);
  }
  // Depth first, so the nodes of the path to N are the first N->m_Depth
  // slots of Path: each was set when its node was visited, and every node
  // visited since at a smaller depth is one of N's ancestors.
  kvn_CUtilMemPoolArray<const CallNode *> Path;
  for (const CallNode *N = T.m_Root.m_FirstChild; N != nullptr; N = CallTreeBuilder::Next(N)) {
    if (N->m_Depth <= Path.GetCnt()) Path.GetPtr()[N->m_Depth - 1] = N;
    else Path.Add(T.m_Pool, N);
    if (N->m_SelfCnt[kAll] == 0) continue;
    for (int I = 0; I < N->m_Depth; ++I) {
      if (I > 0) Out.Put(';');
      kvn_LibProfilePutFoldedName(Path.GetPtr()[I]->m_Name, I + 1 == N->m_Depth, [&Out](char C) { Out.Put(C); });
    }
    PutDiffCounts(T, *N, Out);
  }
}

}  // namespace

bool kvn_LibProfileWriteFoldedDiff(kvn_CLibProfileCollect &Collect, kvn_CUtilMemPool *Pool,
                                   const kvn_CLibProfileWriteOut &Out) {
  return WriteCallTree(Collect, Pool, Out, WriteDiff);
}

namespace {

// ---------------------------------------------------------------------------
// SVG flame graph

constexpr double kSvgWidth = 1200;  // pixels
constexpr double kMargin = 10;
constexpr double kRowPitch = 17;    // a box is one pixel lower than its row
constexpr double kGraphTop = 60;
constexpr double kMinBoxWidth = 0.1;   // narrower boxes and what they hold are left out
constexpr double kMinTextWidth = 10;   // narrower boxes get no name

// A box's color from Delta, its worst share minus its best share, over
// MaxDelta, the largest size of any box's: neutral at 0, red where a box
// takes more of the worst frames, blue where it takes more of the best.
void PutColor(OutBuf &Out, double Delta, double MaxDelta) {
  static const int kNeutral[3] = {236, 226, 204}, kRed[3] = {222, 52, 36}, kBlue[3] = {52, 104, 222};
  double T = MaxDelta > 0 ? Delta / MaxDelta : 0;
  const int *To = T < 0 ? kBlue : kRed;
  T = T < 0 ? -T : T;
  static const char kHex[] = "0123456789abcdef";
  Out.Put('#');
  for (int C = 0; C < 3; ++C) {
    const int V = static_cast<int>(kNeutral[C] + (To[C] - kNeutral[C]) * T + 0.5);
    Out.Put(kHex[V >> 4]);
    Out.Put(kHex[V & 15]);
  }
}

// The report's figures of a box: the share of all samples, and the shares
// of a best and of a worst frame measured against an average frame, so that
// the three are on one scale and a box that grows in the worst frames has
// the larger worst share.
struct BoxFigures {
  double m_All, m_Best, m_Worst;
};

class FlameGraph {
 public:
  explicit FlameGraph(const CallTreeBuilder &T) : m_T(T) {
    if (T.m_FrameCnt[kAll] == 0) return;  // no boxes, and nothing to divide by
    const double Frames = T.m_FrameCnt[kAll];
    m_AvgSamples = T.m_Root.m_Cnt[kAll] / Frames;
    m_AvgTimeMs = 1000.0 * T.m_TotTime / Frames;
    for (const CallNode *N = &T.m_Root; N != nullptr; N = CallTreeBuilder::Next(N)) {
      const BoxFigures F = Figures(*N);
      const double D = F.m_Worst > F.m_Best ? F.m_Worst - F.m_Best : F.m_Best - F.m_Worst;
      if (D > m_MaxDelta) m_MaxDelta = D;
    }
  }

  BoxFigures Figures(const CallNode &N) const {
    const CallTreeBuilder &T = m_T;
    return {N.m_Cnt[kAll] / double(T.m_Root.m_Cnt[kAll]),
            N.m_Cnt[kBest] / double(T.m_FrameCnt[kBest]) / m_AvgSamples,
            N.m_Cnt[kWorst] / double(T.m_FrameCnt[kWorst]) / m_AvgSamples};
  }

  void Write(OutBuf &Out) {
    const CallTreeBuilder &T = m_T;
    const double Bottom = kGraphTop + T.m_MaxDepth * kRowPitch;  // the root's row
    const double Height = Bottom + kRowPitch + 70;
    Out.Put("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"");
    Out.PutNumber(kSvgWidth);
    Out.Put("\" height=\"");
    Out.PutNumber(Height);
    Out.Put("\" font-family=\"Verdana, sans-serif\" font-size=\"12\">\n"
            "<style>g.b:hover rect { stroke: #000; stroke-width: 2; }</style>\n"
            "<rect width=\"100%\" height=\"100%\" fill=\"#fbfaf6\"/>\n"
            "<text x=\"600\" y=\"26\" text-anchor=\"middle\" font-size=\"17\">Flame graph of ");
    Out.PutInt(T.m_FrameCnt[kAll]);
    Out.Put(T.m_FrameCnt[kAll] == 1 ? " frame, " : " frames, ");
    Out.PutInt(T.m_Root.m_Cnt[kAll]);
    Out.Put(" samples, one every ");
    Out.PutNumber(IntervalMs(T.m_Interval));
    Out.Put(" ms</text>\n<text x=\"600\" y=\"44\" text-anchor=\"middle\" fill=\"#555\">"
            "Width: samples in all frames. Hover a box for its name, samples, share and milliseconds per frame."
            "</text>\n");
    if (T.m_FrameCnt[kAll] > 0) WriteBoxes(Out, Bottom);
    else Out.Put("<text x=\"600\" y=\"80\" text-anchor=\"middle\">No complete frames were collected.</text>\n");
    WriteLegend(Out, Bottom + kRowPitch + 22);
    Out.Put("</svg>\n");
  }

 private:
  void WriteBoxes(OutBuf &Out, double Bottom) {
    const CallTreeBuilder &T = m_T;
    const double Scale = (kSvgWidth - 2 * kMargin) / T.m_Root.m_Cnt[kAll];
    // Loop invariant: Span[d] is the sample range of the node last visited
    // at depth d; a first child starts where its parent does, any other
    // child where its previous sibling ends.
    struct Range {
      int m_Begin, m_End;
    };
    kvn_CUtilMemPoolArray<Range> Span;
    for (int D = 0; D <= T.m_MaxDepth; ++D) Span.Add(T.m_Pool, Range{0, 0});
    Range *S = Span.GetPtr();
    for (const CallNode *N = &T.m_Root; N != nullptr;) {
      const int D = N->m_Depth;
      const int Begin = D == 0 ? 0 : N == N->m_Parent->m_FirstChild ? S[D - 1].m_Begin : S[D].m_End;
      S[D] = Range{Begin, Begin + N->m_Cnt[kAll]};
      const double Width = N->m_Cnt[kAll] * Scale;
      if (Width < kMinBoxWidth) {
        N = CallTreeBuilder::Next(N, true);
        continue;
      }
      WriteBox(Out, *N, kMargin + Begin * Scale, Bottom - D * kRowPitch, Width);
      N = CallTreeBuilder::Next(N);
    }
  }

  // One box: a tooltip, then a nested viewport that clips the name to it.
  void WriteBox(OutBuf &Out, const CallNode &N, double X, double Y, double Width) {
    const BoxFigures F = Figures(N);
    const char *Name = &N == &m_T.m_Root ? "all" : N.m_Name;
    Out.Put("<g class=\"b\"><title>");
    Out.PutText(Name, Escape::kXml);
    Out.Put("&#10;");
    Out.PutInt(N.m_Cnt[kAll]);
    Out.Put(N.m_Cnt[kAll] == 1 ? " sample, " : " samples, ");
    Out.PutNumber(100.0 * F.m_All, 2);
    Out.Put("% of all&#10;");
    Out.PutNumber(F.m_All * m_AvgTimeMs, 3);
    Out.Put(" ms per frame&#10;best frames ");
    Out.PutNumber(100.0 * F.m_Best, 2);
    Out.Put("%, worst frames ");
    Out.PutNumber(100.0 * F.m_Worst, 2);
    Out.Put("% of an average frame</title><svg x=\"");
    Out.PutNumber(X, 2);
    Out.Put("\" y=\"");
    Out.PutNumber(Y, 2);
    Out.Put("\" width=\"");
    Out.PutNumber(Width, 2);
    Out.Put("\" height=\"16\"><rect width=\"100%\" height=\"100%\" fill=\"");
    PutColor(Out, F.m_Worst - F.m_Best, m_MaxDelta);
    Out.Put("\"/>");
    if (Width >= kMinTextWidth) {
      Out.Put("<text x=\"3\" y=\"12\">");
      Out.PutText(Name, Escape::kXml);
      Out.Put("</text>");
    }
    Out.Put("</svg></g>\n");
  }

  void WriteLegend(OutBuf &Out, double Y) {
    constexpr int kSwatches = 11;
    constexpr double kSwatch = 40;
    Out.Put("<text x=\"10\" y=\"");
    Out.PutNumber(Y);
    Out.Put("\">Color: share of an average frame in the worst frames minus in the best frames "
            "(blue: larger in the best frames, red: larger in the worst frames)</text>\n");
    for (int I = 0; I < kSwatches; ++I) {
      const double T = (I - kSwatches / 2) / double(kSwatches / 2);
      Out.Put("<rect x=\"");
      Out.PutNumber(kMargin + I * kSwatch);
      Out.Put("\" y=\"");
      Out.PutNumber(Y + 8);
      Out.Put("\" width=\"");
      Out.PutNumber(kSwatch);
      Out.Put("\" height=\"14\" fill=\"");
      PutColor(Out, T, 1);
      Out.Put("\"/>\n");
    }
    // Under the left end, the middle and the right end of the swatches.
    static const char *const kAnchors[3] = {"start", "middle", "end"};
    for (int I = 0; I < 3; ++I) {
      Out.Put("<text x=\"");
      Out.PutNumber(kMargin + I * kSwatches * kSwatch / 2);
      Out.Put("\" y=\"");
      Out.PutNumber(Y + 36);
      Out.Put("\" text-anchor=\"");
      Out.Put(kAnchors[I]);
      Out.Put("\">");
      if (I != 1) Out.Put(I == 0 ? '-' : '+');
      Out.PutNumber(100.0 * m_MaxDelta * (I != 1), 1);
      Out.Put("%</text>\n");
    }
  }

  const CallTreeBuilder &m_T;
  double m_AvgSamples = 0;  ///< samples of an average frame
  double m_AvgTimeMs = 0;   ///< the report's average frame time
  double m_MaxDelta = 0;    ///< the largest difference of worst and best share of any box
};

void WriteFlameGraph(CallTreeBuilder &T, OutBuf &Out) { FlameGraph(T).Write(Out); }

}  // namespace

bool kvn_LibProfileWriteFlameGraph(kvn_CLibProfileCollect &Collect, kvn_CUtilMemPool *Pool,
                                   const kvn_CLibProfileWriteOut &Out) {
  return WriteCallTree(Collect, Pool, Out, WriteFlameGraph);
}
