// The strict JSON reader (compare_json.h): a recursive descent over the
// text, each step checking the bounds before it takes anything.
#include "compare_json.h"

#include <charconv>
#include <cmath>
#include <set>
#include <system_error>
#include <utility>

#include "lib/profile/lib_profile_utf8.h"

namespace kvn_ToolCompare {

// Returns a pointer into m_Members, so it holds only while this value lives and its members are
// not changed. A value of another type answers like a missing member, which lets a caller look up
// first and check the type afterwards.
const kvn_CToolCompareJson *kvn_CToolCompareJson::Find(std::string_view Name) const {
  if (m_Type != kObject) return nullptr;
  for (const kvn_CToolCompareJsonMember &M : m_Members)
    if (M.m_Name == Name) return &M.m_Value;
  return nullptr;
}

namespace {

// One Parser reads one text once. Each reading method starts at m_Pos on the first character of
// its item and leaves m_Pos just past it; a false return means m_Error is set and is passed
// straight up. The text and the limits are only referred to, so both must outlive the parser.
class Parser {
 public:
  Parser(std::string_view Text, const kvn_CToolCompareJsonLimits &Limits) : m_Text(Text), m_Limits(Limits) {}

  bool Run(kvn_CToolCompareJson &Out, std::string &Error) {
    SkipSpace();
    if (!Value(Out, 0)) {
      Error = m_Error;
      return false;
    }
    SkipSpace();
    // "1 2" reads the 1, skips the space and fails here at column 3.
    if (m_Pos != m_Text.size()) {
      Fail("text after the value");
      Error = m_Error;
      return false;
    }
    return true;
  }

 private:
  bool Fail(const char *What) {
    // The first failure is the one reported; a later call changes neither the message nor its
    // place.
    if (!m_Error.empty()) return false;
    // Line and column of the failing byte, counted once, on failure only.
    size_t Line = 1, Col = 1;
    for (size_t I = 0; I < m_Pos && I < m_Text.size(); ++I) {
      if (m_Text[I] == '\n') {
        ++Line;
        Col = 1;
      } else {
        ++Col;
      }
    }
    m_Error = "line " + std::to_string(Line) + ", column " + std::to_string(Col) + ": " + What;
    return false;
  }
  bool AtEnd() const { return m_Pos >= m_Text.size(); }
  // The '\0' given at the end matches no character the grammar asks for, so callers can test
  // Peek() without a bounds check of their own. A real NUL byte looks the same; where that
  // matters, AtEnd() tells them apart.
  char Peek() const { return AtEnd() ? '\0' : m_Text[m_Pos]; }
  void SkipSpace() {
    while (!AtEnd() && (Peek() == ' ' || Peek() == '\t' || Peek() == '\n' || Peek() == '\r')) ++m_Pos;
  }
  // Takes just the word: in "true1" the 1 is left over, and the caller refuses it as it is neither
  // a separator nor a closing bracket.
  bool Literal(std::string_view Word) {
    if (m_Text.substr(m_Pos, Word.size()) != Word) return Fail("not a JSON value");
    m_Pos += Word.size();
    return true;
  }

  bool Value(kvn_CToolCompareJson &Out, size_t Depth) {
    // Containers count as well as their elements, so "[1,2]" is three values. Counting before the
    // value is read stops the tree from growing past the limit.
    if (++m_ValueCnt > m_Limits.m_MaxValues) return Fail("too many values");
    switch (Peek()) {
      // Depth counts open containers, the outermost being 1. This is what bounds the recursion
      // between Value, Object and Array: with a limit of 64 the 65th nested bracket fails.
      case '{': return Object(Out, Depth + 1);
      case '[': return Array(Out, Depth + 1);
      case '"': Out.m_Type = kvn_CToolCompareJson::kString; return String(Out.m_String);
      case 't': Out.m_Type = kvn_CToolCompareJson::kBool; Out.m_Bool = true; return Literal("true");
      // m_Bool is left at its default, which relies on Out being freshly made, as the reset before
      // Run and the new elements of Object and Array ensure.
      case 'f': Out.m_Type = kvn_CToolCompareJson::kBool; return Literal("false");
      case 'n': Out.m_Type = kvn_CToolCompareJson::kNull; return Literal("null");
      default:
        if (Peek() == '-' || (Peek() >= '0' && Peek() <= '9')) return Number(Out);
        return Fail(AtEnd() ? "the text ends where a value should be" : "not a JSON value");
    }
  }

