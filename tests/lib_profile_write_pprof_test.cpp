// The pprof writer and its byte layers: the protobuf varints and fields and
// the gzip stream checked byte for byte against the formats' definitions
// (no decoder), the CRC-32 against its check values, and the writer's rules
// (no heap allocation, a refusing output). PprofFiles writes the files that
// tests/lib_profile_write_pprof_check.py reads back with the pprof tool,
// with what each must show.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "lib/profile/lib_profile_pprof_encode.h"
#include "lib/profile/lib_profile_write.h"
#include "profile_test_support.h"

namespace {

using kvn_test::Frame;
using kvn_test::SteppedCollector;

// Collects what the layers write.
struct StringSink {
  std::string m_Bytes;
  void Put(const char *Data, size_t Len) { m_Bytes.append(Data, Len); }
};

bool AppendTo(void *Text, const char *Data, size_t Len) {
  static_cast<std::string *>(Text)->append(Data, Len);
  return true;
}

std::string Hex(const std::string &Bytes) {
  std::string H;
  for (unsigned char C : Bytes) H += "0123456789abcdef"[C >> 4], H += "0123456789abcdef"[C & 15];
  return H;
}

uint32_t Le32(const std::string &S, size_t At) {
  uint32_t V = 0;
  for (int I = 3; I >= 0; --I) V = V << 8 | static_cast<unsigned char>(S[At + I]);
  return V;
}

TEST(LibProfilePprofEncode, VarintsAtTheirBoundaries) {
  const struct {
    uint64_t V;
    const char *Hex;
  } kCases[] = {
      {0, "00"},
      {1, "01"},
      {127, "7f"},
      {128, "8001"},
      {300, "ac02"},
      {16383, "ff7f"},
      {16384, "808001"},
      {(uint64_t(1) << 21) - 1, "ffff7f"},
      {uint64_t(1) << 21, "80808001"},
      {0xffffffffu, "ffffffff0f"},
      {uint64_t(1) << 35, "808080808001"},
      {(uint64_t(1) << 63) - 1, "ffffffffffffffff7f"},
      {uint64_t(1) << 63, "80808080808080808001"},
      {~uint64_t(0), "ffffffffffffffffff01"},  // also int64 -1, as protobuf writes it
  };
  for (const auto &C : kCases) {
    StringSink S;
    kvn_CLibProfilePbWriter<StringSink>(S).Varint(C.V);
    EXPECT_EQ(Hex(S.m_Bytes), C.Hex) << C.V;
    EXPECT_EQ(kvn_LibProfilePbVarintLen(C.V), S.m_Bytes.size()) << C.V;
  }
}

TEST(LibProfilePprofEncode, FieldsAndTheirLengths) {
  // The examples of the protobuf encoding guide, then field numbers whose
  // tag needs a second byte.
  const struct {
    int Field;
    bool Bytes;
    uint64_t V;
    const char *Data;
    const char *Hex;
  } kCases[] = {
      {1, false, 150, "", "089601"},
      {2, true, 0, "testing", "120774657374696e67"},
      {6, true, 0, "", "3200"},
      {15, false, 1, "", "7801"},
      {16, false, 1, "", "800101"},
      {16, true, 0, "ab", "82010261" "62"},
  };
  for (const auto &C : kCases) {
    StringSink S;
    kvn_CLibProfilePbWriter<StringSink> W(S);
    const std::string Data = C.Data;
    if (C.Bytes) W.BytesField(C.Field, Data.data(), Data.size());
    else W.VarintField(C.Field, C.V);
    EXPECT_EQ(Hex(S.m_Bytes), C.Hex) << C.Field;
    EXPECT_EQ(C.Bytes ? kvn_LibProfilePbLenFieldLen(C.Field, Data.size()) : kvn_LibProfilePbVarintFieldLen(C.Field, C.V),
              S.m_Bytes.size())
        << C.Field;
  }
  // A long field's length takes two bytes.
  StringSink S;
  const std::string Long(200, 'x');
  kvn_CLibProfilePbWriter<StringSink>(S).BytesField(6, Long.data(), Long.size());
  EXPECT_EQ(Hex(S.m_Bytes.substr(0, 3)), "32c801");
  EXPECT_EQ(S.m_Bytes.size(), kvn_LibProfilePbLenFieldLen(6, Long.size()));
}

TEST(LibProfilePprofEncode, Crc32CheckValues) {
  const struct {
    const char *Text;
    uint32_t Crc;
  } kCases[] = {
      {"", 0},
      {"a", 0xe8b7be43},
      {"123456789", 0xcbf43926},
      {"The quick brown fox jumps over the lazy dog", 0x414fa339},
  };
  for (const auto &C : kCases) {
    const std::string T = C.Text;
    EXPECT_EQ(kvn_LibProfileCrc32(0, T.data(), T.size()), C.Crc) << T;
    // In two pieces, continued from the first one's CRC.
    const size_t Half = T.size() / 2;
    EXPECT_EQ(kvn_LibProfileCrc32(kvn_LibProfileCrc32(0, T.data(), Half), T.data() + Half, T.size() - Half), C.Crc)
        << T;
  }
}

std::string Gzip(const std::string &Data, size_t Piece = ~size_t(0)) {
  std::string Out;
  kvn_CLibProfileGzipOut G(kvn_CLibProfileWriteOut(&AppendTo, &Out));
  for (size_t At = 0; At < Data.size(); At += Piece) G.Put(Data.data() + At, std::min(Piece, Data.size() - At));
  EXPECT_TRUE(G.Finish());
  return Out;
}

TEST(LibProfilePprofEncode, GzipOfShortData) {
  const std::string kHeader = "1f8b08000000000000ff";
  // No data: one empty final stored block, CRC 0, length 0.
  EXPECT_EQ(Hex(Gzip("")), kHeader + "010000ffff" + "00000000" + "00000000");
  // Final block of 9 bytes (LEN 0009, NLEN fff6), CRC cbf43926 and length 9, little-endian.
  EXPECT_EQ(Hex(Gzip("123456789")), kHeader + "010900f6ff" + Hex("123456789") + "2639f4cb" + "09000000");
}

TEST(LibProfilePprofEncode, GzipSplitsIntoStoredBlocks) {
  constexpr size_t kMax = kvn_CLibProfileGzipOut::kBlockMax;
  // Sizes around the block size, put in one piece and in small pieces.
  for (size_t Size : {kMax - 1, kMax, kMax + 1, 3 * kMax + 17}) {
    std::string Data(Size, '\0');
    for (size_t I = 0; I < Size; ++I) Data[I] = static_cast<char>(I * 7 + I / 251);
    for (size_t Piece : {Size, size_t(1000)}) {
      const std::string Z = Gzip(Data, Piece);
      // Walk the blocks: every one full but the last, only the last final.
      std::string Got;
      size_t At = 10;
      for (bool Final = false; !Final;) {
        ASSERT_LE(At + 5, Z.size());
        Final = Z[At] == 1;
        ASSERT_TRUE(Z[At] == 0 || Final) << "stored block, BFINAL only";
        const size_t Len = static_cast<unsigned char>(Z[At + 1]) | static_cast<unsigned char>(Z[At + 2]) << 8;
        const size_t NLen = static_cast<unsigned char>(Z[At + 3]) | static_cast<unsigned char>(Z[At + 4]) << 8;
        EXPECT_EQ(Len ^ NLen, 0xffffu);
        EXPECT_TRUE(Final ? Len > 0 && Len <= kMax : Len == kMax) << Size << " " << Len;
        Got += Z.substr(At + 5, Len);
        At += 5 + Len;
      }
      ASSERT_EQ(At + 8, Z.size()) << Size;
      EXPECT_TRUE(Got == Data) << Size;
      EXPECT_EQ(Le32(Z, At), kvn_LibProfileCrc32(0, Data.data(), Data.size())) << Size;
      EXPECT_EQ(Le32(Z, At + 4), Size);
    }
  }
}

TEST(LibProfilePprofEncode, GzipStopsAtTheFirstRefusal) {
  int Calls = 0;
  auto Refuse = [](void *N, const char *, size_t) { return ++*static_cast<int *>(N), false; };
  kvn_CLibProfileGzipOut G(kvn_CLibProfileWriteOut(Refuse, &Calls));
  const std::string Data(5 * kvn_CLibProfileGzipOut::kBlockMax, 'x');
  G.Put(Data.data(), Data.size());
  EXPECT_FALSE(G.Finish());
  EXPECT_EQ(Calls, 1);
}

// Names that must come back byte for byte: the stack separator of other
// formats, quotes, a line break, UTF-8, bytes that are not UTF-8 (a stray
// continuation byte, a byte that is never UTF-8, a cut sequence), a
// control character, the empty name, and one name in two buffers.
const char kTricky[] = "semi;colon \"quote\" 'single' back\\slash\nline \xc3\xbc \xe2\x9c\x93 \xf0\x9d\x84\x9e";
const char kBadBytes[] = "bad \x80\xff end \xe2\x9c";
const char kControl[] = "tab\tctl \x01";
char g_Render1[] = "Render";
char g_Render2[] = "Render";

// Frames of 3, 2, 4 and 2 samples: frames 1 and 3 are the best, frame 2
// the worst; a sample without names, and Render by two pointers.
const std::vector<Frame> kTrickyFrames = {
    Frame{{"Frame", g_Render1, kTricky}, {"Frame", kBadBytes}, {}},
    Frame{{"Frame", g_Render2, kTricky}, {"Frame", "", kControl}},
    Frame{{"Frame", g_Render1, kTricky}, {"Frame", g_Render2, kTricky}, {"Frame", kBadBytes}, {kTricky}},
    Frame{{"Frame", g_Render1}, {}},
};

// Every frame has two samples: each is both a best and a worst frame.
const std::vector<Frame> kEqualFrames = {
    Frame{{"Frame", "Update"}, {"Frame", "Render"}},
    Frame{{"Frame", "Update"}, {"Frame", "Update"}},
};

// What the check must find in a file: per stack (names outermost first, in
// hex) its samples in all, best and worst frames, read plainly from the
// collector's buffer, and the figures the header must carry.
void WriteExpected(const std::string &Path, SteppedCollector &C) {
  std::map<std::vector<std::string>, std::tuple<int, int, int>> Stacks;
  const auto Frames = C.Peer().Frames();
  size_t Fewest = ~size_t(0), Most = 0;
  int SampleCnt = 0;
  for (const Frame &F : Frames) {
    Fewest = std::min(Fewest, F.size());
    Most = std::max(Most, F.size());
    SampleCnt += static_cast<int>(F.size());
  }
  std::vector<std::string> Names;
  for (const Frame &F : Frames) {
    for (const kvn_test::Stack &S : F) {
      std::vector<std::string> Key;
      for (const char *N : S.empty() ? kvn_test::Stack{"(idle)"} : S) {  // the location of samples without names
        Key.push_back(Hex(N));
        if (std::find(Names.begin(), Names.end(), Key.back()) == Names.end()) Names.push_back(Key.back());
      }
      auto &[All, Best, Worst] = Stacks[Key];
      ++All;
      Best += F.size() == Fewest;
      Worst += F.size() == Most;
    }
  }
  std::ofstream Out(Path);
  Out << "frames\t" << Frames.size() << "\nsamples\t" << SampleCnt << "\nnames\t" << Names.size()
      << "\nperiod_ns\t" << 100000000 << "\ntot_time_ns\t" << static_cast<long long>(C.Peer().TotTime() * 1e9) << "\n";
  for (const auto &[Key, Cnt] : Stacks) {
    Out << "stack\t";
    for (size_t I = 0; I < Key.size(); ++I) Out << (I > 0 ? "," : "") << Key[I];
    Out << "\t" << std::get<0>(Cnt) << "\t" << std::get<1>(Cnt) << "\t" << std::get<2>(Cnt) << "\n";
  }
}

// Writes the files that the pprof check reads, with what each must show;
// into $KVN_WRITE_DIR when it is set.
TEST(LibProfileWritePprof, PprofFiles) {
  const char *Env = std::getenv("KVN_WRITE_DIR");
  const std::string Dir = Env != nullptr ? std::string(Env) + "/" : ::testing::TempDir();
  const struct {
    const char *Name;
    const std::vector<Frame> *Frames;
  } kFiles[] = {{"empty", nullptr}, {"tricky", &kTrickyFrames}, {"equal", &kEqualFrames}};
  for (const auto &F : kFiles) {
    SteppedCollector C;
    if (F.Frames != nullptr) C.Play(*F.Frames);
    std::FILE *File = std::fopen((Dir + F.Name + ".pb.gz").c_str(), "wb");
    ASSERT_NE(File, nullptr) << Dir + F.Name;
    EXPECT_TRUE(kvn_LibProfileWritePprof(*C.Get(), nullptr, File));
    EXPECT_EQ(std::fclose(File), 0);
    WriteExpected(Dir + F.Name + ".expected", C);
  }
}

TEST(LibProfileWritePprof, NoHeapAllocationAndTheSameBytesEachTime) {
  SteppedCollector C;
  C.Play(kTrickyFrames);
  kvn_CUtilMemPoolHeap Pool;
  std::string First, Second;
  EXPECT_TRUE(kvn_LibProfileWritePprof(*C.Get(), &Pool, kvn_CLibProfileWriteOut(&AppendTo, &First)));  // the pool takes its chunks
  Second.reserve(First.size());
  {
    kvn_test::ScopedAllocHooks Hooks;
    EXPECT_TRUE(kvn_LibProfileWritePprof(*C.Get(), &Pool, kvn_CLibProfileWriteOut(&AppendTo, &Second)));
    EXPECT_EQ(Hooks.NewCnt() + Hooks.NewArrayCnt(), 0);
  }
  EXPECT_TRUE(First == Second);
}

TEST(LibProfileWritePprof, StopsAtTheFirstRefusal) {
  // Many distinct stacks, so that the profile fills several blocks.
  SteppedCollector C;
  std::vector<std::string> Names;
  for (int I = 0; I < 3000; ++I) Names.push_back("Activity." + std::to_string(I));
  C->Start();
  C->CatchFrame();
  for (const std::string &N : Names) C.Peer().Append({"Frame", N.c_str()});
  C->CatchFrame();
  std::string Text;
  EXPECT_TRUE(kvn_LibProfileWritePprof(*C.Get(), nullptr, kvn_CLibProfileWriteOut(&AppendTo, &Text)));
  ASSERT_GT(Text.size(), 4 * kvn_CLibProfileGzipOut::kBlockMax);
  int Calls = 0;
  auto Refuse = [](void *N, const char *, size_t) { return ++*static_cast<int *>(N), false; };
  EXPECT_FALSE(kvn_LibProfileWritePprof(*C.Get(), nullptr, kvn_CLibProfileWriteOut(Refuse, &Calls)));
  EXPECT_EQ(Calls, 1);
}

}  // namespace
