// How the folded stack text (one "outer;inner count" line per stack, the
// collapsed format that flame graph tools read) writes the names of a
// stack; shared by the stack report and the diff file writer, so both write
// a stack alike. Readers of the format split frames at ";" and lines at line
// breaks, and take a trailing number after blanks for a count (and two such
// numbers for the two counts of a differential graph), so an innermost name
// such as "Load 42" would lose its number and merge with its siblings.
// Also the name that the stack report and the files give the constructing
// thread where they name every thread. Internal to the library: nothing
// here is exported.
#pragma once

#include <cstring>

// The text of a stack without names.
inline constexpr char kvn_LibProfileFoldedIdle[] = "(idle)";
// The text of an empty name.
inline constexpr char kvn_LibProfileFoldedUnnamed[] = "(unnamed)";
// The constructing thread's name where every thread is named (the
// collector knows no name of its own for it; the frame walk's is ""). An
// added thread may have the same name: the order of the parts keeps them
// apart.
inline constexpr char kvn_LibProfileMainThreadName[] = "main";

// The run [First, Last) of blanks or tabs in the innermost name [Begin, End)
// that the folded text writes as "_": the run just before a trailing number
// (digits, with or without a decimal point: "Load 42", "Load 1.5",
// "Chunk  7", " 8"). Empty (First == Last == End) when the name does not end
// so ("Draw 3D", "Load", "v .5"). O(length of the name's tail).
inline void kvn_LibProfileFoldedBlankRun(const char *Begin, const char *End, const char *&First,
                                         const char *&Last) {
  First = Last = End;
  auto IsDigit = [](char C) { return C >= '0' && C <= '9'; };
  const char *P = End;
  while (P > Begin && IsDigit(P[-1])) --P;
  if (P > Begin && P[-1] == '.') {
    const char *Dot = P - 1;
    P = Dot;
    while (P > Begin && IsDigit(P[-1])) --P;
    if (P == Dot) return;  // ".5": no digit before the point
  } else if (P == End) {
    return;  // no digit at the end
  }
  const char *Number = P;
  while (P > Begin && (P[-1] == ' ' || P[-1] == '\t')) --P;
  if (P == Number) return;
  First = P;
  Last = Number;
}

// The length of Name as the folded text writes it (null counts as empty).
inline size_t kvn_LibProfileFoldedNameLen(const char *Name) {
  return std::strlen(Name == nullptr || *Name == '\0' ? kvn_LibProfileFoldedUnnamed : Name);
}

// Writes Name as the folded text does, one Put(char) per character: ";" and
// line breaks become "_", an empty name "(unnamed)", and in the innermost
// name (Innermost) the blanks before a trailing number "_".
template <class PutFn>
void kvn_LibProfilePutFoldedName(const char *Name, bool Innermost, PutFn Put) {
  if (Name == nullptr || *Name == '\0') Name = kvn_LibProfileFoldedUnnamed;
  const char *End = Name + std::strlen(Name), *First = End, *Last = End;
  if (Innermost) kvn_LibProfileFoldedBlankRun(Name, End, First, Last);
  for (const char *P = Name; P != End; ++P)
    Put((*P == ';' || *P == '\n' || *P == '\r' || (P >= First && P < Last)) ? '_' : *P);
}
