// Messages, counted references, the pool array's range error and the
// owning character array of the utility library. The key functions of the
// message types live here, so their virtual tables and type information
// exist once, in korvane_util, and an exception thrown in one module is
// caught by its type in another.
#include <cassert>
#include <new>

#include "platform/korvane_util.h"

template class kvn_CUtilOwnArray<char>;

// ---------------------------------------------------------------------------
// Values of a message: the inline slots, or, once more are needed, Cap
// strings constructed in one block from the system layer's array hooks.

namespace {

void DeleteStrArray(kvn_CUtilStr *Array, int Cap) {
  for (int I = 0; I < Cap; ++I) Array[I].~kvn_CUtilStr();
  kvn_UtilDeleteArray(Array);
}

// Cap strings, the first Cnt copies of Src, the rest empty. Nothing leaks
// when a copy throws.
kvn_CUtilStr *NewStrArray(int Cap, const kvn_CUtilStr *Src, int Cnt) {
  assert(Cnt <= Cap && "NewStrArray: more values than room");
  kvn_CUtilStr *Array = KVN_UTIL_NEW_ARRAY(kvn_CUtilStr, static_cast<size_t>(Cap));
  int Done = 0;
  try {
    for (; Done < Cnt; ++Done) new (&Array[Done]) kvn_CUtilStr(Src[Done]);
    for (; Done < Cap; ++Done) new (&Array[Done]) kvn_CUtilStr();
  } catch (...) {
    DeleteStrArray(Array, Done);
    throw;
  }
  return Array;
}

}  // namespace

kvn_CUtilMsg::kvn_CUtilMsg() : m_Info(m_InlineInfo), m_InfoCnt(0), m_InfoCap(kInlineInfoCap) {}

kvn_CUtilMsg::kvn_CUtilMsg(const kvn_CUtilMsg &Other) : kvn_CUtilMsg() { *this = Other; }

kvn_CUtilMsg &kvn_CUtilMsg::operator=(const kvn_CUtilMsg &Other) {
  if (this == &Other) return *this;
  m_Code = Other.m_Code;
  m_Text = Other.m_Text;
  if (Other.m_InfoCnt <= m_InfoCap) {
    // Reuses the slots and their character storage.
    for (int I = 0; I < Other.m_InfoCnt; ++I) m_Info[I] = Other.m_Info[I];
  } else {
    kvn_CUtilStr *Array = NewStrArray(Other.m_InfoCnt, Other.m_Info, Other.m_InfoCnt);
    if (m_Info != m_InlineInfo) DeleteStrArray(m_Info, m_InfoCap);
    m_Info = Array;
    m_InfoCap = Other.m_InfoCnt;
  }
  m_InfoCnt = Other.m_InfoCnt;
  return *this;
}

kvn_CUtilMsg::~kvn_CUtilMsg() {
  if (m_Info != m_InlineInfo) DeleteStrArray(m_Info, m_InfoCap);
}

void kvn_CUtilMsg::AddInfo(const kvn_CUtilStr &Str) { AddInfo(Str.GetChars()); }

void kvn_CUtilMsg::AddInfo(const char *Chars) {
  if (m_InfoCnt < m_InfoCap) {
    m_Info[m_InfoCnt] = Chars;
    ++m_InfoCnt;
    return;
  }
  // Full: Chars may be one of this message's own values, so it is copied
  // into the new array before the old one goes.
  const int Cap = 2 * m_InfoCap;
  kvn_CUtilStr *Array = NewStrArray(Cap, m_Info, m_InfoCnt);
  try {
    Array[m_InfoCnt] = Chars;
  } catch (...) {
    DeleteStrArray(Array, Cap);
    throw;
  }
  if (m_Info != m_InlineInfo) DeleteStrArray(m_Info, m_InfoCap);
  m_Info = Array;
  m_InfoCap = Cap;
  ++m_InfoCnt;
}

const kvn_CUtilStr &kvn_CUtilMsg::GetInfo(int Idx) const {
  assert(Idx >= 0 && Idx < m_InfoCnt && "kvn_CUtilMsg::GetInfo: index out of range");
  if (Idx < 0 || Idx >= m_InfoCnt) {
    static const kvn_CUtilStr s_Empty;
    return s_Empty;
  }
  return m_Info[Idx];
}

// One pass over the text. Loop invariant: Text[0, Done) has been written to
// the result, and Pos >= Done is the next character to look at.
//   "[digits]" with a value for the number: the run before it, then the value.
//   anything else (no digits, no "]", [0], no such value): stays in the run.
// A value is copied as it is and never scanned, so "[2]" inside one stays.
kvn_CUtilStr kvn_CUtilMsg::FormatText() const {
  const char *Text = m_Text.GetChars();
  const size_t Len = m_Text.GetLen();
  kvn_CUtilStr Out;
  size_t Done = 0;
  size_t Pos = 0;
  while (Pos < Len) {
    if (Text[Pos] != '[') {
      ++Pos;
      continue;
    }
    size_t End = Pos + 1;
    long Idx = 0;
    while (End < Len && Text[End] >= '0' && Text[End] <= '9') {
      // Saturates above every possible index, so a long run of digits
      // cannot overflow and simply names no value.
      if (Idx <= m_InfoCnt) Idx = Idx * 10 + (Text[End] - '0');
      ++End;
    }
    if (End == Pos + 1 || End >= Len || Text[End] != ']' || Idx < 1 || Idx >= m_InfoCnt) {
      ++Pos;
      continue;
    }
    Out.Append(Text + Done, Pos - Done);
    const kvn_CUtilStr &Value = m_Info[Idx];
    Out.Append(Value.GetChars(), Value.GetLen());
    Pos = End + 1;
    Done = Pos;
  }
  Out.Append(Text + Done, Len - Done);
  return Out;
}

void kvn_CUtilMsg::Reset() {
  m_Code = "";
  m_Text = "";
  m_InfoCnt = 0;
}

// ---------------------------------------------------------------------------
// Counted references

kvn_CUtilPtrBase::~kvn_CUtilPtrBase() = default;
kvn_CUtilMsgHandler::~kvn_CUtilMsgHandler() = default;

void kvn_CUtilPtrBase::RefAddReleaseOf(kvn_CUtilPtrBase *Add, kvn_CUtilPtrBase *Release) {
  // Adding first keeps an object alive that is both added and released.
  // Relaxed: a new reference is made from one the caller already holds.
  if (Add != nullptr) Add->m_RefCnt.fetch_add(1, std::memory_order_relaxed);
  RefReleaseOf(Release);
}

void kvn_CUtilPtrBase::RefReleaseOf(kvn_CUtilPtrBase *P) {
  if (P == nullptr) return;
  // Acquire-release: every use of the object through other references
  // happens before the delete by whichever release comes last.
  const int Prev = P->m_RefCnt.fetch_sub(1, std::memory_order_acq_rel);
  assert(Prev > 0 && "kvn_CUtilPtrBase::RefReleaseOf: released more often than added");
  if (Prev == 1) delete P;
}

// ---------------------------------------------------------------------------
// The pool array's range error

kvn_CUtilMemPoolArrayOutOfRange::kvn_CUtilMemPoolArrayOutOfRange() = default;
kvn_CUtilMemPoolArrayOutOfRange::kvn_CUtilMemPoolArrayOutOfRange(
    const kvn_CUtilMemPoolArrayOutOfRange &Other) = default;
kvn_CUtilMemPoolArrayOutOfRange::~kvn_CUtilMemPoolArrayOutOfRange() = default;
