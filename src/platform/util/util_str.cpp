// The utility library's owning string and its number formatters. Reports
// build many short strings, so short text stays inside the object and the
// formatters work in a stack buffer; only long text reaches the system
// layer's array hooks.
#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "platform/korvane_util.h"

kvn_CUtilStr::kvn_CUtilStr() : m_Chars(m_Inline), m_Len(0), m_Cap(kInlineCap) { m_Inline[0] = 0; }

kvn_CUtilStr::kvn_CUtilStr(const char *Chars) : kvn_CUtilStr() {
  if (Chars != nullptr) Assign(Chars, std::strlen(Chars));
}

kvn_CUtilStr::kvn_CUtilStr(const kvn_CUtilStr &Other) : kvn_CUtilStr() {
  Assign(Other.m_Chars, Other.m_Len);
}

kvn_CUtilStr::~kvn_CUtilStr() {
  if (m_Chars != m_Inline) kvn_UtilDeleteArray(m_Chars);
}

kvn_CUtilStr &kvn_CUtilStr::operator=(const char *Chars) {
  if (Chars == nullptr) Chars = "";
  Assign(Chars, std::strlen(Chars));
  return *this;
}

kvn_CUtilStr &kvn_CUtilStr::operator=(const kvn_CUtilStr &Other) {
  if (this != &Other) Assign(Other.m_Chars, Other.m_Len);
  return *this;
}

void kvn_CUtilStr::Append(const char *Chars, size_t Len) {
  if (Len == 0) return;
  if (Len >= m_Cap - m_Len) Reserve(std::max(m_Len + Len + 1, 2 * m_Cap));
  std::memcpy(m_Chars + m_Len, Chars, Len);
  m_Len += Len;
  m_Chars[m_Len] = 0;
}

// Chars may point into this string's own characters (s = s.GetChars() + 1):
// a copy within the present storage moves with memmove, and a larger block
// is filled before the old one is released.
void kvn_CUtilStr::Assign(const char *Chars, size_t Len) {
  if (Len < m_Cap) {
    std::memmove(m_Chars, Chars, Len);
  } else {
    char *Block = KVN_UTIL_NEW_ARRAY(char, Len + 1);
    std::memcpy(Block, Chars, Len);
    if (m_Chars != m_Inline) kvn_UtilDeleteArray(m_Chars);
    m_Chars = Block;
    m_Cap = Len + 1;
  }
  m_Len = Len;
  m_Chars[m_Len] = 0;
}

// Grows the storage to Cap bytes, keeping the characters; throws
// std::bad_alloc and leaves the string unchanged when that fails.
void kvn_CUtilStr::Reserve(size_t Cap) {
  if (Cap <= m_Cap) return;
  char *Block = KVN_UTIL_NEW_ARRAY(char, Cap);
  std::memcpy(Block, m_Chars, m_Len + 1);
  if (m_Chars != m_Inline) kvn_UtilDeleteArray(m_Chars);
  m_Chars = Block;
  m_Cap = Cap;
}

// ---------------------------------------------------------------------------
// Number formatting

namespace {

// Widths and decimals beyond these are taken as these: no report needs
// more, and an absurd value must not ask for gigabytes of padding.
constexpr int kMaxWidth = 1024;
constexpr int kMaxDecimals = 32;

// Text right-aligned in Width characters, padded with spaces in front.
kvn_CUtilStr RightAligned(const char *Text, size_t Len, int Width) {
  static const char kSpaces[] = "                                ";
  constexpr size_t kSpaceCnt = sizeof(kSpaces) - 1;
  size_t Pad = Width > 0 ? static_cast<size_t>(std::min(Width, kMaxWidth)) : 0;
  Pad = Pad > Len ? Pad - Len : 0;
  kvn_CUtilStr Str;
  while (Pad > 0) {
    const size_t Step = std::min(Pad, kSpaceCnt);
    Str.Append(kSpaces, Step);
    Pad -= Step;
  }
  Str.Append(Text, Len);
  return Str;
}

}  // namespace

kvn_CUtilStr kvn_CUtilStrUtil::StrOfIntps(int V, int Width, int /*Flags*/) {
  char Buf[16];
  const int Len = std::snprintf(Buf, sizeof(Buf), "%d", V);
  return RightAligned(Buf, static_cast<size_t>(Len), Width);
}

kvn_CUtilStr kvn_CUtilStrUtil::StrOfFloat(float V, int Width, int /*Flags*/, int Decimals) {
  if (std::isnan(V)) return RightAligned("nan", 3, Width);
  if (std::isinf(V)) return V > 0 ? RightAligned("inf", 3, Width) : RightAligned("-inf", 4, Width);
  // The largest float has 39 integer digits; with sign, point and
  // kMaxDecimals digits the text stays well inside the buffer.
  char Buf[96];
  const int Digits = std::clamp(Decimals, 0, kMaxDecimals);
  const int Len = std::snprintf(Buf, sizeof(Buf), "%.*f", Digits, static_cast<double>(V));
  assert(Len > 0 && static_cast<size_t>(Len) < sizeof(Buf) && "StrOfFloat: buffer too small");
  return RightAligned(Buf, static_cast<size_t>(Len), Width);
}