  bool Object(kvn_CToolCompareJson &Out, size_t Depth) {
    if (Depth > m_Limits.m_MaxDepth) return Fail("nested too deeply");
    Out.m_Type = kvn_CToolCompareJson::kObject;
    ++m_Pos;
    SkipSpace();
    if (Peek() == '}') {
      ++m_Pos;
      return true;
    }
    // The names so far, so that a repeat is found in O(log n), not by a
    // scan that a hostile object of a million members would make quadratic.
    std::set<std::string> Names;
    for (;;) {
      // Also reached after a comma, which is how a trailing comma is refused: {"a":1,} fails at
      // column 8, on the brace.
      if (Peek() != '"') return Fail("expected a member name in quotes");
      std::string Name;
      if (!String(Name)) return false;
      if (!Names.insert(Name).second) return Fail("a member name repeated in one object");
      SkipSpace();
      if (Peek() != ':') return Fail("expected ':' after a member name");
      ++m_Pos;
      SkipSpace();
      // The member is stored first and its value read in place, which saves a copy. The reference
      // stays good during the recursion because nested values grow their own vectors, not this
      // one.
      Out.m_Members.push_back({std::move(Name), kvn_CToolCompareJson()});
      if (!Value(Out.m_Members.back().m_Value, Depth)) return false;
      SkipSpace();
      if (Peek() == ',') {
        ++m_Pos;
        SkipSpace();
        continue;
      }
      if (Peek() == '}') {
        ++m_Pos;
        return true;
      }
      return Fail("expected ',' or '}' in an object");
    }
  }

