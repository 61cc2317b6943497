// Tests of the heap pool and the pool frame: frames give back what was
// allocated since they opened, blocks are aligned and disjoint, oversize
// requests work, released chunks are reused without asking the heap, and
// the pool returns every chunk. The heap is watched through counting array
// hooks that forward to the standard ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "platform/korvane_util.h"
#include "test_alloc.h"

namespace {

class UtilMemPoolHeap : public ::testing::Test {
 protected:
  /// The sizes of the heap's array allocations so far.
  std::vector<unsigned> News() const {
    std::vector<unsigned> Out;
    for (const auto &New : m_Heap.ArrayNews()) Out.push_back(New.Size);
    return Out;
  }
  kvn_test::ScopedAllocHooks m_Heap;  // outlives every pool of a test
};

// A report-like mix: many small objects, growing arrays, one big block.
void Workload(kvn_CUtilMemPool &Pool, int Scale) {
  for (int I = 0; I < 500 * Scale; ++I) std::memset(Pool.Alloc(24, 4), 0x5a, 24);
  for (size_t Slots = 1; Slots <= 4096u * Scale; Slots *= 2)
    std::memset(Pool.Alloc(Slots * 8, 8), 0x5a, Slots * 8);
  std::memset(Pool.Alloc(300000u * Scale, 16), 0x5a, 300000u * Scale);
  for (int I = 0; I < 100; ++I) std::memset(Pool.Alloc(40, 8), 0x5a, 40);
}

TEST_F(UtilMemPoolHeap, FramesReleaseWhatWasAllocatedSinceTheyOpened) {
  kvn_CUtilMemPoolHeap Pool;
  {
    kvn_CUtilMemPoolFrm Outer(&Pool);
    Pool.Alloc(100, 8);
    const size_t UsedOuter = Pool.GetUsedBytes();
    EXPECT_GE(UsedOuter, 100u);
    void *FirstInner;
    {
      kvn_CUtilMemPoolFrm Inner(&Pool);
      FirstInner = Pool.Alloc(64, 8);
      for (int I = 0; I < 1000; ++I) Pool.Alloc(50, 8);  // spills into further chunks
      EXPECT_GT(Pool.GetUsedBytes(), UsedOuter + 50000);
      {
        kvn_CUtilMemPoolFrm Innermost(&Pool);
        Pool.Alloc(10, 1);
      }
    }
    EXPECT_EQ(Pool.GetUsedBytes(), UsedOuter);
    // The inner frame's memory is handed out again, from the same place.
    EXPECT_EQ(Pool.Alloc(64, 8), FirstInner);
  }
  EXPECT_EQ(Pool.GetUsedBytes(), 0u);
  EXPECT_EQ(Pool.GetPos().m_Chunk, nullptr);
}

TEST_F(UtilMemPoolHeap, BlocksAreAlignedAndDisjoint) {
  kvn_CUtilMemPoolHeap Pool;
  const size_t Sizes[] = {0, 1, 3, 8, 15, 16, 17, 100, 4000, 4096, 5000, 70000};
  const size_t Aligns[] = {1, 2, 4, 8, 16, 32, 64, 256, 4096};
  std::vector<std::pair<uintptr_t, uintptr_t>> Blocks;  // [begin, end)
  for (int Round = 0; Round < 3; ++Round) {
    for (size_t Size : Sizes) {
      for (size_t Align : Aligns) {
        char *P = static_cast<char *>(Pool.Alloc(Size, Align));
        ASSERT_NE(P, nullptr);
        const uintptr_t A = reinterpret_cast<uintptr_t>(P);
        EXPECT_EQ(A % alignof(std::max_align_t), 0u) << "size " << Size << " align " << Align;
        EXPECT_EQ(A % Align, 0u) << "size " << Size << " align " << Align;
        std::memset(P, 0xa5, Size);  // ASan: the whole block is ours
        Blocks.emplace_back(A, A + std::max<size_t>(Size, 1));
      }
    }
  }
  std::sort(Blocks.begin(), Blocks.end());
  for (size_t I = 1; I < Blocks.size(); ++I)
    ASSERT_LE(Blocks[I - 1].second, Blocks[I].first) << "blocks overlap";
}

TEST_F(UtilMemPoolHeap, ChunksGrowGeometrically) {
  kvn_CUtilMemPoolHeap Pool;
  const size_t Total = size_t(16) << 20;
  for (size_t Done = 0; Done < Total; Done += 64) Pool.Alloc(64, 8);
  // 16 MiB in 64-byte blocks: a dozen doubling chunks and a few at the cap,
  // not thousands of fixed-size ones.
  EXPECT_LE(m_Heap.NewArrayCnt(), 20);
  for (size_t I = 1; I < News().size(); ++I)
    EXPECT_GE(News()[I], News()[I - 1]);
  EXPECT_GE(Pool.GetChunkBytes(), Total);
}

TEST_F(UtilMemPoolHeap, OversizeRequestGetsAChunkOfItsOwnSize) {
  kvn_CUtilMemPoolHeap Pool;
  Pool.Alloc(10, 8);
  ASSERT_EQ(m_Heap.NewArrayCnt(), 1);
  const size_t Big = 3u << 20;
  char *P = static_cast<char *>(Pool.Alloc(Big, 64));
  std::memset(P, 1, Big);
  ASSERT_EQ(m_Heap.NewArrayCnt(), 2);
  EXPECT_GE(News()[1], Big);
  EXPECT_LE(News()[1], Big + 256);  // its size, not a doubled chunk
  std::memset(Pool.Alloc(100, 8), 2, 100);      // small requests go on after it
}

TEST_F(UtilMemPoolHeap, RequestBeyondTheHookSizeThrowsAndPoolStaysUsable) {
  kvn_CUtilMemPoolHeap Pool;
  Pool.Alloc(10, 8);
  EXPECT_THROW(Pool.Alloc(size_t(1) << 33, 8), std::bad_alloc);
  EXPECT_THROW(Pool.Alloc(SIZE_MAX, 8), std::bad_alloc);
  EXPECT_THROW(Pool.Alloc(SIZE_MAX - 4, 64), std::bad_alloc);
  std::memset(Pool.Alloc(100, 8), 0, 100);
}

TEST_F(UtilMemPoolHeap, SecondReportOfTheSameSizeAsksTheHeapForNothing) {
  kvn_CUtilMemPoolHeap Pool;
  {
    kvn_CUtilMemPoolFrm Frm(&Pool);
    Workload(Pool, 2);
  }
  const int Chunks = m_Heap.NewArrayCnt();
  const size_t ChunkBytes = Pool.GetChunkBytes();
  ASSERT_GT(Chunks, 1);
  for (int Report = 0; Report < 3; ++Report) {
    kvn_CUtilMemPoolFrm Frm(&Pool);
    Workload(Pool, 2);
    Workload(Pool, 0);  // a smaller one on top still fits
  }
  EXPECT_EQ(m_Heap.NewArrayCnt(), Chunks);
  EXPECT_EQ(m_Heap.DeleteArrayCnt(), 0);
  EXPECT_EQ(Pool.GetChunkBytes(), ChunkBytes);
}

// Would pile up one dead chunk per report if a free chunk too small for the
// request reaching it were skipped and kept.
TEST_F(UtilMemPoolHeap, GrowingReportsKeepChunkBytesBounded) {
  kvn_CUtilMemPoolHeap Pool;
  size_t Big = 0;
  for (int Report = 1; Report <= 200; ++Report) {
    kvn_CUtilMemPoolFrm Frm(&Pool);
    Big = 100000 + 1000 * size_t(Report);
    Pool.Alloc(Big, 16);
    for (int I = 0; I < 100; ++I) Pool.Alloc(32, 8);
  }
  EXPECT_LT(Pool.GetChunkBytes(), 2 * Big + (64u << 10));
}

TEST_F(UtilMemPoolHeap, DestructorReturnsEveryChunk) {
  {
    kvn_CUtilMemPoolHeap Pool;
    {
      kvn_CUtilMemPoolFrm Frm(&Pool);
      Workload(Pool, 3);
    }
    Workload(Pool, 1);  // some chunks free, some in use at destruction
  }
  EXPECT_GT(m_Heap.NewArrayCnt(), 1);
  EXPECT_EQ(m_Heap.DeleteArrayCnt(), m_Heap.NewArrayCnt());
}

TEST(UtilMemPoolFrm, NullPoolAndPlainPoolAreAccepted) {
  struct NoRelease : kvn_CUtilMemPool {
    void *Alloc(size_t, size_t) override { return &m_Byte; }
    alignas(std::max_align_t) char m_Byte[16];
  } Plain;
  { kvn_CUtilMemPoolFrm Frm(nullptr); }
  {
    kvn_CUtilMemPoolFrm Frm(&Plain);  // GetPos/SetPos of the base do nothing
    EXPECT_EQ(Plain.Alloc(1, 1), &Plain.m_Byte);
  }
}

}  // namespace
