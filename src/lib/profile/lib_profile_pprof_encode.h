// The byte layers under the pprof writer: the protobuf wire encoding
// (varints, field tags, length-delimited fields), the CRC-32 that gzip keeps
// of its data, and a gzip stream of stored deflate blocks onto a writer's
// output. The library depends on no compression or protobuf library, so it
// writes both containers itself; stored blocks keep the stream simple and
// exact at a cost of 5 bytes per block. Header-only and internal to the
// library (nothing here is exported), so that its test checks the bytes
// directly, without a decoder.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "lib/profile/lib_profile_write.h"

// ---------------------------------------------------------------------------
// CRC-32

struct kvn_CLibProfileCrc32Table {
  uint32_t m_Val[256];  ///< the CRC register's change for each value of the byte shifted out
};

constexpr kvn_CLibProfileCrc32Table kvn_LibProfileMakeCrc32Table() {
  kvn_CLibProfileCrc32Table T{};
  for (uint32_t I = 0; I < 256; ++I) {
    uint32_t C = I;
    for (int K = 0; K < 8; ++K) C = (C & 1) != 0 ? 0xedb88320u ^ (C >> 1) : C >> 1;
    T.m_Val[I] = C;
  }
  return T;
}
inline constexpr kvn_CLibProfileCrc32Table kvn_g_LibProfileCrc32Table = kvn_LibProfileMakeCrc32Table();

/// The CRC-32 of gzip and zip (reflected, polynomial 0xedb88320, register
/// and result inverted) of Len bytes at Data, continuing Crc, the CRC of the
/// bytes before them (0 before the first byte). O(Len), a table look-up a byte.
inline uint32_t kvn_LibProfileCrc32(uint32_t Crc, const void *Data, size_t Len) {
  const unsigned char *P = static_cast<const unsigned char *>(Data);
  uint32_t C = ~Crc;
  for (size_t I = 0; I < Len; ++I) C = kvn_g_LibProfileCrc32Table.m_Val[(C ^ P[I]) & 0xff] ^ (C >> 8);
  return ~C;
}

// ---------------------------------------------------------------------------
// Protobuf wire encoding

/// Wire types of the fields the pprof message uses.
enum kvn_ELibProfilePbWire { kvn_LibProfilePbVarint = 0, kvn_LibProfilePbLen = 2 };

/// Bytes of V as a varint: 1 for 0 to 127, one more for each further 7 bits, 10 at most.
constexpr size_t kvn_LibProfilePbVarintLen(uint64_t V) {
  size_t N = 1;
  for (; V >= 0x80; V >>= 7) ++N;
  return N;
}

/// Bytes of a varint field Field with value V (a negative int64 takes 10
/// bytes, as protobuf writes it); Field at least 1.
constexpr size_t kvn_LibProfilePbVarintFieldLen(int Field, uint64_t V) {
  return kvn_LibProfilePbVarintLen(uint64_t(Field) << 3) + kvn_LibProfilePbVarintLen(V);
}

/// Bytes of a length-delimited field Field whose contents are Len bytes.
constexpr size_t kvn_LibProfilePbLenFieldLen(int Field, size_t Len) {
  return kvn_LibProfilePbVarintLen(uint64_t(Field) << 3) + kvn_LibProfilePbVarintLen(Len) + Len;
}

/// Writes the protobuf encoding to Sink, anything with Put(const char *,
/// size_t). A message's fields go in any order; a length-delimited field is
/// its header (LenField) and then exactly the Len bytes it announced, which
/// the caller computes with the Len functions above.
template <class SinkT>
class kvn_CLibProfilePbWriter {
 public:
  explicit kvn_CLibProfilePbWriter(SinkT &Sink) : m_Sink(Sink) {}

