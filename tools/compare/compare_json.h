// A small strict JSON reader for korvane_profile_compare, which reads run
// statistics files that anyone may hand it: RFC 8259 and nothing more (no
// comments, no trailing commas, no leading zeros, no NaN or infinities,
// strings of well-formed UTF-8 with every escape checked), with bounds on
// nesting, length and element count, so that hostile input gives an error
// with its line and column and never a crash, a hang or unbounded memory.
// Objects with a repeated member name are refused: a reader could not tell
// which one the writer meant.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kvn_ToolCompare {

struct kvn_CToolCompareJsonMember;

/// One JSON value. Arrays and objects own their elements; an object keeps
/// its members in file order.
struct kvn_CToolCompareJson {
  enum Type { kNull, kBool, kNumber, kString, kArray, kObject };
  Type m_Type = kNull;
  bool m_Bool = false;
  double m_Number = 0;  ///< finite
  std::string m_String;
  std::vector<kvn_CToolCompareJson> m_Items;                               ///< an array's elements
  std::vector<kvn_CToolCompareJsonMember> m_Members;  ///< an object's members

  /// The member Name of an object, or null (also when this is no object).
  /// O(members).
  const kvn_CToolCompareJson *Find(std::string_view Name) const;
};

/// One member of an object.
struct kvn_CToolCompareJsonMember {
  std::string m_Name;
  kvn_CToolCompareJson m_Value;
};

/// Limits of the reader; the defaults are far beyond any run file.
struct kvn_CToolCompareJsonLimits {
  size_t m_MaxDepth = 64;          ///< arrays and objects inside each other
  size_t m_MaxString = 1 << 20;    ///< bytes of one string once decoded
  size_t m_MaxNumber = 1100;       ///< characters of one number (fixed notation of tiny values is long)
  size_t m_MaxValues = 1 << 20;    ///< values in the whole text (each takes about 100 bytes)
};

/// Parses all of Text as one JSON value into Out. On failure returns false
/// and sets Error to "line L, column C: what" (columns count bytes from 1).
/// O(length of Text); its recursion is bounded by m_MaxDepth.
bool kvn_ToolCompareParseJson(std::string_view Text, kvn_CToolCompareJson &Out, std::string &Error,
                              const kvn_CToolCompareJsonLimits &Limits = {});

}  // namespace kvn_ToolCompare
