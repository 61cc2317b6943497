// Tests of the constant string reference: it orders by characters only
// (null as ""), whatever buffers hold them, follows changes made behind it,
// and never gives a null pointer out.
#include <gtest/gtest.h>

#include <type_traits>

#include "util/base/util_costr.h"

static_assert(sizeof(kvn_CUtilCoStr) == sizeof(const char *), "one pointer wide");
static_assert(std::is_trivially_copyable_v<kvn_CUtilCoStr>, "copies copy the pointer only");

namespace {

int Sign(int V) { return (V > 0) - (V < 0); }

// Separate buffers, so equal characters never share an address.
char g_EmptyA[] = "";
char g_EmptyB[] = "";
char g_AbA[] = "ab";
char g_AbB[] = "ab";
char g_A[] = "a";
char g_B[] = "b";
char g_High[] = "\xc3\xa9";  // above 'z' in unsigned order

struct CompareCase {
  const char *m_Left;
  const char *m_Right;
  int m_Sign;
};

const CompareCase kCases[] = {
    {nullptr, nullptr, 0},   {nullptr, g_EmptyA, 0}, {g_EmptyA, nullptr, 0}, {g_EmptyA, g_EmptyB, 0},
    {nullptr, g_A, -1},      {g_A, nullptr, 1},      {g_EmptyA, g_A, -1},    {g_AbA, g_AbB, 0},
    {g_AbA, g_AbA, 0},       {g_A, g_AbA, -1},       {g_AbA, g_B, -1},       {g_B, g_A, 1},
    {g_B, g_High, -1},
};

TEST(UtilCoStr, ComparesByCharactersWithNullAsEmpty) {
  for (const CompareCase &C : kCases) {
    SCOPED_TRACE(::testing::Message() << '"' << (C.m_Left ? C.m_Left : "(null)") << "\" vs \""
                                      << (C.m_Right ? C.m_Right : "(null)") << '"');
    const kvn_CUtilCoStr L(C.m_Left), R(C.m_Right);
    EXPECT_EQ(Sign(L.Compare(C.m_Right)), C.m_Sign);
    EXPECT_EQ(Sign(L.Compare(R)), C.m_Sign);
    EXPECT_EQ(Sign(R.Compare(L)), -C.m_Sign);
    EXPECT_EQ(L < R, C.m_Sign < 0);
    EXPECT_EQ(L > R, C.m_Sign > 0);
    EXPECT_EQ(L != R, C.m_Sign != 0);
  }
}

TEST(UtilCoStr, FollowsCharactersChangedBehindIt) {
  char Buf[] = "abc";
  kvn_CUtilCoStr Ref;
  EXPECT_EQ(&(Ref = Buf), &Ref);
  EXPECT_EQ(Ref.Compare("abc"), 0);
  Buf[0] = 'x';
  EXPECT_GT(Ref.Compare("abc"), 0);
  EXPECT_TRUE(Ref != kvn_CUtilCoStr("abc"));
  Buf[0] = '\0';
  EXPECT_EQ(Ref.Compare(nullptr), 0);  // now the empty name

  kvn_CUtilCoStr Copy(Ref), Assigned;
  EXPECT_EQ(&(Assigned = Ref), &Assigned);
  EXPECT_EQ(Copy.GetChars(), Buf);  // copies share the characters
  EXPECT_EQ(Assigned.GetChars(), Buf);
}

TEST(UtilCoStr, GetCharsIsNeverNull) {
  kvn_CUtilCoStr Default, FromNull(nullptr), Assigned("x");
  Assigned = static_cast<const char *>(nullptr);
  for (const kvn_CUtilCoStr &S : {Default, FromNull, Assigned}) {
    ASSERT_NE(S.GetChars(), nullptr);
    EXPECT_STREQ(S.GetChars(), "");
  }
  EXPECT_EQ(kvn_CUtilCoStr(g_AbA).GetChars(), g_AbA);
}

}  // namespace