  void Varint(uint64_t V) {
    char B[10];
    size_t N = 0;
    for (; V >= 0x80; V >>= 7) B[N++] = static_cast<char>((V & 0x7f) | 0x80);
    B[N++] = static_cast<char>(V);
    m_Sink.Put(B, N);
  }
  void Tag(int Field, kvn_ELibProfilePbWire Wire) {
    assert(Field >= 1 && "kvn_CLibProfilePbWriter: field numbers start at 1");
    Varint(uint64_t(Field) << 3 | Wire);
  }
  /// A varint field; negative values of int64 fields as their two's complement.
  void VarintField(int Field, uint64_t V) {
    Tag(Field, kvn_LibProfilePbVarint);
    Varint(V);
  }
  /// The header of a length-delimited field of Len bytes: the caller writes them next.
  void LenField(int Field, size_t Len) {
    Tag(Field, kvn_LibProfilePbLen);
    Varint(Len);
  }
  /// A length-delimited field of Len bytes at Data (a string, bytes, or an encoded message).
  void BytesField(int Field, const char *Data, size_t Len) {
    LenField(Field, Len);
    m_Sink.Put(Data, Len);
  }

 private:
  SinkT &m_Sink;
};

// ---------------------------------------------------------------------------
// gzip

/// A gzip member (RFC 1952) of one deflate stream (RFC 1951) of stored
/// blocks onto Out: a 10-byte header without name or time, blocks of up to
/// kBlockMax bytes, the last one marked final (an empty one when there is
/// no data), and the trailer of CRC-32 and length modulo 2^32. Buffers one
/// block on the stack and hands it to Out as one piece; after Out refused
/// bytes once, nothing more is written.
class kvn_CLibProfileGzipOut {
 public:
  static constexpr size_t kBlockMax = 16384 - 5;  ///< data bytes of a block: header and data fill 16 KiB

  explicit kvn_CLibProfileGzipOut(const kvn_CLibProfileWriteOut &Out) : m_Out(Out) {
    // ID1 ID2, CM deflate, no flags, no time, no extra flags, OS unknown.
    static const char kHeader[10] = {'\x1f', '\x8b', 8, 0, 0, 0, 0, 0, 0, '\xff'};
    Give(kHeader, sizeof kHeader);
  }
  kvn_CLibProfileGzipOut(const kvn_CLibProfileGzipOut &) = delete;
  kvn_CLibProfileGzipOut &operator=(const kvn_CLibProfileGzipOut &) = delete;

  void Put(const char *Data, size_t Len) {
    while (Len > 0) {
      if (m_Len == kBlockMax) Flush(false);
      const size_t N = Len < kBlockMax - m_Len ? Len : kBlockMax - m_Len;
      std::memcpy(m_Buf + 5 + m_Len, Data, N);
      m_Len += N;
      Data += N;
      Len -= N;
    }
  }
  /// Writes the final block and the trailer; true when Out took every byte.
  /// Nothing may be put after it.
  bool Finish() {
    Flush(true);
    char T[8];
    PutLe32(T, m_Crc);
    PutLe32(T + 4, m_Size);
    Give(T, sizeof T);
    return m_Ok;
  }

 private:
  static void PutLe32(char *P, uint32_t V) {
    for (int I = 0; I < 4; ++I) P[I] = static_cast<char>(V >> (8 * I));
  }
  // One stored block of the buffered bytes: BFINAL, BTYPE 00 and the pad to
  // the byte in one byte, then LEN and its complement NLEN, little-endian.
  void Flush(bool Final) {
    const unsigned Len = static_cast<unsigned>(m_Len);
    m_Buf[0] = Final ? 1 : 0;
    m_Buf[1] = static_cast<char>(Len & 0xff);
    m_Buf[2] = static_cast<char>(Len >> 8);
    m_Buf[3] = static_cast<char>(~Len & 0xff);
    m_Buf[4] = static_cast<char>((~Len >> 8) & 0xff);
    m_Crc = kvn_LibProfileCrc32(m_Crc, m_Buf + 5, m_Len);
    m_Size += static_cast<uint32_t>(m_Len);  // ISIZE is the length modulo 2^32
    Give(m_Buf, 5 + m_Len);
    m_Len = 0;
  }
  void Give(const char *Data, size_t Len) {
    if (m_Ok) m_Ok = m_Out.m_Write(m_Out.m_Ctx, Data, Len);
  }

  kvn_CLibProfileWriteOut m_Out;
  bool m_Ok = true;
  uint32_t m_Crc = 0;   ///< CRC-32 of the data flushed so far
  uint32_t m_Size = 0;  ///< bytes of data flushed so far, modulo 2^32
  size_t m_Len = 0;     ///< data bytes in the block being filled
  char m_Buf[5 + kBlockMax];  ///< the block's header, then its data
};