  bool Array(kvn_CToolCompareJson &Out, size_t Depth) {
    if (Depth > m_Limits.m_MaxDepth) return Fail("nested too deeply");
    Out.m_Type = kvn_CToolCompareJson::kArray;
    ++m_Pos;
    SkipSpace();
    if (Peek() == ']') {
      ++m_Pos;
      return true;
    }
    for (;;) {
      Out.m_Items.emplace_back();
      if (!Value(Out.m_Items.back(), Depth)) return false;
      SkipSpace();
      if (Peek() == ',') {
        ++m_Pos;
        SkipSpace();
        continue;
      }
      if (Peek() == ']') {
        ++m_Pos;
        return true;
      }
      return Fail("expected ',' or ']' in an array");
    }
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?, finite once read.
  bool Number(kvn_CToolCompareJson &Out) {
    const size_t Begin = m_Pos;
    auto Digits = [&] {
      const size_t From = m_Pos;
      while (Peek() >= '0' && Peek() <= '9') ++m_Pos;
      return m_Pos > From;
    };
    if (Peek() == '-') ++m_Pos;
    if (Peek() == '0') {
      ++m_Pos;
      if (Peek() >= '0' && Peek() <= '9') return Fail("a number with a leading zero");
    } else if (!Digits()) {
      return Fail("a '-' without digits");
    }
    if (Peek() == '.') {
      ++m_Pos;
      if (!Digits()) return Fail("a decimal point without digits after it");
    }
    if (Peek() == 'e' || Peek() == 'E') {
      ++m_Pos;
      if (Peek() == '+' || Peek() == '-') ++m_Pos;
      if (!Digits()) return Fail("an exponent without digits");
    }
    // The position goes back to the start of the number so that the error points there and not
    // behind its last digit.
    if (m_Pos - Begin > m_Limits.m_MaxNumber) {
      m_Pos = Begin;
      return Fail("a number too long");
    }
    double V = 0;
    const char *First = m_Text.data() + Begin, *Last = m_Text.data() + m_Pos;
    // from_chars alone would also take "inf", "nan" and leading zeros, so the scan above settles
    // the form and this only converts it.
    const auto R = std::from_chars(First, Last, V);
    // Out of range at either end. Below the smallest double it is a 0:
    // a negative exponent, or without an exponent an integer part of 0.
    if (R.ec == std::errc::result_out_of_range) {
      // 1e-400 has a '-' after the 'e' and becomes 0, while 1e400 is refused. Reading the
      // character after the 'e' stays in bounds because the scan demanded a digit there.
      const std::string_view Digits(First, size_t(Last - First));
      const size_t Exp = Digits.find_first_of("eE");
      const bool Tiny = Exp != std::string_view::npos ? Digits[Exp + 1] == '-'
                                                       : Digits.substr(Digits[0] == '-' ? 1 : 0, 1) == "0";
      if (!Tiny) {
        m_Pos = Begin;
        return Fail("a number beyond the range of a double");
      }
      V = 0;
    } else if (R.ec != std::errc() || R.ptr != Last || !std::isfinite(V)) {
      m_Pos = Begin;
      return Fail("a number that cannot be read");
    }
    Out.m_Type = kvn_CToolCompareJson::kNumber;
    Out.m_Number = V;
    return true;
  }

  static int HexDigit(char C) {
    if (C >= '0' && C <= '9') return C - '0';
    if (C >= 'a' && C <= 'f') return C - 'a' + 10;
    if (C >= 'A' && C <= 'F') return C - 'A' + 10;
    return -1;
  }
  bool Hex4(unsigned &Out) {
    Out = 0;
    for (int I = 0; I < 4; ++I) {
      const int D = AtEnd() ? -1 : HexDigit(m_Text[m_Pos]);
      if (D < 0) return Fail("a \\u escape without four hexadecimal digits");
      // For 00e9 the value runs 0, 0, 14, then 14 * 16 + 9 = 233.
      Out = Out * 16 + unsigned(D);
      ++m_Pos;
    }
    return true;
  }
  // Cp must not be a surrogate and is at most 0x10ffff, which String ensures by joining pairs
  // first. For example 0x20ac takes the three-byte branch and gives e2 82 ac.
  static void PutUtf8(std::string &S, unsigned Cp) {
    if (Cp < 0x80) {
      S += char(Cp);
    } else if (Cp < 0x800) {
      S += char(0xc0 | (Cp >> 6));
      S += char(0x80 | (Cp & 0x3f));
    } else if (Cp < 0x10000) {
      S += char(0xe0 | (Cp >> 12));
      S += char(0x80 | ((Cp >> 6) & 0x3f));
      S += char(0x80 | (Cp & 0x3f));
    } else {
      S += char(0xf0 | (Cp >> 18));
      S += char(0x80 | ((Cp >> 12) & 0x3f));
      S += char(0x80 | ((Cp >> 6) & 0x3f));
      S += char(0x80 | (Cp & 0x3f));
    }
  }
  // The length of the well-formed UTF-8 sequence at the current position
  // (its first byte at least 0x80), or 0 when the bytes there are not one.
  size_t Utf8Len() const {
    // Bytes past the end read as 0, which cannot continue a sequence, so one cut off by the end of
    // the text is refused without reading beyond it.
    const int Len = kvn_LibProfileUtf8SeqLen([&](int I) {
      const size_t At = m_Pos + static_cast<size_t>(I);
      return At < m_Text.size() ? static_cast<unsigned>(static_cast<unsigned char>(m_Text[At])) : 0u;
    });
    return Len > 0 ? static_cast<size_t>(Len) : 0;
  }


  bool String(std::string &Out) {
    ++m_Pos;  // the opening quote
    for (;;) {
      // Tested before each step, the closing quote included, so a string of exactly m_MaxString
      // bytes passes and Out overshoots the limit by at most one character's bytes.
      if (Out.size() > m_Limits.m_MaxString) return Fail("a string too long");
      if (AtEnd()) return Fail("a string without its closing quote");
      const unsigned char C = static_cast<unsigned char>(m_Text[m_Pos]);
      if (C == '"') {
        ++m_Pos;
        return true;
      }
      if (C < 0x20) return Fail("a control character in a string");
      if (C >= 0x80) {
        const size_t Len = Utf8Len();
        if (Len == 0) return Fail("bytes that are not UTF-8 in a string");
        Out.append(m_Text.substr(m_Pos, Len));
        m_Pos += Len;
        continue;
      }
      ++m_Pos;
      if (C != '\\') {
        Out += char(C);
        continue;
      }
      const char E = Peek();
      ++m_Pos;
      switch (E) {
        case '"': Out += '"'; break;
        case '\\': Out += '\\'; break;
        case '/': Out += '/'; break;
        case 'b': Out += '\b'; break;
        case 'f': Out += '\f'; break;
        case 'n': Out += '\n'; break;
        case 'r': Out += '\r'; break;
        case 't': Out += '\t'; break;
        case 'u': {
          unsigned Cp;
          if (!Hex4(Cp)) return false;
          if (Cp >= 0xdc00 && Cp <= 0xdfff) return Fail("a lone low surrogate escape");
          if (Cp >= 0xd800 && Cp <= 0xdbff) {
            unsigned Low;
            if (m_Text.substr(m_Pos, 2) != "\\u") return Fail("a high surrogate escape without its low half");
            m_Pos += 2;
            if (!Hex4(Low)) return false;
            if (Low < 0xdc00 || Low > 0xdfff) return Fail("a high surrogate escape without its low half");
            // Each half carries ten bits: d83d and de00 give 0x10000 + (0x3d << 10) + 0x200 =
            // 0x1f600.
            Cp = 0x10000 + ((Cp - 0xd800) << 10) + (Low - 0xdc00);
          }
          PutUtf8(Out, Cp);
          break;
        }
        default:
          // Steps back so that the error's column is that of the character after the backslash.
          --m_Pos;
          return Fail("an unknown escape in a string");
      }
    }
  }

  std::string_view m_Text;
  const kvn_CToolCompareJsonLimits &m_Limits;
  size_t m_Pos = 0;
  size_t m_ValueCnt = 0;
  std::string m_Error;
};

}  // namespace

bool kvn_ToolCompareParseJson(std::string_view Text, kvn_CToolCompareJson &Out, std::string &Error,
                              const kvn_CToolCompareJsonLimits &Limits) {
  // Clears what an earlier parse left, since the parser appends to Out and counts on its defaults.
  // After a failure Out may hold the part read so far.
  Out = kvn_CToolCompareJson();
  Error.clear();
  return Parser(Text, Limits).Run(Out, Error);
}

}  // namespace kvn_ToolCompare
