// The utility library's strings, number formatters, messages, counted
// references and the report-and-throw step.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "platform/korvane_util.h"

namespace {

// Counts the array allocations that go through the system layer while it
// lives, so a test can show that a path stops allocating.
class CountArrayAllocs {
 public:
  CountArrayAllocs() {
    s_Cnt = 0;
    m_Prev = kvn_SysLoadRelaxed(kvn_SysNewArrayInfoFunc);
    kvn_SysStoreRelaxed(kvn_SysNewArrayInfoFunc, &Counting);
  }
  ~CountArrayAllocs() { kvn_SysStoreRelaxed(kvn_SysNewArrayInfoFunc, m_Prev); }
  int Cnt() const { return s_Cnt; }

 private:
  static void *Counting(unsigned int Size, const char *File, int Line) {
    ++s_Cnt;
    return kvn_SysNewArrayInfoStd(Size, File, Line);
  }
  static inline int s_Cnt = 0;
  void *(*m_Prev)(unsigned int, const char *, int);
};

const std::string kLong(300, 'x');  // beyond the inline storage
const std::string kMid(200, 'm');   // beyond it too, but fits kLong's block

// ---------------------------------------------------------------------------
// kvn_CUtilStr

TEST(UtilStr, HoldsShortAndLongTextAndCopiesDeeply) {
  EXPECT_STREQ(kvn_CUtilStr().GetChars(), "");
  EXPECT_STREQ(kvn_CUtilStr(nullptr).GetChars(), "");
  for (const std::string &Text : {std::string("short"), std::string(103, 'a'), std::string(104, 'b'), kLong}) {
    kvn_CUtilStr S(Text.c_str());
    EXPECT_EQ(S.GetChars(), Text);
    EXPECT_EQ(S.GetLen(), Text.size());
    kvn_CUtilStr Copy(S);
    EXPECT_NE(Copy.GetChars(), S.GetChars());
    S = "changed";
    EXPECT_EQ(Copy.GetChars(), Text);
    kvn_CUtilStr Assigned;
    Assigned = Copy;
    EXPECT_EQ(Assigned.GetChars(), Text);
    Assigned = static_cast<const char *>(nullptr);
    EXPECT_STREQ(Assigned.GetChars(), "");
  }
}

TEST(UtilStr, AssignmentReusesStorageThatFits) {
  kvn_CUtilStr S(kLong.c_str());
  const char *Block = S.GetChars();
  CountArrayAllocs Allocs;
  S = kMid.c_str();
  S = "tiny";
  S = kLong.c_str();
  EXPECT_EQ(S.GetChars(), Block);
  EXPECT_EQ(Allocs.Cnt(), 0);
  S = (kLong + "y").c_str();  // longer than the block: one new block
  EXPECT_EQ(Allocs.Cnt(), 1);
  EXPECT_EQ(S.GetChars(), kLong + "y");
}

// Regression: assigning a string its own characters, or a tail of them,
// must not read storage it has already released or overwritten.
TEST(UtilStr, SelfAndAliasingAssignment) {
  for (const std::string &Text : {std::string("inline text"), kLong + "tail"}) {
    kvn_CUtilStr S(Text.c_str());
    const kvn_CUtilStr &Same = S;
    S = Same;
    EXPECT_EQ(S.GetChars(), Text);
    S = S.GetChars();
    EXPECT_EQ(S.GetChars(), Text);
    S = S.GetChars() + 3;
    EXPECT_EQ(S.GetChars(), Text.substr(3));
  }
}

TEST(UtilStr, AppendGrowsFromInlineToHeap) {
  kvn_CUtilStr S;
  std::string Expect;
  for (int I = 0; I < 50; ++I) {
    const std::string Piece = std::to_string(I) + ",";
    S.Append(Piece.c_str(), Piece.size());
    Expect += Piece;
  }
  S.Append("ignored", 0);
  EXPECT_EQ(S.GetChars(), Expect);
  EXPECT_EQ(S.GetLen(), Expect.size());
}

// ---------------------------------------------------------------------------
// Formatters

TEST(UtilStrUtil, FormatsIntegers) {
  struct Case {
    int V, Width;
    const char *Expect;
  } const Cases[] = {
      {0, 0, "0"},          {42, 0, "42"},         {-7, 0, "-7"},
      {42, 5, "   42"},     {-42, 6, "   -42"},    {123456, 5, "123456"},
      {7, -3, "7"},         {INT32_MIN, 0, "-2147483648"},
  };
  for (const Case &C : Cases)
    EXPECT_STREQ(kvn_CUtilStrUtil::StrOfIntps(C.V, C.Width, 0).GetChars(), C.Expect)
        << C.V << " in " << C.Width;
}

TEST(UtilStrUtil, FormatsFloats) {
  const float Inf = std::numeric_limits<float>::infinity();
  struct Case {
    float V;
    int Width, Decimals;
    const char *Expect;
  } const Cases[] = {
      {4.5f, 0, 4, "4.5000"},
      {66.66667f, 8, 4, " 66.6667"},
      {0.0f, 8, 4, "  0.0000"},
      {100.0f, 8, 4, "100.0000"},
      {1234.5f, 8, 4, "1234.5000"},  // wider than asked: not cut
      {-1.25f, 0, 2, "-1.25"},
      {2.5f, 0, 0, "2"},  // round half to even, as printf does
      {0.125f, 0, -1, "0"},
      {std::nanf(""), 0, 4, "nan"},
      {-std::nanf(""), 5, 4, "  nan"},
      {Inf, 0, 4, "inf"},
      {-Inf, 8, 4, "    -inf"},
  };
  for (const Case &C : Cases)
    EXPECT_STREQ(kvn_CUtilStrUtil::StrOfFloat(C.V, C.Width, 0, C.Decimals).GetChars(), C.Expect)
        << C.V << " in " << C.Width << " with " << C.Decimals;
  // The largest float with the most decimals fits the formatter's buffer.
  EXPECT_EQ(kvn_CUtilStrUtil::StrOfFloat(-std::numeric_limits<float>::max(), 0, 0, 1000).GetLen(),
            1u + 39 + 1 + 32);
}

TEST(UtilStrUtil, ReportSizedResultsNeedNoHeap) {
  CountArrayAllocs Allocs;
  kvn_CUtilStrUtil::StrOfIntps(-2000000000, 6, 0);
  kvn_CUtilStrUtil::StrOfFloat(-1e9f, 8, 0, 4);
  EXPECT_EQ(Allocs.Cnt(), 0);
}

// ---------------------------------------------------------------------------
// kvn_CUtilMsg

kvn_CUtilMsg MakeMsg(const char *Text, std::vector<const char *> Values) {
  kvn_CUtilMsg M;
  M.m_Code = "test/code";
  M.m_Text = Text;
  M.AddInfo("info");
  for (const char *V : Values) M.AddInfo(V);
  return M;
}

TEST(UtilMsg, FormatTextReplacesEachPlaceholderOnce) {
  struct Case {
    const char *Text;
    std::vector<const char *> Values;
    const char *Expect;
  } const Cases[] = {
      {"plain", {}, "plain"},
      {"", {"a"}, ""},
      {"[1] and [2]", {"one", "two"}, "one and two"},
      {"[2][1][2]", {"a", "b"}, "bab"},
      {"x[1]", {"[2]", "no"}, "x[2]"},             // a value is not expanded again
      {"[1]", {"[1][1]"}, "[1][1]"},
      {"[3] [1]", {"a", "b"}, "[3] a"},             // no such value: literal
      {"[0]", {"a"}, "[0]"},                        // 0 is the info string, no placeholder
      {"[] [x] [1 [1", {"a"}, "[] [x] [1 [1"},      // malformed: literal
      {"[[1]]", {"a"}, "[a]"},
      {"[10]|[1]", {"1", "2", "3", "4", "5", "6", "7", "8", "9", "ten"}, "ten|1"},
      {"[99999999999999999999]", {"a"}, "[99999999999999999999]"},
      {"[01]", {"a"}, "a"},
  };
  for (const Case &C : Cases)
    EXPECT_STREQ(MakeMsg(C.Text, C.Values).FormatText().GetChars(), C.Expect) << C.Text;
}

TEST(UtilMsg, ValuesStartWithTheInfoString) {
  kvn_CUtilMsg M = MakeMsg("t", {"v1", kLong.c_str()});
  ASSERT_EQ(M.GetInfoCnt(), 3);
  EXPECT_STREQ(M.GetInfo(0).GetChars(), "info");
  EXPECT_STREQ(M.GetInfo(1).GetChars(), "v1");
  EXPECT_EQ(M.GetInfo(2).GetChars(), kLong);
  M.AddInfo(kvn_CUtilStr("from str"));
  EXPECT_STREQ(M.GetInfo(3).GetChars(), "from str");
}

// Regression: adding one of the message's own values while the value array
// grows must copy it before the old array is released.
TEST(UtilMsg, AddingItsOwnValueWhileGrowing) {
  kvn_CUtilMsg M;
  M.AddInfo(kLong.c_str());
  for (int I = 0; I < 40; ++I) M.AddInfo(M.GetInfo(I));
  M.AddInfo(M.GetInfo(0).GetChars());
  ASSERT_EQ(M.GetInfoCnt(), 42);
  for (int I = 0; I < M.GetInfoCnt(); ++I) EXPECT_EQ(M.GetInfo(I).GetChars(), kLong) << I;
}

TEST(UtilMsg, ResetEmptiesAndAReusedMessageStopsAllocating) {
  kvn_CUtilMsg M;
  auto Fill = [&] {
    M.m_Code = kLong.c_str();
    M.m_Text = (kLong + " [1]").c_str();
    for (int I = 0; I < 20; ++I) M.AddInfo(I % 2 != 0 ? kLong.c_str() : "short");
  };
  Fill();
  M.Reset();
  EXPECT_STREQ(M.m_Code.GetChars(), "");
  EXPECT_STREQ(M.m_Text.GetChars(), "");
  EXPECT_EQ(M.GetInfoCnt(), 0);
  CountArrayAllocs Allocs;
  Fill();
  M.Reset();
  Fill();
  EXPECT_EQ(Allocs.Cnt(), 0);
  EXPECT_EQ(M.GetInfoCnt(), 20);
}

TEST(UtilMsg, ReportSizedMessagesNeedNoHeap) {
  CountArrayAllocs Allocs;
  kvn_CUtilMsg M;
  M.m_Code = "app/player/player.profile_entry";
  M.m_Text = "[1] [2] [3] [4] [5] [6] [7] [8] [9] [10] [11] [12]";
  for (int I = 0; I < 13; ++I) M.AddInfo(kvn_CUtilStrUtil::StrOfFloat(66.66667f, 8, 0, 4));
  kvn_CUtilMsg Copy(M);
  EXPECT_EQ(Allocs.Cnt(), 0);
  EXPECT_EQ(Copy.FormatText().GetLen(), 12 * 8 + 11u);
}

// Copies from inline and from heap value storage, into fresh, smaller and
// larger messages.
TEST(UtilMsg, CopyAndAssignmentAreDeep) {
  for (int ValueCnt : {2, 40}) {
    std::vector<const char *> Values(ValueCnt, "v");
    Values[0] = kLong.c_str();
    kvn_CUtilMsg Orig = MakeMsg("[1]", Values);
    kvn_CUtilMsg Copy(Orig);
    kvn_CUtilMsg Small = MakeMsg("small", {});
    kvn_CUtilMsg Big = MakeMsg("big", std::vector<const char *>(50, "x"));
    Small = Orig;
    Big = Orig;
    const kvn_CUtilMsg &SameBig = Big;
    Big = SameBig;
    Orig.Reset();
    Orig.AddInfo("other");
    for (const kvn_CUtilMsg *M : {&Copy, &Small, &Big}) {
      EXPECT_STREQ(M->m_Code.GetChars(), "test/code");
      ASSERT_EQ(M->GetInfoCnt(), ValueCnt + 1);
      EXPECT_EQ(M->FormatText().GetChars(), kLong);
      EXPECT_STREQ(M->GetInfo(ValueCnt).GetChars(), "v");
    }
  }
  kvn_CUtilMsg Empty;
  kvn_CUtilMsg EmptyCopy(Empty);
  EXPECT_EQ(EmptyCopy.GetInfoCnt(), 0);
}

// ---------------------------------------------------------------------------
// Counted references

struct Counted : kvn_CUtilPtrBase {
  explicit Counted(int *Deleted) : m_Deleted(Deleted) {}
  ~Counted() override { ++*m_Deleted; }
  int *m_Deleted;
};

TEST(UtilPtrBase, CountsFromZeroAndDeletesAtZero) {
  int Deleted = 0;
  Counted *P = new Counted(&Deleted);
  EXPECT_EQ(P->GetRefCnt(), 0);
  kvn_CUtilPtrBase::RefAddReleaseOf(P, nullptr);
  kvn_CUtilPtrBase::RefAddReleaseOf(P, nullptr);
  EXPECT_EQ(P->GetRefCnt(), 2);
  kvn_CUtilPtrBase::RefAddReleaseOf(P, P);  // same object: stays alive
  EXPECT_EQ(P->GetRefCnt(), 2);
  kvn_CUtilPtrBase::RefAddReleaseOf(nullptr, nullptr);
  kvn_CUtilPtrBase::RefReleaseOf(nullptr);
  kvn_CUtilPtrBase::RefReleaseOf(P);
  EXPECT_EQ(Deleted, 0);

  int Deleted2 = 0;
  Counted *Q = new Counted(&Deleted2);
  kvn_CUtilPtrBase::RefAddReleaseOf(Q, P);  // moves a reference from P to Q
  EXPECT_EQ(Deleted, 1);
  EXPECT_EQ(Q->GetRefCnt(), 1);
  kvn_CUtilPtrBase::RefAddReleaseOf(nullptr, Q);
  EXPECT_EQ(Deleted2, 1);
}

TEST(UtilPtrBase, CountingFromSeveralThreadsDeletesOnce) {
  int Deleted = 0;
  Counted *P = new Counted(&Deleted);
  kvn_CUtilPtrBase::RefAddReleaseOf(P, nullptr);
  std::vector<std::thread> Threads;
  for (int T = 0; T < 4; ++T)
    Threads.emplace_back([P] {
      for (int I = 0; I < 10000; ++I) {
        kvn_CUtilPtrBase::RefAddReleaseOf(P, nullptr);
        kvn_CUtilPtrBase::RefReleaseOf(P);
      }
    });
  for (std::thread &T : Threads) T.join();
  EXPECT_EQ(P->GetRefCnt(), 1);
  kvn_CUtilPtrBase::RefReleaseOf(P);
  EXPECT_EQ(Deleted, 1);
}

// ---------------------------------------------------------------------------
// Report and throw

struct RecordingHandler : kvn_CUtilMsgHandler {
  void Report(int Level, const kvn_CUtilMsg &Msg) override {
    m_Levels.push_back(Level);
    m_Codes.push_back(Msg.m_Code.GetChars());
  }
  std::vector<int> m_Levels;
  std::vector<std::string> m_Codes;
};

kvn_CUtilMemPoolArrayOutOfRange MakeRangeError() {
  kvn_CUtilMemPoolArrayOutOfRange E;
  E.m_Code = "util/mempool/util_mempool_array.idx_out_of_range";
  E.AddInfo("info");
  return E;
}

TEST(UtilMsgThrow, ReportsAtLevelThreeThenThrowsItsOwnType) {
  RecordingHandler *H = new RecordingHandler;
  kvn_CUtilPtrBase::RefAddReleaseOf(H, nullptr);
  const kvn_CUtilMemPoolArrayOutOfRange E = MakeRangeError();
  try {
    kvn_UtilMsgThrow(H, E);
  } catch (const kvn_CUtilMemPoolArrayOutOfRange &Caught) {
    EXPECT_STREQ(Caught.m_Code.GetChars(), E.m_Code.GetChars());
    EXPECT_EQ(Caught.GetInfoCnt(), 1);
  }
  EXPECT_EQ(H->m_Levels, std::vector<int>{3});
  EXPECT_EQ(H->m_Codes, std::vector<std::string>{E.m_Code.GetChars()});
  EXPECT_THROW(kvn_UtilMsgThrow(H, E), kvn_CUtilMsg);
  EXPECT_EQ(H->m_Levels.size(), 2u);
  kvn_CUtilPtrBase::RefReleaseOf(H);
}

TEST(UtilMsgThrow, WithoutHandlerOnlyThrows) {
  EXPECT_THROW(kvn_UtilMsgThrow(nullptr, MakeRangeError()), kvn_CUtilMemPoolArrayOutOfRange);
  EXPECT_THROW(kvn_UtilMsgThrow(nullptr, MakeRangeError()), kvn_CUtilMsg);
}

TEST(UtilOwnArray, AllocZeroGivesDistinctNonNullArrays) {
  kvn_CUtilOwnArray<char> A, B;
  EXPECT_EQ(A.Get(), nullptr);
  A.Alloc(0);
  B.Alloc(0);
  EXPECT_NE(A.Get(), nullptr);
  EXPECT_NE(A.Get(), B.Get());
  A.Alloc(16);
  static_cast<char *>(A)[15] = 'z';
  EXPECT_EQ(A.Get()[15], 'z');
}

}  // namespace
