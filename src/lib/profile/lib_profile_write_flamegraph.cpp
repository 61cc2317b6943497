// The SVG flame graph: the call tree of all frames drawn as boxes, each
// colored by what the slow-frame analysis says of its own stack, with a
// tooltip and a legend, in one self-contained file; with added threads, one
// such graph per thread, one above the other, on one color scale. The
// samples taken while no activity was open are a box of their own,
// "(idle)", on the root, and it stays neutral: a thread waits in the slow
// frames for what is slow elsewhere, and its waiting is no cause to point
// at (the root, all of its samples, has no time of its own then). Two
// passes of the frame walk: the first classifies the frames (by the
// constructing thread's samples), the second builds each thread's tree and
// counts each stack's samples per slow and per typical frame.
#include <cmath>

#include "lib/profile/lib_profile_slowframes.h"
#include "lib/profile/lib_profile_writeout.h"

namespace {

using namespace kvn_LibProfileWriter;

constexpr double kMinSvgWidth = 1200;  // pixels
constexpr double kMaxSvgWidth = 4 * kMinSvgWidth;
constexpr double kMargin = 10;
constexpr double kRowPitch = 17;    // a box is one pixel lower than its row
constexpr double kGraphTop = 60;
constexpr double kStripCaption = 14;   // the frame strip's caption line, above its bars
constexpr double kStripBars = 56;      // the tallest bar of the frame strip: the longest frame
constexpr double kStripHeight = kStripCaption + kStripBars + 14;  // the strip and the room below it
constexpr double kHeadingHeight = 22;  // a thread's heading above its graph
constexpr double kGraphGap = 14;       // below a graph's root row, before the next heading
constexpr double kMinBoxWidth = 0.1;   // narrower boxes and what they hold are left out
constexpr double kCharWidth = 7.4;     // a character of 12 px Verdana, a little above its average
constexpr double kTextPad = 6;         // the name's left and right room in its box
constexpr double kNamedShare = 0.01;   // boxes of this share of the samples widen the picture to hold their names
constexpr const char *kIdleName = kvn_LibProfileFoldedIdle;  // the box of the samples without an activity, as the diff file names them

// A box's color from Delta, its own time's slow-minus-typical difference,
// over MaxDelta, the largest size of any colored box's: neutral at 0, red
// where the slow frames spend more in it, blue where they spend less.
void PutColor(OutBuf &Out, double Delta, double MaxDelta) {
  static const int kNeutral[3] = {236, 226, 204}, kRed[3] = {222, 52, 36}, kBlue[3] = {52, 104, 222};
  double T = MaxDelta > 0 ? Delta / MaxDelta : 0;
  if (T > 1) T = 1;
  if (T < -1) T = -1;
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

// Characters of Name as the SVG shows them: one per UTF-8 sequence (bytes
// that are no sequence count one each, as their replacement characters
// come close enough).
int CharCnt(const char *Name) {
  int Cnt = 0;
  for (const unsigned char *S = reinterpret_cast<const unsigned char *>(Name); *S != 0; ++S) Cnt += (*S & 0xc0) != 0x80;
  return Cnt;
}

// The estimated width of Name's text in its box, padding included.
double TextWidth(const char *Name) { return CharCnt(Name) * kCharWidth + kTextPad; }

// A stack's own figures: its samples per frame of each class.
struct NodeSlow {
  const CallNode *m_Node = nullptr;
  FrameSums m_Self;                     ///< samples whose stack is the node's path
  long long m_Cnt[kSlowClassCnt] = {};  ///< samples through the node, once the tree is summed up
};

// Builds the call tree and, per node, its slow-frame sums.
class FlameGraphWalk : public CallTreeBuilder {
 public:
  explicit FlameGraphWalk(const kvn_CLibProfileWriteOut &Out) : m_Out(Out) {}
  bool Finish() { return m_Out.Finish(); }

  void BeginPass(const kvn_CLibProfileWalkInfo &Info) override {
    m_Pass = Info.m_Pass;
    CallTreeBuilder::BeginPass(Info);
  }
  bool VisitFrame(const kvn_CLibProfileFrame &Frame) override {
    if (m_Pass == 0) {
      m_Classes.AddFrame(m_Pool, Frame);
      m_Lengths.AddFrame(m_Pool, Frame);
      return false;
    }
    m_Counter.EndFrame(m_Class);
    m_Class = m_Classes.ClassOf(Frame.m_Index);
    return CallTreeBuilder::VisitFrame(Frame);
  }
  void VisitSample(const kvn_CLibProfileSample &S) override {
    CallTreeBuilder::VisitSample(S);
    if (m_Class != kNoClass) m_Counter.Count(Touch(GetLeaf()).m_Self);
  }
  bool EndPass(const kvn_CLibProfileWalkInfo &Info) override;

  /// The figures of node N, after the last pass.
  const NodeSlow &SlowOf(const CallNode *N) const { return *m_Slow.GetPtr()[N->m_Index]; }

  FrameClasses m_Classes;
  FrameLengths m_Lengths;  ///< each frame's measured length, for the frame strip

 private:
  NodeSlow &Touch(const CallNode *N) {
    while (m_Slow.GetCnt() <= N->m_Index) m_Slow.Add(m_Pool, nullptr);
    NodeSlow *&S = m_Slow.GetPtr()[N->m_Index];
    if (S == nullptr) {
      S = new (m_Pool) NodeSlow;
      S->m_Node = N;
    }
    return *S;
  }

  OutBuf m_Out;
  int m_Pass = 0;
  int m_Class = kNoClass;  ///< of the frame being walked
  FrameCounter m_Counter;
  kvn_CUtilMemPoolArray<NodeSlow *> m_Slow;  ///< by node index; null until a node is counted
};

class FlameGraph {
 public:
  explicit FlameGraph(const FlameGraphWalk &T) : m_T(T), m_C(T.m_Classes) {
    if (T.m_FrameCnt[kAll] == 0) return;  // no boxes, and nothing to divide by
    const double Frames = T.m_FrameCnt[kAll];
    m_AvgTimeMs = 1000.0 * T.m_TotTime / Frames;
    double Width = kMinSvgWidth;
    // One width and one color scale for the graphs of all threads.
    for (int Thread = 0; Thread < T.m_ThreadCnt; ++Thread) {
      const CallNode &Root = T.RootOf(Thread);
      const double Samples = Root.m_Cnt[kAll];
      if (Samples == 0) continue;
      // The root's own samples are the idle box, which is never colored.
      const double IdleShare = Root.m_SelfCnt[kAll] / Samples;
      if (IdleShare >= kNamedShare) Width = std::fmax(Width, TextWidth(kIdleName) / IdleShare + 2 * kMargin);
      for (const CallNode *N = Root.m_FirstChild; N != nullptr; N = CallTreeBuilder::Next(N)) {
        const kvn_CLibProfileSlowFigure F = SlowFigure(T.SlowOf(N).m_Self, m_C);
        if (Colored(F) && std::fabs(F.m_DiffMs) > m_MaxDelta) m_MaxDelta = std::fabs(F.m_DiffMs);
        const double Share = N->m_Cnt[kAll] / Samples;
        if (Share >= kNamedShare) {
          const double Need = TextWidth(N->m_Name) / Share + 2 * kMargin;
          if (Need > Width) Width = Need;
        }
      }
    }
    m_Width = std::ceil(Width < kMaxSvgWidth ? Width : kMaxSvgWidth);
  }

  void Write(OutBuf &Out) {
    const FlameGraphWalk &T = m_T;
    const bool Threads = T.m_ThreadNames != nullptr;
    // The root row of each thread's graph: without added threads the one
    // graph right below the title, else each below its heading.
    kvn_CUtilMemPoolArray<double> Bottoms;
    // Below the title, the frame strip, then the graphs.
    const double GraphTop = kGraphTop + (T.m_FrameCnt[kAll] > 0 ? kStripHeight : 0);
    double Bottom = GraphTop + RowsOf(0) * kRowPitch;
    if (Threads && T.m_FrameCnt[kAll] > 0) {
      double Top = GraphTop;
      for (int Thread = 0; Thread < T.m_ThreadCnt; ++Thread) {
        Bottom = Top + kHeadingHeight + RowsOf(Thread) * kRowPitch;
        Bottoms.Add(T.m_Pool, Bottom);
        Top = Bottom + kRowPitch + kGraphGap;
      }
    }
    const double Height = Bottom + kRowPitch + 90;
    Out.Put("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"");
    Out.PutNumber(m_Width);
    Out.Put("\" height=\"");
    Out.PutNumber(Height);
    Out.Put("\" viewBox=\"0 0 ");
    Out.PutNumber(m_Width);
    Out.Put(' ');
    Out.PutNumber(Height);
    Out.Put("\" font-family=\"Verdana, sans-serif\" font-size=\"12\">\n"
            "<style>g.b:hover rect { stroke: #000; stroke-width: 2; }</style>\n"
            "<rect width=\"100%\" height=\"100%\" fill=\"#fbfaf6\"/>\n<text x=\"");
    Out.PutNumber(m_Width / 2);
    Out.Put("\" y=\"26\" text-anchor=\"middle\" font-size=\"17\">Flame graph of ");
    Out.PutInt(T.m_FrameCnt[kAll]);
    Out.Put(T.m_FrameCnt[kAll] == 1 ? " frame, " : " frames, ");
    if (Threads) {
      Out.PutInt(T.m_ThreadCnt);
      Out.Put(" threads, one sample of each every ");
    } else {
      Out.PutInt(T.m_Root.m_Cnt[kAll]);
      Out.Put(" samples, one every ");
    }
    Out.PutNumber(IntervalMs(T.m_Interval));
    Out.Put(" ms</text>\n<text x=\"");
    Out.PutNumber(m_Width / 2);
    Out.Put("\" y=\"44\" text-anchor=\"middle\" fill=\"#555\">"
            "Width: samples in all frames. Hover a box for its name, samples, share, milliseconds per frame, "
            "and its time in the slow and in the typical frames.</text>\n");
    if (T.m_FrameCnt[kAll] > 0) WriteFrameStrip(Out, kGraphTop);
    if (T.m_FrameCnt[kAll] == 0) {
      Out.Put("<text x=\"10\" y=\"80\">No complete frames were collected.</text>\n");
    } else if (!Threads) {
      WriteBoxes(Out, T.m_Root, Bottom);
    } else {
      for (int Thread = 0; Thread < T.m_ThreadCnt; ++Thread) WriteThread(Out, Thread, Bottoms.GetPtr()[Thread]);
    }
    WriteLegend(Out, Bottom + kRowPitch + 22);
    Out.Put("</svg>\n");
  }

 private:
  // A box is colored when the analysis tells its difference from 0: its
  // interval holds no 0, or there is no interval to tell by.
  static bool Colored(const kvn_CLibProfileSlowFigure &F) {
    return F.m_DiffMs != 0 && (!F.m_HasInterval || F.m_LoMs > 0 || F.m_HiMs < 0);
  }

  // The rows above the root row of thread T's graph: its deepest stack's,
  // and at least the idle box's.
  int RowsOf(int T) const {
    const int Depth = m_T.MaxDepthOf(T);
    return Depth == 0 && m_T.RootOf(T).m_SelfCnt[kAll] > 0 ? 1 : Depth;
  }

  // The strip of frame times from Top down: a caption, then one bar per
  // frame in time order (a <g class="frames"> of <rect>s, each with its
  // <title>), its height its measured length against the longest, red for
  // the slow frames and blue-grey for the typical ones, as the boxes'
  // colors compare them. With more frames than the strip has pixels, a bar
  // stands for as many neighbouring frames as it takes, at the height of
  // its longest and in the color of its slowest class, so that a hitch
  // never falls between bars and the file keeps a bounded size.
  void WriteFrameStrip(OutBuf &Out, double Top) {
    const FrameLengths &L = m_T.m_Lengths;
    const int N = L.GetCnt();
    const double Width = m_Width - 2 * kMargin;
    const int BarCnt = N < static_cast<int>(Width) ? N : static_cast<int>(Width);
    const double Longest = L.m_Longest;
    Out.Put("<text x=\"10\" y=\"");
    Out.PutNumber(Top + 10);
    Out.Put("\" fill=\"#555\">Frame times: ");
    Out.Put(BarCnt == N ? "one bar per frame" : "one bar per few frames, the longest of them");
    Out.Put(" in time order, its height the measured length (longest ");
    Out.PutNumber(1e3 * Longest, 1);
    Out.Put(" ms); red: the slow frames, blue-grey: the typical ones.</text>\n<g class=\"frames\">\n");
    const double Base = Top + kStripCaption + kStripBars;
    for (int B = 0; B < BarCnt; ++B) {
      // Bar B holds frames [First, End), of which Max is the longest.
      const int First = static_cast<int>(static_cast<long long>(B) * N / BarCnt);
      const int End = static_cast<int>(static_cast<long long>(B + 1) * N / BarCnt);
      int Max = First, Class = m_C.ClassOf(First);
      for (int I = First + 1; I < End; ++I) {
        if (L.LengthOf(I) > L.LengthOf(Max)) Max = I;
        const int C = m_C.ClassOf(I);
        if (C == kSlow || (C == kTypical && Class == kNoClass)) Class = C;
      }
      const double H = Longest > 0 ? kStripBars * L.LengthOf(Max) / Longest : 0;
      Out.Put("<rect x=\"");
      Out.PutNumber(kMargin + Width * B / BarCnt, 2);
      Out.Put("\" y=\"");
      Out.PutNumber(Base - H, 2);
      Out.Put("\" width=\"");
      Out.PutNumber(Width / BarCnt, 2);
      Out.Put("\" height=\"");
      Out.PutNumber(H, 2);
      Out.Put(Class == kSlow ? "\" fill=\"#de3424\"><title>" : Class == kTypical ? "\" fill=\"#8796ad\"><title>"
                                                                             : "\" fill=\"#c9ccd2\"><title>");
      if (End - First > 1) {
        Out.Put("frames ");
        Out.PutInt(First);
        Out.Put("-");
        Out.PutInt(End - 1);
        Out.Put(", the longest ");
      }
      Out.Put("frame ");
      Out.PutInt(Max);
      Out.Put(": ");
      Out.PutNumber(1e3 * L.LengthOf(Max), 3);
      Out.Put(" ms");
      Out.Put(Class == kSlow ? ", slow" : Class == kTypical ? ", typical" : "");
      Out.Put("</title></rect>\n");
    }
    Out.Put("</g>\n");
  }

  // One added thread's graph, or the constructing thread's beside them: a
  // group of its heading (its name and samples) and its boxes, whose root
  // row is at Bottom.
  void WriteThread(OutBuf &Out, int Thread, double Bottom) {
    const CallNode &Root = m_T.RootOf(Thread);
    const double Heading = Bottom - RowsOf(Thread) * kRowPitch - kHeadingHeight + 14;
    Out.Put("<g class=\"thread\"><text x=\"10\" y=\"");
    Out.PutNumber(Heading);
    Out.Put("\" font-size=\"14\" font-weight=\"bold\">");
    Out.PutText(ThreadName(m_T.m_ThreadNames, Thread), Escape::kXml);
    Out.Put(Thread == 0 ? " (the constructing thread): " : ": ");
    Out.PutInt(Root.m_Cnt[kAll]);
    Out.Put(Root.m_Cnt[kAll] == 1 ? " sample</text>\n" : " samples</text>\n");
    if (Root.m_Cnt[kAll] > 0) {
      WriteBoxes(Out, Root, Bottom);
    } else {
      Out.Put("<text x=\"10\" y=\"");
      Out.PutNumber(Bottom + 12);
      Out.Put("\">No samples of this thread in the complete frames.</text>\n");
    }
    Out.Put("</g>\n");
  }

  // The boxes of the tree from Root, Root's on the row at Bottom, then the
  // idle box on the row above it, at the right end, where no child of the
  // root reaches. Requires samples under Root.
  void WriteBoxes(OutBuf &Out, const CallNode &Root, double Bottom) {
    const CallTreeBuilder &T = m_T;
    const double Scale = (m_Width - 2 * kMargin) / Root.m_Cnt[kAll];
    // Loop invariant: Span[d] is the sample range of the node last visited
    // at depth d; a first child starts where its parent does, any other
    // child where its previous sibling ends.
    struct Range {
      int m_Begin, m_End;
    };
    kvn_CUtilMemPoolArray<Range> Span;
    for (int D = 0; D <= T.m_MaxDepth; ++D) Span.Add(T.m_Pool, Range{0, 0});
    Range *S = Span.GetPtr();
    for (const CallNode *N = &Root; N != nullptr;) {
      const int D = N->m_Depth;
      const int Begin = D == 0 ? 0 : N == N->m_Parent->m_FirstChild ? S[D - 1].m_Begin : S[D].m_End;
      S[D] = Range{Begin, Begin + N->m_Cnt[kAll]};
      const double Width = N->m_Cnt[kAll] * Scale;
      if (Width < kMinBoxWidth) {
        N = CallTreeBuilder::Next(N, true);
        continue;
      }
      WriteBox(Out, Root, *N, kMargin + Begin * Scale, Bottom - D * kRowPitch, Width);
      N = CallTreeBuilder::Next(N);
    }
    const int Idle = Root.m_SelfCnt[kAll];
    if (Idle * Scale >= kMinBoxWidth)
      WriteBox(Out, Root, Root, kMargin + (Root.m_Cnt[kAll] - Idle) * Scale, Bottom - kRowPitch, Idle * Scale, true);
  }

  // Milliseconds per frame of class K for Cnt samples over its frames.
  double PerFrameMs(long long Cnt, int K) const {
    return m_C.m_Cnt[K] > 0 ? double(Cnt) / m_C.m_Cnt[K] * m_C.m_MsPerSample : 0.0;
  }
  // The same over all complete frames.
  double PerFrameMs(long long Cnt) const {
    return m_C.m_FrameCnt > 0 ? double(Cnt) / m_C.m_FrameCnt * m_C.m_MsPerSample : 0.0;
  }

  // Name in a box of Width pixels: whole when it fits, else as many
  // characters as fit and an ellipsis; nothing when not two fit.
  void PutName(OutBuf &Out, const char *Name, double Width) {
    const int Fit = static_cast<int>((Width - kTextPad) / kCharWidth);
    if (Fit < 2) return;
    Out.Put("<text x=\"3\" y=\"12\">");
    if (CharCnt(Name) <= Fit) {
      Out.PutText(Name, Escape::kXml);
    } else {
      // The first Fit - 1 characters, cut before a byte that starts one.
      const char *End = Name;
      for (int Cnt = 0; *End != 0; ++End)
        if ((static_cast<unsigned char>(*End) & 0xc0) != 0x80 && Cnt++ == Fit - 1) break;
      const size_t Len = static_cast<size_t>(End - Name);
      char *Head = kvn_UtilMemPoolAllocArray<char>(m_T.m_Pool, Len + 1);
      for (size_t I = 0; I < Len; ++I) Head[I] = Name[I];
      Head[Len] = '\0';
      Out.PutText(Head, Escape::kXml);
      Out.Put("\xe2\x80\xa6");  // U+2026, the ellipsis
    }
    Out.Put("</text>");
  }

  // One box of the tree from Root: a tooltip, then a nested viewport that
  // clips the name to it. N is a node of the tree; Idle: the idle box,
  // the root's own samples (N is the root then). The root's box holds all
  // samples and has none of its own; neither it nor the idle box is colored.
  void WriteBox(OutBuf &Out, const CallNode &Root, const CallNode &N, double X, double Y, double Width,
                bool Idle = false) {
    const bool IsRoot = &N == &Root && !Idle;
    const char *Name = Idle ? kIdleName : IsRoot ? "all" : N.m_Name;
    const int Cnt = Idle ? N.m_SelfCnt[kAll] : N.m_Cnt[kAll];
    const double All = Cnt / double(Root.m_Cnt[kAll]);
    const NodeSlow &S = m_T.SlowOf(&N);
    static const FrameSums kNone;
    const kvn_CLibProfileSlowFigure F = SlowFigure(IsRoot ? kNone : S.m_Self, m_C);
    Out.Put("<g class=\"b\"><title>");
    Out.PutText(Name, Escape::kXml);
    Out.Put("&#10;");
    Out.PutInt(Cnt);
    Out.Put(Cnt == 1 ? " sample, " : " samples, ");
    Out.PutNumber(100.0 * All, 2);
    Out.Put("% of all&#10;");
    // The constructing thread's samples fill its frames' time; an added
    // thread's are worth what the constructing thread's are.
    Out.PutNumber(&Root == &m_T.m_Root ? All * m_AvgTimeMs : PerFrameMs(Cnt), 3);
    Out.Put(" ms per frame&#10;");
    static const char *const kClassNames[kSlowClassCnt] = {"slow frames (", "typical frames ("};
    for (int K = 0; K < kSlowClassCnt; ++K) {
      Out.Put(kClassNames[K]);
      Out.PutInt(m_C.m_Cnt[K]);
      Out.Put("): ");
      Out.PutNumber(PerFrameMs(Idle ? S.m_Self.m_Sum[K] : S.m_Cnt[K], K), 3);
      Out.Put(" ms per frame, ");
      Out.PutNumber(K == kSlow ? F.m_SlowMs : F.m_TypicalMs, 3);
      Out.Put(" ms its own&#10;");
    }
    Out.Put("its own, slow minus typical: ");
    if (F.m_DiffMs >= 0) Out.Put('+');
    Out.PutNumber(F.m_DiffMs, 3);
    if (F.m_HasInterval) {
      Out.Put(" ms, 95% interval [");
      Out.PutNumber(F.m_LoMs, 3);
      Out.Put(", ");
      Out.PutNumber(F.m_HiMs, 3);
      Out.Put("]");
    } else {
      Out.Put(" ms, no interval (fewer than two frames in a class)");
    }
    if (Idle) Out.Put("&#10;no activity open: waiting, left neutral");
    Out.Put("</title><svg x=\"");
    Out.PutNumber(X, 2);
    Out.Put("\" y=\"");
    Out.PutNumber(Y, 2);
    Out.Put("\" width=\"");
    Out.PutNumber(Width, 2);
    Out.Put("\" height=\"16\"><rect width=\"100%\" height=\"100%\" fill=\"");
    PutColor(Out, !Idle && Colored(F) ? F.m_DiffMs : 0, m_MaxDelta);
    Out.Put("\"/>");
    PutName(Out, Name, Width);
    Out.Put("</svg></g>\n");
  }

  void WriteLegend(OutBuf &Out, double Y) {
    constexpr int kSwatches = 11;
    constexpr double kSwatch = 40;
    Out.Put("<text x=\"10\" y=\"");
    Out.PutNumber(Y);
    Out.Put("\">Color: a box's own time (samples whose stack ends in it), milliseconds per slow frame minus "
            "per typical frame; neutral where the 95% interval of the difference holds 0 "
            "(red: more in the slow frames, blue: less); (idle), the time with no activity open, stays neutral"
            "</text>\n");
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
      Out.PutNumber(m_MaxDelta * (I != 1), 2);
      Out.Put(" ms</text>\n");
    }
    Out.Put("<text x=\"10\" y=\"");
    Out.PutNumber(Y + 56);
    Out.Put("\">Slow frames: the slowest tenth by samples, ");
    Out.PutInt(m_C.m_Cnt[kSlow]);
    Out.Put(" of ");
    Out.PutInt(m_C.m_FrameCnt);
    Out.Put(", ");
    Out.PutNumber(PerFrameMs(m_C.m_Samples[kSlow], kSlow), 2);
    Out.Put(" ms each on average; typical frames: those between the first and the third quartile, ");
    Out.PutInt(m_C.m_Cnt[kTypical]);
    Out.Put(", ");
    Out.PutNumber(PerFrameMs(m_C.m_Samples[kTypical], kTypical), 2);
    Out.Put(" ms.</text>\n");
  }

  const FlameGraphWalk &m_T;
  const FrameClasses &m_C;
  double m_AvgTimeMs = 0;  ///< the report's average frame time
  double m_MaxDelta = 0;   ///< the largest difference of any colored box, the end of the color scale
  double m_Width = kMinSvgWidth;
};

bool FlameGraphWalk::EndPass(const kvn_CLibProfileWalkInfo &Info) {
  if (m_Pass == 0) {
    m_Classes.Classify(m_Pool, Info);
    return true;  // with no frames too: the second pass finds none, and the picture says so
  }
  m_Counter.EndFrame(m_Class);
  CallTreeBuilder::EndPass(Info);
  // Every node gets its figures; then, from the last made to the first,
  // each adds its samples to its parent's, which was made before it (the
  // roots, which have none, were made first).
  for (int Thread = 0; Thread < m_ThreadCnt; ++Thread)
    for (const CallNode *N = &RootOf(Thread); N != nullptr; N = Next(N)) {
      NodeSlow &S = Touch(N);
      for (int K = 0; K < kSlowClassCnt; ++K) S.m_Cnt[K] += S.m_Self.m_Sum[K];
    }
  for (int I = m_Slow.GetCnt() - 1; I > 0; --I) {
    const NodeSlow *S = m_Slow.GetPtr()[I];
    if (S->m_Node->m_Parent == nullptr) continue;
    NodeSlow &P = *m_Slow.GetPtr()[S->m_Node->m_Parent->m_Index];
    for (int K = 0; K < kSlowClassCnt; ++K) P.m_Cnt[K] += S->m_Cnt[K];
  }
  FlameGraph(*this).Write(m_Out);
  return false;
}

}  // namespace

bool kvn_LibProfileWriteFlameGraph(kvn_CLibProfileCollect &Collect, kvn_CUtilMemPool *Pool,
                                   const kvn_CLibProfileWriteOut &Out) {
  FlameGraphWalk W(Out);
  Collect.WalkFrames(Pool, W);
  return W.Finish();
}
