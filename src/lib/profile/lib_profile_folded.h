// How the folded stack text (one "outer;inner count" line per stack, the
// collapsed format that flame graph tools read) writes the innermost name
// of a stack, shared by the stack report and the diff file writer. Readers
// of the format take a trailing number after blanks for a count (and two
// such numbers for the two counts of a differential graph), so an innermost
// name such as "Load 42" would lose its number and merge with its siblings.
// Internal to the library: nothing here is exported.
#pragma once

// The run [First, Last) of blanks or tabs in the innermost name [Begin, End)
// that the folded text writes as "_": the run just before a trailing number
// (digits, with or without a decimal point: "Load 42", "Load 1.5",
// "Chunk  7", " 8"). Empty (First == Last == End) when the name does not end
// so ("Draw 3D", "Load", "v.5"). O(length of the name's tail).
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
    return;  // no digits at the end
  }
  const char *Number = P;
  while (P > Begin && (P[-1] == ' ' || P[-1] == '\t')) --P;
  if (P == Number) return;
  First = P;
  Last = Number;
}

// Rewrites, in place, the innermost name of a zero-terminated stack text
// (the text after its last ';') as above.
inline void kvn_LibProfileFoldNumberTail(char *Text) {
  char *Name = Text, *End = Text;
  for (; *End != '\0'; ++End)
    if (*End == ';') Name = End + 1;
  const char *First, *Last;
  kvn_LibProfileFoldedBlankRun(Name, End, First, Last);
  for (char *P = Name + (First - Name); P != Name + (Last - Name); ++P) *P = '_';
}
