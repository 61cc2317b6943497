// Constant string reference: one pointer to zero-terminated characters that
// someone else owns, compared by the characters. The evaluation holds and
// orders activity names with it without copying them.
//
// It owns nothing: it never copies or frees the characters, and it must not
// outlive them. Whoever makes a reference keeps the characters alive and
// unchanged for as long as the reference is used (in the profile library
// they are activity names and string literals).
#pragma once

#include "platform/korvane_sys.h"

class kvn_CUtilCoStr {
 public:
  /// A null reference, which compares as "".
  kvn_CUtilCoStr() : m_Chars(nullptr) {}
  /// Refers to Chars; null stays null.
  kvn_CUtilCoStr(const char *Chars) : m_Chars(Chars) {}
  kvn_CUtilCoStr(const kvn_CUtilCoStr &Other) = default;
  kvn_CUtilCoStr &operator=(const kvn_CUtilCoStr &Other) = default;
  kvn_CUtilCoStr &operator=(const char *Chars) {
    m_Chars = Chars;
    return *this;
  }

  /// Sign of the character order of this and Chars (kvn_SysStrcmp's result
  /// as it is); null counts as "". Always compares the characters, also
  /// for two equal pointers, so the order is kvn_SysStrcmp's alone.
  int Compare(const char *Chars) const {
    return kvn_SysStrcmp(m_Chars != nullptr ? m_Chars : "", Chars != nullptr ? Chars : "");
  }
  int Compare(kvn_CUtilCoStr Other) const { return Compare(Other.m_Chars); }
  bool operator<(kvn_CUtilCoStr Other) const { return Compare(Other) < 0; }
  bool operator>(kvn_CUtilCoStr Other) const { return Compare(Other) > 0; }
  bool operator!=(kvn_CUtilCoStr Other) const { return Compare(Other) != 0; }

  /// The characters, or "" for a null reference; never null.
  const char *GetChars() const { return m_Chars != nullptr ? m_Chars : ""; }

 private:
  const char *m_Chars;  ///< the referenced characters, or null
};
