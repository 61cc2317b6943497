// The rule of well-formed UTF-8 (no overlong forms, no surrogates, nothing
// above U+10FFFF) in one place, for the writers, which replace bytes that
// break it, and for korvane_profile_compare's reader, which refuses them.
// Header-only and free of the library's other parts, since the program
// links no library. Internal: nothing is exported.
#pragma once

// The length of the well-formed UTF-8 sequence whose bytes ByteAt(0),
// ByteAt(1) ... give (ByteAt(0) at least 0x80; ByteAt returns unsigned
// values, and may give 0 beyond the end), or, when they are not one, minus
// the length of the longest start of one that they are, at least 1.
template <class ByteAtFn>
int kvn_LibProfileUtf8SeqLen(ByteAtFn ByteAt) {
  const unsigned C = ByteAt(0);
  int Len;
  unsigned Lo = 0x80, Hi = 0xbf;  // the range of the second byte
  if (C >= 0xc2 && C <= 0xdf) {
    Len = 2;
  } else if (C >= 0xe0 && C <= 0xef) {
    Len = 3;
    if (C == 0xe0) Lo = 0xa0;
    if (C == 0xed) Hi = 0x9f;
  } else if (C >= 0xf0 && C <= 0xf4) {
    Len = 4;
    if (C == 0xf0) Lo = 0x90;
    if (C == 0xf4) Hi = 0x8f;
  } else {
    return -1;
  }
  const unsigned Second = ByteAt(1);
  if (Second < Lo || Second > Hi) return -1;
  for (int I = 2; I < Len; ++I) {
    const unsigned B = ByteAt(I);
    if (B < 0x80 || B > 0xbf) return -I;
  }
  return Len;
}
