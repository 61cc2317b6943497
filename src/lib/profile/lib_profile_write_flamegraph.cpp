// The SVG flame graph: the call tree of all frames drawn as boxes, with a
// tooltip, a color and a legend, in one self-contained file.
#include "lib/profile/lib_profile_writeout.h"

namespace {

using namespace kvn_LibProfileWriter;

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
