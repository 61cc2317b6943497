// Differential fuzz target for the collector: each input drives a real
// collector, with its sampling thread stepped one sample at a time, through
// activity begins and ends, samples, frame marks, Start, Stop, Reset and
// reports, and keeps a model of its own of what the buffer must hold. Every
// report must pass the consistency check and agree with the model's frames,
// entries and totals; every buffer-full message must come when the model
// says. Any difference aborts with a message naming the operation.
//
// Input: the first byte picks the sample limit (1 to 16, a few larger ones
// and the default); every further byte is one operation, its low four bits
// the kind and its high four bits the argument.
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "profile_report_model.h"
#include "profile_test_support.h"

namespace {

using kvn_test::Frame;
using kvn_test::Stack;

constexpr int kMaxDepth = 24;

[[noreturn]] void Fail(size_t Op, const std::string &What) {
  std::fprintf(stderr, "profile_fuzz: operation %zu: %s\n", Op, What.c_str());
  std::abort();
}

int LimitOf(uint8_t B) {
  if (B < 192) return 1 + B % 16;
  if (B < 224) return 17 + B % 48;
  if (B < 248) return 1000;
  return -static_cast<int>(B % 4);  // 0 or below: the default
}

// What the collector must hold, kept as frames of stacks rather than as
// buffer positions; only the position count is tracked, for the limit.
struct Model {
  int Limit = 0;
  std::vector<Frame> Complete;  ///< frames closed by a frame end
  Frame Tail;                   ///< whole samples since the last frame end
  int FrameEnd = 0;             ///< positions in complete frames (or all, once full)
  int Used = 0;                 ///< positions written
  bool Full = false;            ///< a mark found the buffer full: nothing changes until Reset
  bool Running = false;
  bool FirstFrame = true;
  int64_t Begun = 0, PrevBegun = 0;
  uint64_t FrameBegun = 0;  ///< begun in the frame in progress: marks without a sample merge into it
  uint64_t TotBegun = 0;
  int FullMsgs = 0;

  void Sample(const Stack &OuterFirst) {
    int Names = 0;
    for (const char *N : OuterFirst) Names += N != nullptr;
    if (Used >= Limit) return;
    if (Used + Names + 1 <= Limit) {
      Tail.push_back(OuterFirst);
      Used += Names + 1;
    } else {
      Used = Limit;  // cut: names as far as they fit, no end-of-sample marker
    }
  }
  void Mark() {
    if (!Running) return;
    const int64_t Prev = PrevBegun;
    PrevBegun = Begun;
    if (FirstFrame) {
      FirstFrame = false;
      Used = FrameEnd;
      Tail.clear();
      FrameBegun = 0;
      return;
    }
    if (Full) return;
    if (Used == FrameEnd) {
      FrameBegun += static_cast<uint32_t>(Begun - Prev);
      return;
    }
    if (Used == Limit) {
      // No room for the frame end: the frame never closes and counts nothing.
      Full = true;
      FrameEnd = Limit;
      Tail.clear();
      ++FullMsgs;
      return;
    }
    TotBegun += FrameBegun + static_cast<uint32_t>(Begun - Prev);
    FrameBegun = 0;
    Complete.push_back(std::move(Tail));
    Tail.clear();
    FrameEnd = ++Used;
    if (Used == Limit) {
      Full = true;
      ++FullMsgs;
    }
  }
  void Start() {
    if (Running) return;
    Running = true;
    FirstFrame = true;
  }
  void Stop() {
    if (!Running) return;
    Running = false;
    FirstFrame = true;
  }
  void Reset() {
    Stop();
    Complete.clear();
    Tail.clear();
    FrameEnd = Used = 0;
    Full = false;
    FirstFrame = true;
    TotBegun = 0;
  }
};

std::string Show(const std::vector<kvn_test::ModelEntry> &Entries) {
  std::ostringstream Os;
  for (const auto &E : Entries) Os << "\n    " << E;
  return Os.str();
}

// Same rounding as the report: double ratio, one float, 0 when not finite.
std::string Avg(double Num, double Den) {
  float F = static_cast<float>(Num / Den);
  if (!std::isfinite(F)) F = 0.0f;
  return kvn_CUtilStrUtil::StrOfFloat(F, 0, 0, 4).GetChars();
}

void CompareReport(size_t Op, const Model &M, const std::vector<kvn_test::RecordedMsg> &Msgs) {
  const kvn_test::ParsedReport R = kvn_test::ParseReport(Msgs);
  const std::vector<std::string> Problems = kvn_test::CheckConsistent(R);
  if (!Problems.empty()) Fail(Op, "inconsistent report: " + Problems[0]);
  const kvn_test::ModelReport Want = kvn_test::ModelOf(M.Complete);
  if (R.Positions != M.FrameEnd)
    Fail(Op, "positions " + std::to_string(R.Positions) + ", model " + std::to_string(M.FrameEnd));
  if (R.TotFrameCnt != Want.TotFrameCnt || R.BestFrameCnt != Want.BestFrameCnt ||
      R.WorstFrameCnt != Want.WorstFrameCnt)
    Fail(Op, "frames " + std::to_string(R.BestFrameCnt) + "/" + std::to_string(R.TotFrameCnt) + "/" +
                 std::to_string(R.WorstFrameCnt) + ", model " + std::to_string(Want.BestFrameCnt) + "/" +
                 std::to_string(Want.TotFrameCnt) + "/" + std::to_string(Want.WorstFrameCnt));
  if (!(R.Entries == Want.Entries)) Fail(Op, "entries:" + Show(R.Entries) + "\n  model:" + Show(Want.Entries));
  const std::vector<std::string> &Tot = R.Msgs[1].Values;
  const std::string WantTot[] = {Avg(Want.BestSampleCnt, Want.BestFrameCnt), Avg(Want.TotSampleCnt, Want.TotFrameCnt),
                                 Avg(Want.WorstSampleCnt, Want.WorstFrameCnt)};
  for (int I = 0; I < 3; ++I)
    if (Tot[4 + I] != WantTot[I]) Fail(Op, "average [" + std::to_string(4 + I) + "] " + Tot[4 + I] + ", model " + WantTot[I]);
  const std::string WantBegun = Avg(static_cast<double>(M.TotBegun), Want.TotFrameCnt);
  if (Tot[8] != WantBegun) Fail(Op, "activities per frame " + Tot[8] + ", model " + WantBegun);
}

// One input: its own sleep gate, collector, handler and open layers.
class Run {
 public:
  explicit Run(int Limit) : m_Limit(Limit) { Build(); }
  ~Run() {
    Destroy();
    EndAll();
  }

