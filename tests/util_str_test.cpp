// The utility library's strings and number formatters.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "platform/korvane_util.h"
#include "test_alloc.h"

namespace {

// With their terminators the two texts take 301 and 201 bytes, so a block sized for the first can
// hold the second.
const std::string kLong(300, 'x');  // beyond the inline storage
const std::string kMid(200, 'm');   // beyond it too, but fits kLong's block

// ---------------------------------------------------------------------------
// kvn_CUtilStr

TEST(UtilStr, HoldsShortAndLongTextAndCopiesDeeply) {
  EXPECT_STREQ(kvn_CUtilStr().GetChars(), "");
  EXPECT_STREQ(kvn_CUtilStr(nullptr).GetChars(), "");
  // The neighbouring lengths 103 and 104 need 104 and 105 bytes with the terminator, so a slip of
  // one in the room for it would show.
  for (const std::string &Text : {std::string("short"), std::string(103, 'a'), std::string(104, 'b'), kLong}) {
    kvn_CUtilStr S(Text.c_str());
    EXPECT_EQ(S.GetChars(), Text);
    EXPECT_EQ(S.GetLen(), Text.size());
    kvn_CUtilStr Copy(S);
    // Distinct addresses alone prove little, so S is changed next and the copy must keep its text.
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
  // Counting starts after S has its first block, so only the assignments below are measured.
  kvn_test::ScopedAllocHooks Allocs;
  S = kMid.c_str();
  S = "tiny";
  S = kLong.c_str();
  // The same address shows that even "tiny" did not give up the large block, which then takes the
  // 300 characters again.
  EXPECT_EQ(S.GetChars(), Block);
  EXPECT_EQ(Allocs.NewArrayCnt(), 0);
  S = (kLong + "y").c_str();  // longer than the block: one new block
  EXPECT_EQ(Allocs.NewArrayCnt(), 1);
  EXPECT_EQ(S.GetChars(), kLong + "y");
}

// Regression: assigning a string its own characters, or a tail of them,
// must not read storage it has already released or overwritten.
TEST(UtilStr, SelfAndAliasingAssignment) {
  // One text stays inline and the other, 304 characters, lies on the heap, so both kinds of
  // storage are assigned from themselves.
  for (const std::string &Text : {std::string("inline text"), kLong + "tail"}) {
    kvn_CUtilStr S(Text.c_str());
    const kvn_CUtilStr &Same = S;
    S = Same;
    EXPECT_EQ(S.GetChars(), Text);
    S = S.GetChars();
    EXPECT_EQ(S.GetChars(), Text);
    // Source and destination overlap here: "inline text" must become "ine text".
    S = S.GetChars() + 3;
    EXPECT_EQ(S.GetChars(), Text.substr(3));
  }
}

// Ten pieces of two characters and forty of three add up to 140.
TEST(UtilStr, AppendGrowsFromInlineToHeap) {
  kvn_CUtilStr S;
  std::string Expect;
  for (int I = 0; I < 50; ++I) {
    const std::string Piece = std::to_string(I) + ",";
    S.Append(Piece.c_str(), Piece.size());
    Expect += Piece;
  }
  // The given length decides, not the terminator, so nothing is added.
  S.Append("ignored", 0);
  EXPECT_EQ(S.GetChars(), Expect);
  EXPECT_EQ(S.GetLen(), Expect.size());
}

// ---------------------------------------------------------------------------
// Formatters

TEST(UtilStrUtil, FormatsIntegers) {
  // Width is a minimum that counts the sign: -42 in 6 gets three spaces. Zero or negative widths
  // pad nothing, and INT32_MIN matters because its magnitude does not fit an int.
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

// Decimals are held between 0 and 32: -1 acts as 0, and 1000 gives the largest negative float 1 +
// 39 + 1 + 32 = 73 characters.
TEST(UtilStrUtil, FormatsFloats) {
  const float Inf = std::numeric_limits<float>::infinity();
  // NaN loses its sign but infinity keeps it; both ignore the decimals yet are still padded.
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
  kvn_test::ScopedAllocHooks Allocs;
  // The results are dropped because only allocations count; the texts have 11 and 16 characters,
  // both wider than asked.
  kvn_CUtilStrUtil::StrOfIntps(-2000000000, 6, 0);
  kvn_CUtilStrUtil::StrOfFloat(-1e9f, 8, 0, 4);
  EXPECT_EQ(Allocs.NewArrayCnt(), 0);
}

}  // namespace
