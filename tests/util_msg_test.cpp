// Messages: values after the info string, placeholder formatting in one
// pass, deep copies, reuse without allocation, and the report-and-throw step.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/korvane_util.h"
#include "test_alloc.h"
#include "test_handlers.h"

namespace {

const std::string kLong(300, 'x');  // beyond a string's inline storage

// The info string takes index 0, so Values[0] lands at index 1 and is what [1] in Text refers to.
kvn_CUtilMsg MakeMsg(const char *Text, std::vector<const char *> Values) {
  kvn_CUtilMsg M;
  M.m_Code = "test/code";
  M.m_Text = Text;
  M.AddInfo("info");
  for (const char *V : Values) M.AddInfo(V);
  return M;
}

// A placeholder index may have several digits and leading zeros: [10] picks the tenth value and
// [01] the first. The index of twenty nines does not fit in 64 bits, so it must count as having no
// value rather than wrap round to an existing one.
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
  // kLong is a std::string, so this compares characters, not pointers.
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
  // The same through the overload taking characters: a bare pointer into value 0, which brings the
  // count to 1 + 40 + 1 = 42.
  M.AddInfo(M.GetInfo(0).GetChars());
  ASSERT_EQ(M.GetInfoCnt(), 42);
  for (int I = 0; I < M.GetInfoCnt(); ++I) EXPECT_EQ(M.GetInfo(I).GetChars(), kLong) << I;
}

TEST(UtilMsg, ResetEmptiesAndAReusedMessageStopsAllocating) {
  kvn_CUtilMsg M;
  auto Fill = [&] {
    M.m_Code = kLong.c_str();
    // The concatenated string dies at the end of this statement, so the message has to hold its
    // own copy of the characters.
    M.m_Text = (kLong + " [1]").c_str();
    for (int I = 0; I < 20; ++I) M.AddInfo(I % 2 != 0 ? kLong.c_str() : "short");
  };
  // This first fill may allocate and runs before the hooks are installed. The later fills put
  // texts of the same lengths into the same slots, so the storage kept by Reset is enough for
  // them.
  Fill();
  M.Reset();
  EXPECT_STREQ(M.m_Code.GetChars(), "");
  EXPECT_STREQ(M.m_Text.GetChars(), "");
  EXPECT_EQ(M.GetInfoCnt(), 0);
  kvn_test::ScopedAllocHooks Allocs;
  Fill();
  M.Reset();
  Fill();
  EXPECT_EQ(Allocs.NewArrayCnt(), 0);
  EXPECT_EQ(M.GetInfoCnt(), 20);
}

TEST(UtilMsg, ReportSizedMessagesNeedNoHeap) {
  kvn_test::ScopedAllocHooks Allocs;
  kvn_CUtilMsg M;
  M.m_Code = "app/player/player.profile_entry";
  M.m_Text = "[1] [2] [3] [4] [5] [6] [7] [8] [9] [10] [11] [12]";
  // Thirteen values: the first takes the info slot, the other twelve serve [1] to [12].
  for (int I = 0; I < 13; ++I) M.AddInfo(kvn_CUtilStrUtil::StrOfFloat(66.66667f, 8, 0, 4));
  kvn_CUtilMsg Copy(M);
  EXPECT_EQ(Allocs.NewArrayCnt(), 0);
  // Twelve values of 8 characters (66.66667) and the 11 spaces between them give 107.
  EXPECT_EQ(Copy.FormatText().GetLen(), 12 * 8 + 11u);
}

// Copies from inline and from heap value storage, into fresh, smaller and
// larger messages.
TEST(UtilMsg, CopyAndAssignmentAreDeep) {
  for (int ValueCnt : {2, 40}) {
    std::vector<const char *> Values(ValueCnt, "v");
    // The long text sits at index 1, so expanding [1] later reads a string that is too long for
    // inline storage.
    Values[0] = kLong.c_str();
    kvn_CUtilMsg Orig = MakeMsg("[1]", Values);
    kvn_CUtilMsg Copy(Orig);
    kvn_CUtilMsg Small = MakeMsg("small", {});
    kvn_CUtilMsg Big = MakeMsg("big", std::vector<const char *>(50, "x"));
    // Small grows from one value, while Big shrinks from 51, so the count check below also catches
    // leftover values.
    Small = Orig;
    Big = Orig;
    const kvn_CUtilMsg &SameBig = Big;
    // Self-assignment through a reference: releasing the old values before copying would destroy
    // the source.
    Big = SameBig;
    // Emptying and refilling the source would show up in any copy that still shared its storage.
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

kvn_CUtilMemPoolArrayOutOfRange MakeRangeError() {
  kvn_CUtilMemPoolArrayOutOfRange E;
  E.m_Code = "util/mempool/util_mempool_array.idx_out_of_range";
  E.AddInfo("info");
  return E;
}

TEST(UtilMsgThrow, ReportsAtLevelThreeThenThrowsItsOwnType) {
  kvn_test::HandlerRef<> H;
  const kvn_CUtilMemPoolArrayOutOfRange E = MakeRangeError();
  try {
    // If the exception were thrown as the base type, the handler below would not match and the
    // exception would fail the test.
    kvn_UtilMsgThrow(H.Get(), E);
  } catch (const kvn_CUtilMemPoolArrayOutOfRange &Caught) {
    EXPECT_STREQ(Caught.m_Code.GetChars(), E.m_Code.GetChars());
    EXPECT_EQ(Caught.GetInfoCnt(), 1);
  }
  const auto Msgs = H->Take();
  ASSERT_EQ(Msgs.size(), 1u);
  EXPECT_EQ(Msgs[0].Level, 3);
  EXPECT_EQ(Msgs[0].Code, E.m_Code.GetChars());
  // Catching by the base type works too, and this line also fails if nothing is thrown, which the
  // try block above would let pass.
  EXPECT_THROW(kvn_UtilMsgThrow(H.Get(), E), kvn_CUtilMsg);
  // Take emptied the handler's list, so only the second report is counted.
  EXPECT_EQ(H->Count(), 1u);
}

TEST(UtilMsgThrow, WithoutHandlerOnlyThrows) {
  EXPECT_THROW(kvn_UtilMsgThrow(nullptr, MakeRangeError()), kvn_CUtilMemPoolArrayOutOfRange);
  EXPECT_THROW(kvn_UtilMsgThrow(nullptr, MakeRangeError()), kvn_CUtilMsg);
}

}  // namespace
