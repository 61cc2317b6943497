// The comparison of runs (compare_runs.h): reading and checking run files,
// Student's t distribution, Welch's interval over runs or frames, the
// Holm-Bonferroni correction, and the program's output and exit code.
#include "compare_runs.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <map>
#include <numeric>
#include <tuple>

#include "compare_json.h"
#include "lib/profile/lib_profile_student.h"
#include "lib/profile/lib_profile_write.h"

namespace kvn_ToolCompare {

namespace {

constexpr const char *kProgram = "korvane_profile_compare";
// 64 * 2^20 = 67108864 bytes; the message in kvn_ToolCompareLoadRun spells the figure out and has
// to change with it.
constexpr size_t kMaxFileBytes = size_t(64) << 20;

using Json = kvn_CToolCompareJson;

// ---------------------------------------------------------------------------
// Reading a run file

// The member Name of Obj as a finite number in [Lo, Hi]; false with Error
// naming Where.Name otherwise.
bool GetNumber(const Json &Obj, const char *Name, const std::string &Where, double Lo, double Hi, double &Out,
               std::string &Error) {
  const Json *V = Obj.Find(Name);
  // With Where "activity 3" and Name "thread" this reads: activity 3 "thread". At the top level,
  // where Where is empty, it is the quoted name alone.
  const std::string What = Where.empty() ? std::string("\"") + Name + "\"" : Where + " \"" + Name + "\"";
  // The comma operator assigns the message first and then yields false; the readers below report
  // their errors in the same way. Out is left untouched on each failure.
  if (V == nullptr) return Error = "no " + What, false;
  if (V->m_Type != Json::kNumber) return Error = What + " is not a number", false;
  if (!(V->m_Number >= Lo && V->m_Number <= Hi)) return Error = What + " is out of range", false;
  Out = V->m_Number;
  return true;
}

bool GetInt(const Json &Obj, const char *Name, const std::string &Where, int Lo, int Hi, int &Out, std::string &Error) {
  double V = 0;
  // The range check comes before the cast below, so that the double is known to fit an int; the
  // whole-number check then refuses a value such as 2.5 instead of cutting it to 2.
  if (!GetNumber(Obj, Name, Where, Lo, Hi, V, Error)) return false;
  if (V != std::floor(V)) return Error = (Where.empty() ? "" : Where + " ") + "\"" + Name + "\" is not a whole number", false;
  Out = static_cast<int>(V);
  return true;
}

bool GetString(const Json &Obj, const char *Name, const std::string &Where, std::string &Out, std::string &Error) {
  const Json *V = Obj.Find(Name);
  const std::string What = Where.empty() ? std::string("\"") + Name + "\"" : Where + " \"" + Name + "\"";
  if (V == nullptr) return Error = "no " + What, false;
  if (V->m_Type != Json::kString) return Error = What + " is not a string", false;
  Out = V->m_String;
  return true;
}

// Upper bound for the times and variances read from a file. It lies well below the largest double,
// about 1.8e308, so that adding up the figures of many runs stays finite.
constexpr double kHuge = 1e300;

// Text from a file as it may go into one line of output: control bytes
// (a line break in a name) become '?'.
std::string Printable(std::string S) {
  // The cast matters where char is signed: the bytes of a UTF-8 name from 0x80 up would be
  // negative there, count as below 0x20 and turn into '?'.
  for (char &C : S)
    if (static_cast<unsigned char>(C) < 0x20 || C == 0x7f) C = '?';
  return S;
}

// A figure {"mean_ms", "variance"}.
bool GetFigure(const Json &A, const char *Name, const std::string &Where, double &Mean, double &Var,
               std::string &Error) {
  const Json *F = A.Find(Name);
  const std::string What = Where + " \"" + Name + "\"";
  if (F == nullptr) return Error = "no " + What, false;
  if (F->m_Type != Json::kObject) return Error = What + " is not an object", false;
  // Stops at the first bad member, so Error names that one with its full path, such as: activity 3
  // "self" "mean_ms". Neither figure may be negative.
  return GetNumber(*F, "mean_ms", What, 0, kHuge, Mean, Error) && GetNumber(*F, "variance", What, 0, kHuge, Var, Error);
}

}  // namespace

// Checks the file from the outside in: is it JSON, is it this format, is it this version, and only
// then its contents. The run is built in a local and moved to Out at the end, so a refused file
// leaves Out as it was.
bool kvn_ToolCompareReadRun(std::string_view Text, kvn_CToolCompareRun &Out, std::string &Error) {
  if (Text.find_first_not_of(" \t\r\n") == std::string_view::npos) return Error = "empty", false;
  Json Doc;
  std::string JsonError;
  if (!kvn_ToolCompareParseJson(Text, Doc, JsonError)) return Error = "not JSON: " + JsonError, false;
  // Looking up before the type check is fine, as Find gives null for anything but an object; the
  // condition below then covers both cases.
  const Json *Format = Doc.Find("format");
  if (Doc.m_Type != Json::kObject || Format == nullptr || Format->m_Type != Json::kString ||
      Format->m_String != KVN_LIB_PROFILE_RUNSTATS_FORMAT)
    return Error = "not a run statistics file (no \"format\": \"" KVN_LIB_PROFILE_RUNSTATS_FORMAT "\")", false;
  const Json *Version = Doc.Find("version");
  if (Version == nullptr || Version->m_Type != Json::kNumber)
    return Error = "a run statistics file without a format version", false;
  if (Version->m_Number != KVN_LIB_PROFILE_RUNSTATS_VERSION) {
    char B[64];
    std::snprintf(B, sizeof B, "%.6g", Version->m_Number);
    return Error = std::string("format version ") + B + "; this program reads version " +
                   std::to_string(KVN_LIB_PROFILE_RUNSTATS_VERSION),
           false;
  }
  kvn_CToolCompareRun R;
  // The path is not part of the text; it is carried over from Out, where kvn_ToolCompareLoadRun
  // put it.
  R.m_File = Out.m_File;
  if (!GetString(Doc, "info", "", R.m_Info, Error)) return false;
  if (!GetNumber(Doc, "interval_ms", "", 1e-9, kHuge, R.m_IntervalMs, Error)) return false;
  const Json *Threads = Doc.Find("threads");
  if (Threads == nullptr || Threads->m_Type != Json::kArray || Threads->m_Items.empty())
    return Error = "\"threads\" is not a list of thread names", false;
  for (const Json &T : Threads->m_Items) {
    if (T.m_Type != Json::kString) return Error = "\"threads\" is not a list of thread names", false;
    R.m_Threads.push_back(T.m_String);
  }
  // 0 is let through here only to get the clearer message below. Past that check each run has at
  // least one frame, which Test needs when it divides a variance by the frame count.
  if (!GetInt(Doc, "frames", "", 0, 2147483647, R.m_FrameCnt, Error)) return false;
  if (R.m_FrameCnt == 0) return Error = "holds no complete frame (an empty run)", false;
  const Json *Frame = Doc.Find("frame_ms");
  if (Frame == nullptr || Frame->m_Type != Json::kObject) return Error = "no \"frame_ms\" object", false;
  if (!GetNumber(*Frame, "mean", "\"frame_ms\"", 0, kHuge, R.m_FrameMean, Error) ||
      !GetNumber(*Frame, "variance", "\"frame_ms\"", 0, kHuge, R.m_FrameVar, Error))
    return false;
  // The percentiles are optional: a missing or malformed list is no error and leaves m_FrameP99 at
  // its default. It is used only in the summary lines, not in the tests.
  if (const Json *Pct = Frame->Find("percentiles"); Pct != nullptr && Pct->m_Type == Json::kArray) {
    for (const Json &P : Pct->m_Items) {
      const Json *Q = P.Find("q"), *Ms = P.Find("ms");
      // Exact equality works because "0.99" in the file and the constant here both convert to the
      // same nearest double.
      if (Q != nullptr && Ms != nullptr && Q->m_Type == Json::kNumber && Ms->m_Type == Json::kNumber &&
          Q->m_Number == 0.99 && Ms->m_Number >= 0)
        R.m_FrameP99 = Ms->m_Number;
    }
  }
  const Json *Acts = Doc.Find("activities");
  if (Acts == nullptr || Acts->m_Type != Json::kArray) return Error = "no \"activities\" list", false;
  // Used as a set of the (thread, name) pairs met so far. Gather stops at the first match within a
  // run, so a repeated pair would have its second figures silently dropped.
  std::map<std::pair<int, std::string>, int> Seen;
  for (size_t I = 0; I < Acts->m_Items.size(); ++I) {
    const Json &A = Acts->m_Items[I];
    const std::string Where = "activity " + std::to_string(I + 1);
    if (A.m_Type != Json::kObject) return Error = Where + " is not an object", false;
    kvn_CToolCompareActivity Act;
    // The upper bound makes m_Thread a valid index into m_Threads, which the message below and
    // later RowName use without checking. The list is known not to be empty, so the bound is at
    // least 0.
    if (!GetInt(A, "thread", Where, 0, static_cast<int>(R.m_Threads.size()) - 1, Act.m_Thread, Error) ||
        !GetString(A, "name", Where, Act.m_Name, Error) ||
        !GetInt(A, "frames", Where, 0, R.m_FrameCnt, Act.m_FrameCnt, Error) ||
        !GetFigure(A, "self", Where, Act.m_Mean[0], Act.m_Var[0], Error) ||
        !GetFigure(A, "total", Where, Act.m_Mean[1], Act.m_Var[1], Error))
      return false;
    if (!Seen.emplace(std::make_pair(Act.m_Thread, Act.m_Name), 0).second)
      return Error = Where + " repeats '" + Printable(Act.m_Name) + "' of thread " + Printable(R.m_Threads[Act.m_Thread]),
             false;
    R.m_Activities.push_back(std::move(Act));
  }
  Out = std::move(R);
  return true;
}

bool kvn_ToolCompareLoadRun(const std::string &Path, kvn_CToolCompareRun &Out, std::string &Error) {
  std::FILE *F = std::fopen(Path.c_str(), "rb");
  if (F == nullptr) return Error = std::string("cannot open: ") + std::strerror(errno), false;
  std::string Text;
  char Buf[65536];
  bool Ok = true;
  for (;;) {
    const size_t N = std::fread(Buf, 1, sizeof Buf, F);
    Text.append(Buf, N);
    // Checked after each block, so no more than one 64 KiB buffer beyond the limit is held,
    // however long the file or stream is.
    if (Text.size() > kMaxFileBytes) {
      Error = "larger than 64 MiB, not a run statistics file";
      Ok = false;
      break;
    }
    // A short read means the end or an error, and only ferror tells which. A file whose size is a
    // multiple of the buffer takes one more read, which returns 0 bytes.
    if (N < sizeof Buf) {
      if (std::ferror(F)) {
        Error = std::string("cannot read: ") + std::strerror(errno);
        Ok = false;
      }
      break;
    }
  }
  std::fclose(F);
  if (!Ok) return false;
  // Set before the call, since kvn_ToolCompareReadRun copies the name from Out into the run it
  // builds.
  Out.m_File = Path;
  return kvn_ToolCompareReadRun(Text, Out, Error);
}

// ---------------------------------------------------------------------------
// Student's t: the library's own, so that the comparison's intervals are
// the slow-frame analysis'.

double kvn_ToolCompareTwoSidedP(double T, double Df) { return kvn_LibProfileStudent::TwoSidedP(T, Df); }

double kvn_ToolCompareT975(double Df) { return kvn_LibProfileStudent::T975(Df); }

// Returns the adjusted p-values in the order of P. The smallest is multiplied by M, the next by M
// - 1 and so on, capped at 1, and the running maximum keeps a larger p from getting a smaller
// result. For 0.01, 0.04, 0.03 the products in sorted order are 0.03, 0.06, 0.04, so the result is
// 0.03, 0.06, 0.06. An empty list gives an empty one.
std::vector<double> kvn_ToolCompareHolm(const std::vector<double> &P) {
  const size_t M = P.size();
  std::vector<size_t> Order(M);
  std::iota(Order.begin(), Order.end(), size_t(0));
  std::stable_sort(Order.begin(), Order.end(), [&](size_t A, size_t B) { return P[A] < P[B]; });
  std::vector<double> Adj(M);
  double Running = 0;
  for (size_t I = 0; I < M; ++I) {
    Running = std::max(Running, std::min(1.0, double(M - I) * P[Order[I]]));
    Adj[Order[I]] = Running;
  }
  return Adj;
}

// ---------------------------------------------------------------------------
// The comparison

namespace {

// One side's figures of one key: each run's mean and variance, and frames.
struct SideValues {
  std::vector<double> m_Mean, m_Var;
  std::vector<int> m_Frames;
  bool m_Present = false;  ///< some run of the side has the key
};

double MeanOf(const std::vector<double> &V) {
  long double S = 0;
  for (double X : V) S += X;
  return V.empty() ? 0.0 : double(S / V.size());
}
// The sample variance, divided by n - 1: 10 and 12 have the mean 11 and give (1 + 1) / 1 = 2.
// Fewer than two values have no spread to measure and give 0, which also avoids dividing by 0.
double VarOf(const std::vector<double> &V) {
  if (V.size() < 2) return 0;
  const double M = MeanOf(V);
  long double S = 0;
  for (double X : V) S += (long double)(X - M) * (X - M);
  return double(S / (V.size() - 1));
}

// The difference of the two sides and its interval and p-value, by Mode.
void Test(const SideValues &B, const SideValues &C, kvn_EToolCompareMode Mode, kvn_CToolCompareRow &Row) {
  Row.m_Base = MeanOf(B.m_Mean);
  Row.m_Cand = MeanOf(C.m_Mean);
  Row.m_Diff = Row.m_Cand - Row.m_Base;
  // Se2 is the squared standard error of the difference. Each mode fills it and the degrees of
  // freedom in its own way; the steps after the switch are common to all of them.
  double Se2 = 0, Df = 1;
  switch (Mode) {
    case kvn_EToolCompareMode::kRuns: {
      // Base means 10 and 12 have variance 2, so Vb = 2 / 2 = 1; with candidate means 13 and 15 Vc
      // is 1 too. Then Se2 = 2, Den = 1 + 1 = 2 and Df = 4 / 2 = 2, for a difference of 3. This
      // mode is chosen only with two or more runs a side, so the divisors below are at least 1.
      const double Vb = VarOf(B.m_Mean) / B.m_Mean.size(), Vc = VarOf(C.m_Mean) / C.m_Mean.size();
      Se2 = Vb + Vc;
      const double Den = Vb * Vb / double(B.m_Mean.size() - 1) + Vc * Vc / double(C.m_Mean.size() - 1);
      Df = Den > 0 ? Se2 * Se2 / Den : 1;
      break;
    }
    case kvn_EToolCompareMode::kFrames: {
      // Index 0 is the only run of each side in this mode. Here the spread is that of the frames
      // within the run: variance 4 over 100 frames on both sides gives 0.04 + 0.04 = 0.08 and 198
      // degrees of freedom.
      const double Nb = B.m_Frames[0], Nc = C.m_Frames[0];
      const double Vb = B.m_Var[0] / Nb, Vc = C.m_Var[0] / Nc;
      Se2 = Vb + Vc;
      // A run of a single frame would divide by 0, so its term is left out.
      const double Den = (Nb > 1 ? Vb * Vb / (Nb - 1) : 0) + (Nc > 1 ? Vc * Vc / (Nc - 1) : 0);
      Df = Den > 0 ? Se2 * Se2 / Den : 1;
      break;
    }
    case kvn_EToolCompareMode::kOneAgainst: {
      // The side of several runs gives the spread of one run's mean.
      const SideValues &Many = B.m_Mean.size() > 1 ? B : C;
      const double M = double(Many.m_Mean.size());
      // The single run varies by the full variance and the mean of the M runs by 1/M of it. Means
      // of 10, 12 and 14 have variance 4, so Se2 = 4 * (1 + 1/3), about 5.33, with 2 degrees of
      // freedom.
      Se2 = VarOf(Many.m_Mean) * (1 + 1 / M);
      Df = M - 1;
      break;
    }
  }
  // Keeps the t functions below from being given fewer than one degree of freedom, or a quotient
  // that overflowed or is not a number.
  if (!std::isfinite(Df) || Df < 1) Df = 1;
  Row.m_Df = Df;
  // Has to come before the division by Se below. Written as a negation so that a NaN is caught
  // here as well.
  if (!(Se2 > 0) || !std::isfinite(Se2)) {
    // No spread at all: a difference is certain, none is no difference.
    Row.m_P = Row.m_Diff != 0 ? 0.0 : 1.0;
    Row.m_Lo = Row.m_Hi = Row.m_Diff;
    return;
  }
  const double Se = std::sqrt(Se2);
  Row.m_P = kvn_ToolCompareTwoSidedP(Row.m_Diff / Se, Df);
  // The half width of the 95 % interval: 2.5 % is left out on each side. The t factor is close to
  // 1.96 with many degrees of freedom and far larger with one or two, so few runs give wide
  // intervals.
  const double Half = kvn_ToolCompareT975(Df) * Se;
  Row.m_Lo = Row.m_Diff - Half;
  Row.m_Hi = Row.m_Diff + Half;
}

// Each run's figures of one key (Thread, Name) and kind into Side.
void Gather(const std::vector<kvn_CToolCompareRun> &Runs, int Thread, const std::string &Name, int Kind,
            SideValues &Side) {
  // Adds exactly one entry per run, also for a run without the key, which counts as 0 ms. An
  // activity found in two of three runs may thus give 1.5, 1.4, 0, and the number of entries stays
  // the number of runs, as Test assumes. A negative Thread asks for the frame length, and Kind is
  // then ignored.
  for (const kvn_CToolCompareRun &R : Runs) {
    double Mean = 0, Var = 0;
    if (Thread < 0) {
      Mean = R.m_FrameMean;
      Var = R.m_FrameVar;
      Side.m_Present = true;
    } else {
      for (const kvn_CToolCompareActivity &A : R.m_Activities) {
        if (A.m_Thread != Thread || A.m_Name != Name) continue;
        Mean = A.m_Mean[Kind];
        Var = A.m_Var[Kind];
        Side.m_Present = true;
        break;
      }
    }
    Side.m_Mean.push_back(Mean);
    Side.m_Var.push_back(Var);
    Side.m_Frames.push_back(R.m_FrameCnt);
  }
}

}  // namespace

void kvn_ToolCompareRuns(const std::vector<kvn_CToolCompareRun> &Base, const std::vector<kvn_CToolCompareRun> &Cand,
                         const kvn_CToolCompareOptions &Opt, kvn_CToolCompareResult &Result) {
  Result = kvn_CToolCompareResult();
  // The third mode is what remains, so it stands for one run against several as long as neither
  // side is empty; kvn_ToolCompareMain refuses empty sides before it calls this.
  Result.m_Mode = Base.size() >= 2 && Cand.size() >= 2   ? kvn_EToolCompareMode::kRuns
                  : Base.size() == 1 && Cand.size() == 1 ? kvn_EToolCompareMode::kFrames
                                                         : kvn_EToolCompareMode::kOneAgainst;
  double FrameSum = 0;
  for (const kvn_CToolCompareRun &R : Base) FrameSum += R.m_FrameMean;
  // Each run weighs the same, however many frames it holds.
  Result.m_BaseFrameMs = Base.empty() ? 0 : FrameSum / double(Base.size());
  // A negative m_MinPercent means the option was not given. A percentage alone replaces the
  // default in milliseconds: 2 % of a 16 ms frame gives 0.32 ms. With --min-ms 0.5 as well, the
  // larger, 0.5 ms, applies.
  Result.m_Threshold = Opt.m_MinPercent >= 0 && !Opt.m_MinMsGiven ? 0 : Opt.m_MinMs;
  if (Opt.m_MinPercent >= 0)
    Result.m_Threshold = std::max(Result.m_Threshold, Opt.m_MinPercent / 100 * Result.m_BaseFrameMs);

  // Every (thread, name) of any run, in thread order, then name order.
  std::map<std::pair<int, std::string>, int> Keys;
  // Both sides go into one map, so an activity that only one side has gets a row too, and its
  // sorting supplies the key order that the stable sort at the end keeps among ties.
  for (const auto *Side : {&Base, &Cand})
    for (const kvn_CToolCompareRun &R : *Side)
      for (const kvn_CToolCompareActivity &A : R.m_Activities) Keys.emplace(std::make_pair(A.m_Thread, A.m_Name), 0);

  auto AddRow = [&](int Thread, const std::string &Name, int Kind, const SideValues &B, const SideValues &C) {
    // A figure that is 0 in every run (an activity never innermost) says
    // nothing and would only widen the correction.
    const auto Zero = [](const SideValues &V) {
      return std::all_of(V.m_Mean.begin(), V.m_Mean.end(), [](double X) { return X == 0; });
    };
    // Each row kept is one test, and the number of rows is the factor that kvn_ToolCompareHolm
    // starts from, so dropping an empty one makes the others easier to flag.
    if (Zero(B) && Zero(C)) return;
    kvn_CToolCompareRow Row;
    Row.m_Thread = Thread;
    Row.m_Name = Name;
    Row.m_Kind = Kind;
    // 0 when both sides have the key, 1 for the base only, 2 for the candidate only; the listing
    // at the end of the report picks its rows by this.
    Row.m_Side = B.m_Present && C.m_Present ? 0 : B.m_Present ? 1 : 2;
    Test(B, C, Result.m_Mode, Row);
    Result.m_Rows.push_back(std::move(Row));
  };
  {
    SideValues B, C;
    Gather(Base, -1, "", 0, B);
    Gather(Cand, -1, "", 0, C);
    // The frame length is a row like the others, marked by the thread -1, and takes part in the
    // correction. Kind 2 means a single figure, neither self nor total.
    AddRow(-1, "", 2, B, C);
  }
  for (const auto &[Key, Unused] : Keys) {
    (void)Unused;
    SideValues B[2], C[2];
    // K is the index into m_Mean and m_Var of an activity as the reader filled them: 0 for self, 1
    // for total.
    for (int K = 0; K < 2; ++K) {
      Gather(Base, Key.first, Key.second, K, B[K]);
      Gather(Cand, Key.first, Key.second, K, C[K]);
    }
    // A leaf's self and total are one figure: tested once.
    const bool Alike = B[0].m_Mean == B[1].m_Mean && B[0].m_Var == B[1].m_Var && C[0].m_Mean == C[1].m_Mean &&
                       C[0].m_Var == C[1].m_Var;
    // Mean and variance must agree in every run of both sides. If self and total differ in even
    // one run, the activity gets two rows and so two tests.
    if (Alike) {
      AddRow(Key.first, Key.second, 2, B[0], C[0]);
    } else {
      AddRow(Key.first, Key.second, 0, B[0], C[0]);
      AddRow(Key.first, Key.second, 1, B[1], C[1]);
    }
  }

  std::vector<double> P;
  for (const kvn_CToolCompareRow &R : Result.m_Rows) P.push_back(R.m_P);
  // The correction needs the p-values of all the rows at once, which is why flagging waits until
  // every row has been added. Adj has the order of m_Rows, so it must be applied before the rows
  // are sorted.
  const std::vector<double> Adj = kvn_ToolCompareHolm(P);
  for (size_t I = 0; I < Result.m_Rows.size(); ++I) {
    kvn_CToolCompareRow &R = Result.m_Rows[I];
    R.m_PHolm = Adj[I];
    // The threshold itself still counts, the error rate does not. The last condition matters when
    // the threshold is 0: a difference of 0 would pass it and be counted as faster below.
    R.m_Flagged = R.m_PHolm < Opt.m_Alpha && std::fabs(R.m_Diff) >= Result.m_Threshold && R.m_Diff != 0;
    if (R.m_Flagged) ++(R.m_Diff > 0 ? Result.m_SlowerCnt : Result.m_FasterCnt);
  }
  // Ranked by the size of the difference, to a millionth of a millisecond
  // so that equal differences tie whatever their rounding; among equal ones
  // an activity's own time first, then totals, then the frame length: a
  // change in one leaf moves its parents' totals and the frame by as much,
  // and the leaf is where it is. Then in key order.
  const auto Size = [](const kvn_CToolCompareRow &R) { return std::llround(std::fabs(R.m_Diff) * 1e6); };
  // Kind 2 of an activity ranks with self, since a leaf's single figure is its own time.
  const auto Rank = [](const kvn_CToolCompareRow &R) { return R.m_Thread < 0 ? 2 : R.m_Kind == 1 ? 1 : 0; };
  std::stable_sort(Result.m_Rows.begin(), Result.m_Rows.end(),
                   [&](const kvn_CToolCompareRow &A, const kvn_CToolCompareRow &B) {
                     // Comparing rounded whole numbers keeps the order consistent. A tolerance on
                     // the raw differences could make A tie with B and B with C but not A with C,
                     // which a sort must not be given.
                     if (Size(A) != Size(B)) return Size(A) > Size(B);
                     return Rank(A) < Rank(B);
                   });
}

// ---------------------------------------------------------------------------
// The program

namespace {

// The text is a format string, hence the doubled percent signs. The defaults and exit codes in it
// are plain words, so a change to either has to be repeated here.
void PrintUsage(std::FILE *Out) {
  std::fprintf(Out,
               "Usage: %s [options] BASE... -- CANDIDATE...\n"
               "Compares run statistics files (the demo's --stats, kvn_LibProfileWriteRunStats) of a\n"
               "base build against those of a candidate build: per thread and activity, and for\n"
               "the frame length, the candidate minus the base in milliseconds per frame with a\n"
               "95 %% interval, ranked by size, and a verdict.\n"
               "With two or more runs a side the runs are the units (Welch's t over the runs'\n"
               "means), which takes in the machine's run-to-run variation; with one run a side\n"
               "the frames are, which does not. Differences are flagged when they are\n"
               "significant after the Holm-Bonferroni correction over all the tests and at\n"
               "least the threshold.\n"
               "\n"
               "Options:\n"
               "  --min-ms MS       smallest difference flagged, ms per frame; default 0.1\n"
               "  --min-percent P   smallest difference flagged as P %% of the base runs' mean\n"
               "                    frame length (with --min-ms too: the larger of the two)\n"
               "  --alpha A         family-wise error rate, in (0, 0.5]; default 0.05\n"
               "  --top N           rows shown beside the flagged ones; default 20\n"
               "  -h, --help        show this text\n"
               "\n"
               "Exit code: 0 nothing slower beyond the threshold, 1 slower beyond it, 2 bad\n"
               "input (a file that cannot be read, is not a run statistics file, is of another\n"
               "format version, holds no frame, or differs from the first in its threads or\n"
               "sampling interval) or a bad command line.\n",
               kProgram);
}

bool ParseNumber(const char *Text, double &Out) {
  const char *End = Text + std::strlen(Text);
  double V = 0;
  const auto R = std::from_chars(Text, End, V);
  // The whole text must be the number: "5ms" leaves R.ptr before the end and is refused, as are an
  // empty text and "inf". A negative number passes and is left to the range check of each option.
  if (*Text == '\0' || R.ec != std::errc() || R.ptr != End || !std::isfinite(V)) return false;
  Out = V;
  return true;
}

std::string ThreadList(const std::vector<std::string> &T) {
  std::string Out;
  for (const std::string &N : T) Out += (Out.empty() ? "" : ", ") + Printable(N);
  return Out;
}

std::string RowName(const kvn_CToolCompareRow &R, const std::vector<std::string> &Threads) {
  if (R.m_Thread < 0) return "frame length";
  // An empty name is shown as two quotes so that the row does not look as if it had lost its
  // label. The thread index below needs no check, as the reader held it within the run's list and
  // kvn_ToolCompareMain requires equal lists.
  std::string S = R.m_Name.empty() ? "''" : Printable(R.m_Name);
  S += " (" + Printable(Threads[R.m_Thread]) + ")";
  return S;
}

const char *KindName(int Kind) { return Kind == 0 ? "self" : Kind == 1 ? "total" : ""; }

}  // namespace

// Works in stages: the command line, then loading every file, then checking that the runs match,
// then comparing and printing. Errors go to Err and return 2 before any of the report is written
// to Out, so a report that has begun runs on to its verdict.
int kvn_ToolCompareMain(int Argc, const char *const *Argv, std::FILE *Out, std::FILE *Err) {
  kvn_CToolCompareOptions Opt;
  std::vector<std::string> Files[2];
  int Side = 0;  // 0 before '--', 1 after it
  bool SawSplit = false;
  auto Usage = [&](const std::string &Why) {
    std::fprintf(Err, "%s: %s (see --help)\n", kProgram, Why.c_str());
    return 2;
  };
  for (int I = 1; I < Argc; ++I) {
    const std::string Arg = Argv[I];
    if (Arg == "-h" || Arg == "--help") {
      PrintUsage(Out);
      return 0;
    }
    if (Arg == "--") {
      if (SawSplit) return Usage("a second '--'");
      SawSplit = true;
      Side = 1;
      continue;
    }
    // Only words with two dashes are options; anything else, "-x" included, is taken as a file
    // name. Options may stand on either side of the "--", as that only switches the list that file
    // names go to.
    if (Arg.size() > 2 && Arg.compare(0, 2, "--") == 0) {
      std::string Name = Arg, Value;
      bool HasValue = false;
      if (const size_t Eq = Arg.find('='); Eq != std::string::npos) {
        Name = Arg.substr(0, Eq);
        Value = Arg.substr(Eq + 1);
        HasValue = true;
      }
      // The name is checked before a value is fetched, so a misspelt option at the end of the line
      // is reported as unknown and not as lacking its value.
      if (Name != "--min-ms" && Name != "--min-percent" && Name != "--alpha" && Name != "--top")
        return Usage("unknown option '" + Name + "'");
      if (!HasValue) {
        if (I + 1 >= Argc) return Usage("missing value for " + Name);
        // The next word is taken whatever it is: in "--top -- a" the "--" becomes the value and is
        // refused as not a number.
        Value = Argv[++I];
      }
      double V = 0;
      if (!ParseNumber(Value.c_str(), V)) return Usage(Name + ": '" + Value + "' is not a number");
      if (Name == "--min-ms") {
        if (V < 0) return Usage("--min-ms: '" + Value + "' is below 0");
        Opt.m_MinMs = V;
        Opt.m_MinMsGiven = true;
      } else if (Name == "--min-percent") {
        if (V < 0 || V > 100) return Usage("--min-percent: '" + Value + "' is not in [0, 100]");
        Opt.m_MinPercent = V;
      } else if (Name == "--alpha") {
        if (!(V > 0) || V > 0.5) return Usage("--alpha: '" + Value + "' is not in (0, 0.5]");
        Opt.m_Alpha = V;
      } else {
        // The bounds are tested before the cast, so the value is known to fit an int.
        if (V < 0 || V > 1e6 || V != std::floor(V)) return Usage("--top: '" + Value + "' is not a whole number in [0, 1000000]");
        Opt.m_Top = static_cast<int>(V);
      }
      continue;
    }
    Files[Side].push_back(Arg);
  }
  if (!SawSplit) return Usage("no '--' between the base and the candidate run files");
  if (Files[0].empty()) return Usage("no base run file before '--'");
  if (Files[1].empty()) return Usage("no candidate run file after '--'");

  std::vector<kvn_CToolCompareRun> Runs[2];
  const kvn_CToolCompareRun *First = nullptr;
  for (int S = 0; S < 2; ++S) {
    for (const std::string &F : Files[S]) {
      kvn_CToolCompareRun R;
      std::string Error;
      if (!kvn_ToolCompareLoadRun(F, R, Error)) {
        std::fprintf(Err, "%s: %s: %s\n", kProgram, F.c_str(), Error.c_str());
        return 2;
      }
      Runs[S].push_back(std::move(R));
    }
  }
  // Taken only after all the loading, because push_back may move the runs and would leave an
  // earlier pointer dangling.
  First = &Runs[0][0];
  for (int S = 0; S < 2; ++S) {
    for (const kvn_CToolCompareRun &R : Runs[S]) {
      // The order of the names counts too: activities refer to threads by index, so the same names
      // in another order would pair up different threads.
      if (R.m_Threads != First->m_Threads) {
        std::fprintf(Err, "%s: %s: threads %s differ from %s's %s\n", kProgram, R.m_File.c_str(),
                     ThreadList(R.m_Threads).c_str(), First->m_File.c_str(), ThreadList(First->m_Threads).c_str());
        return 2;
      }
      if (R.m_IntervalMs != First->m_IntervalMs) {
        std::fprintf(Err, "%s: %s: sampling interval %g ms differs from %s's %g ms\n", kProgram, R.m_File.c_str(),
                     R.m_IntervalMs, First->m_File.c_str(), First->m_IntervalMs);
        return 2;
      }
    }
  }

  kvn_CToolCompareResult Res;
  kvn_ToolCompareRuns(Runs[0], Runs[1], Opt, Res);
  const std::vector<std::string> &Threads = First->m_Threads;

  auto Describe = [&](const char *What, const std::vector<kvn_CToolCompareRun> &Rs) {
    long long Frames = 0;
    double Mean = 0, P99 = 0;
    for (const kvn_CToolCompareRun &R : Rs) {
      Frames += R.m_FrameCnt;
      // The mean of the runs' means, the same weighting as m_BaseFrameMs, so the two figures agree
      // in the report. The 99th percentile is the worst of any run, not a combined one, and a 0
      // means that no run supplied it.
      Mean += R.m_FrameMean / double(Rs.size());
      P99 = std::max(P99, R.m_FrameP99);
    }
    std::fprintf(Out, "%s: %zu run%s, %lld frames, mean frame %.3f ms", What, Rs.size(), Rs.size() == 1 ? "" : "s",
                 Frames, Mean);
    if (P99 > 0) std::fprintf(Out, ", p99 up to %.3f ms", P99);
    std::fprintf(Out, "\n");
  };
  Describe("Base", Runs[0]);
  Describe("Candidate", Runs[1]);
  std::fprintf(Out, "Threads: %s; sampling interval %g ms; info '%s'\n", ThreadList(Threads).c_str(),
               First->m_IntervalMs, Printable(First->m_Info).c_str());
  switch (Res.m_Mode) {
    case kvn_EToolCompareMode::kRuns:
      std::fprintf(Out, "Interval: the runs are the units (Welch's t over each run's mean), so it takes in\n"
                        "  the machine's run-to-run variation\n");
      break;
    case kvn_EToolCompareMode::kFrames:
      std::fprintf(Out, "Interval: one run a side, so the frames are the units (Welch's t over the frames);\n"
                        "  it ignores the machine's run-to-run variation, which on a shared machine is often\n"
                        "  larger: give two or more runs a side for a verdict to gate on\n");
      break;
    case kvn_EToolCompareMode::kOneAgainst:
      std::fprintf(Out, "Interval: the runs are the units, but one side has a single run: it is given the\n"
                        "  other side's run-to-run spread (Student's t with that side's runs less one\n"
                        "  degrees of freedom)\n");
      break;
  }
  std::fprintf(Out, "Correction: Holm-Bonferroni over %zu tests, family-wise error rate %g %%\n", Res.m_Rows.size(),
               100 * Opt.m_Alpha);
  std::fprintf(Out, "Flagged (*): significant after the correction and at least %.3f ms per frame", Res.m_Threshold);
  if (Opt.m_MinPercent >= 0)
    std::fprintf(Out, " (%g %% of the base frame's %.3f ms%s)", Opt.m_MinPercent, Res.m_BaseFrameMs,
                 Opt.m_MinMsGiven ? ", or --min-ms if larger" : "");
  std::fprintf(Out, "\n\n");

  std::fprintf(Out, "  candidate minus base, ms per frame, ranked by size\n");
  std::fprintf(Out, "  %-32s %-5s %9s %9s %9s %21s %9s\n", "activity (thread)", "", "base", "candidate", "diff",
               "95 % interval", "p (Holm)");
  int Shown = 0, Hidden = 0;
  for (const kvn_CToolCompareRow &R : Res.m_Rows) {
    // Flagged rows are printed however far down they rank and do not use up the allowance: with
    // --top 0 only they appear. Hidden therefore counts unflagged rows alone, as the line after
    // the table says.
    if (!R.m_Flagged && Shown >= Opt.m_Top) {
      ++Hidden;
      continue;
    }
    if (!R.m_Flagged) ++Shown;
    char Interval[64];
    std::snprintf(Interval, sizeof Interval, "[%+.3f, %+.3f]", R.m_Lo, R.m_Hi);
    char P[32];
    if (R.m_PHolm < 0.0001) std::snprintf(P, sizeof P, "<0.0001");
    else std::snprintf(P, sizeof P, "%.4f", R.m_PHolm);
    std::fprintf(Out, "%s %-32s %-5s %9.3f %9.3f %+9.3f %21s %9s\n", R.m_Flagged ? "*" : " ",
                 RowName(R, Threads).c_str(), KindName(R.m_Kind), R.m_Base, R.m_Cand, R.m_Diff, Interval, P);
  }
  if (Hidden > 0) std::fprintf(Out, "  ... %d more rows, none flagged (--top shows more)\n", Hidden);

  // Activities that only one side has: tested above against 0, and listed
  // here so that a rename or a new activity is seen.
  for (int S = 1; S <= 2; ++S) {
    // One entry per activity, with its total (a leaf's one figure), in key order.
    std::map<std::pair<int, std::string>, const kvn_CToolCompareRow *> Only;
    for (const kvn_CToolCompareRow &R : Res.m_Rows) {
      if (R.m_Side != S) continue;
      const kvn_CToolCompareRow *&At = Only[{R.m_Thread, R.m_Name}];
      // Where an activity has both a self and a total row, the total wins whichever comes first in
      // the ranking: a self row only fills an empty place. The pointers refer into Res.m_Rows,
      // which must not change while they are used.
      if (At == nullptr || R.m_Kind != 0) At = &R;
    }
    std::string List;
    for (const auto &[Key, R] : Only) {
      char B[64];
      // Shows the mean of the side that has the activity; the other side's is 0.
      std::snprintf(B, sizeof B, " %.3f ms", S == 1 ? R->m_Base : R->m_Cand);
      List += (List.empty() ? "" : ", ") + RowName(*R, Threads) + B;
    }
    if (!List.empty())
      std::fprintf(Out, "Only in the %s runs (against 0 ms in the others): %s\n", S == 1 ? "base" : "candidate",
                   List.c_str());
  }

  const kvn_CToolCompareRow *Top = nullptr;
  // The rows are ranked by size, so the first flagged one with a positive difference is the
  // largest slowdown.
  for (const kvn_CToolCompareRow &R : Res.m_Rows)
    if (R.m_Flagged && R.m_Diff > 0) {
      Top = &R;
      break;
    }
  std::fprintf(Out, "\n");
  if (Top != nullptr) {
    std::fprintf(Out, "Verdict: SLOWER: %d difference%s beyond %.3f ms per frame, the largest %s%s%s %+.3f ms [%+.3f, %+.3f]\n",
                 Res.m_SlowerCnt, Res.m_SlowerCnt == 1 ? "" : "s", Res.m_Threshold, RowName(*Top, Threads).c_str(),
                 Top->m_Kind == 2 ? "" : " ", KindName(Top->m_Kind), Top->m_Diff, Top->m_Lo, Top->m_Hi);
    // Only a flagged slowdown gives 1. Faster results alone end in 0 below, so a script that tests
    // the exit code does not stop on an improvement.
    return 1;
  }
  if (Res.m_FasterCnt > 0)
    std::fprintf(Out, "Verdict: no slower difference beyond %.3f ms per frame; %d faster\n", Res.m_Threshold,
                 Res.m_FasterCnt);
  else
    std::fprintf(Out, "Verdict: no change beyond %.3f ms per frame\n", Res.m_Threshold);
  return 0;
}

}  // namespace kvn_ToolCompare