  void Step(size_t Op, uint8_t B) {
    const unsigned Kind = B & 15, Arg = B >> 4;
    switch (Kind) {
      case 0: case 1: case 2: Begin(Arg); break;
      case 3: case 4: End(); break;
      case 5: case 6: case 7:
        // The sampling thread runs only while the collector runs; a step
        // while it is held would wait for ever.
        if (!m_M.Running) break;
        for (unsigned I = 0; I <= Arg % 3; ++I) {
          m_C->Gate().Step();
          m_M.Sample(CurrentStack());
        }
        break;
      case 8: case 9: case 10:
        m_C->Get()->CatchFrame();
        m_M.Mark();
        break;
      case 11:
        m_C->Get()->Start();
        m_M.Start();
        break;
      case 12:
        m_C->Get()->Stop();
        m_M.Stop();
        break;
      case 13:
        if (Arg < 12) {
          m_C->Get()->Reset();
          m_M.Reset();
        } else {
          // A new collector, the old one destroyed with its activities open;
          // they end after it is gone.
          Destroy();
          EndAll();
          Build();
        }
        break;
      case 14: case 15: {
        CheckMessages(Op);
        m_C->Get()->Report(Arg % 2 == 0 ? &m_Pool : nullptr);
        CompareReport(Op, m_M, m_C->Handler()->Take());
        break;
      }
    }
    CheckMessages(Op);
  }

 private:
  void Build() {
    m_C.emplace(m_Limit);
    m_M = Model();
    m_FullSeen = 0;
    m_M.Limit = m_Limit > 0 ? m_Limit : 0x100000;
  }
  void Destroy() { m_C.reset(); }

  void Begin(unsigned Arg) {
    if (m_Depth == kMaxDepth) return;
    m_Layers[m_Depth] = {kvn_test::g_OddNames[Arg % kvn_test::kOddNameCnt], nullptr};
    kvn_SysLoadRelaxed(kvn_SysActivityBeginFunc)(&m_Layers[m_Depth]);
    ++m_Depth;
    if (m_C) ++m_M.Begun;
  }
  void End() {
    if (m_Depth == 0) return;
    --m_Depth;
    kvn_SysLoadRelaxed(kvn_SysActivityEndFunc)(&m_Layers[m_Depth]);
  }
  void EndAll() {
    while (m_Depth > 0) End();
  }
  Stack CurrentStack() const {
    Stack S;
    for (int I = 0; I < m_Depth; ++I) S.push_back(m_Layers[I].m_Name);
    return S;
  }

  // Between reports only buffer-full messages may come, exactly when the
  // model fills.
  void CheckMessages(size_t Op) {
    for (const kvn_test::RecordedMsg &Msg : m_C->Handler()->Take()) {
      if (Msg.Code != "app/player/player.profile_full" || Msg.Level != 1 ||
          Msg.Values != std::vector<std::string>{"test", std::to_string(m_M.Limit)})
        Fail(Op, "unexpected message: " + Msg.Formatted);
      ++m_FullSeen;
    }
    if (m_FullSeen != m_M.FullMsgs)
      Fail(Op, std::to_string(m_FullSeen) + " buffer-full messages, model " + std::to_string(m_M.FullMsgs));
  }

  int m_Limit;
  std::optional<kvn_test::SteppedCollector> m_C;
  Model m_M;
  int m_FullSeen = 0;
  kvn_CUtilMemPoolHeap m_Pool;
  std::array<kvn_CSysActivityLayer, kMaxDepth> m_Layers{};
  int m_Depth = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  if (Size == 0) return 0;
  {
    Run R(LimitOf(Data[0]));
    for (size_t I = 1; I < Size; ++I) R.Step(I, Data[I]);
  }
  // Nothing of the input may stay behind for the next one.
  if (kvn_SysActivityBeginFunc != &kvn_SysActivityBeginStd || kvn_SysActivityEndFunc != &kvn_SysActivityEndStd)
    Fail(Size, "activity hooks not restored");
  if (kvn_SysSleepFunc != &kvn_SysSleepStd) Fail(Size, "sleep hook not restored");
  if (kvn_CLibProfileActivity::m_ThreadHandle != nullptr || kvn_CLibProfileActivity::m_Root != nullptr)
    Fail(Size, "tracking state left behind");
  return 0;
}
