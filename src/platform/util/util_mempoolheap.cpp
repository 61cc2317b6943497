// Memory pools of the utility library: the abstract pool, the heap pool that
// bump-allocates in chunks from the system layer's array hooks, and the pool
// frame that returns a pool to a saved position. A report builds all its
// temporary objects in a pool and drops them at once when its frame closes,
// so a report of the same size as the one before asks the heap for nothing.
#include <bit>
#include <cassert>
#include <climits>
#include <cstdint>
#include <new>

#include "platform/korvane_util.h"

kvn_CUtilMemPool::~kvn_CUtilMemPool() = default;

// ---------------------------------------------------------------------------
// Heap pool
//
// Chunks form a singly linked list in the order the pool uses them. m_Cur is
// the chunk in use; every chunk before it is full (up to its m_Used), every
// chunk after it is free and waits for reuse. A position is (chunk, bytes
// used in it); returning to a position makes its chunk current again and
// every chunk after it free. A free chunk that is too small for the request
// that reaches it goes back to the heap and a fitting chunk takes its place,
// so the free chunks never pile up when requests vary from report to report.

struct kvn_CUtilMemPoolHeap::Chunk {
  Chunk *m_Next;   ///< next chunk in use order, or null
  size_t m_Size;   ///< payload bytes after this header
  size_t m_Used;   ///< payload bytes in use, recorded when the pool moves past the chunk
  char *Payload() { return reinterpret_cast<char *>(this + 1); }
};

namespace {

// A regular chunk, header included: 4 KiB while the pool holds none,
// doubling with each chunk held up to 4 MiB, so a pool that serves a large
// report needs few chunks and a small one stays small.
constexpr size_t kFirstChunkBytes = 4096;
constexpr unsigned kMaxChunkShift = 10;

// The smallest address at or above P aligned to Align (a power of two).
inline uintptr_t AlignUp(uintptr_t P, size_t Align) { return (P + (Align - 1)) & ~(uintptr_t(Align) - 1); }

// True when Size bytes at alignment Align fit into the PayloadSize bytes at
// Payload from byte Used on; then *Off is the offset of the block.
bool FitsAt(char *Payload, size_t PayloadSize, size_t Used, size_t Size, size_t Align, size_t *Off) {
  const uintptr_t Base = reinterpret_cast<uintptr_t>(Payload);
  const uintptr_t P = AlignUp(Base + Used, Align);
  const size_t O = static_cast<size_t>(P - Base);
  if (O > PayloadSize || Size > PayloadSize - O) return false;
  *Off = O;
  return true;
}

}  // namespace

kvn_CUtilMemPoolHeap::kvn_CUtilMemPoolHeap()
    : m_First(nullptr), m_Cur(nullptr), m_Used(0), m_ChunkCnt(0) {}

kvn_CUtilMemPoolHeap::~kvn_CUtilMemPoolHeap() {
  auto *Delete = kvn_SysLoadRelaxed(kvn_SysDeleteArrayFunc);
  for (Chunk *C = m_First; C != nullptr;) {
    Chunk *Next = C->m_Next;
    Delete(C);
    C = Next;
  }
}

// Allocates a chunk with room for Payload bytes (at least) from the array
// hook. Throws std::bad_alloc when the size does not fit the hook's size
// type or the hook gives nothing.
kvn_CUtilMemPoolHeap::Chunk *kvn_CUtilMemPoolHeap::NewChunk(size_t Payload) {
  if (Payload > UINT_MAX - sizeof(Chunk)) throw std::bad_alloc();
  const size_t Bytes = sizeof(Chunk) + Payload;
  void *Mem = kvn_SysLoadRelaxed(kvn_SysNewArrayInfoFunc)(static_cast<unsigned int>(Bytes), __FILE__,
                                                          __LINE__);
  if (Mem == nullptr) throw std::bad_alloc();
  assert(reinterpret_cast<uintptr_t>(Mem) % alignof(Chunk) == 0 &&
         "kvn_CUtilMemPoolHeap: the array hook gave a misaligned block");
  Chunk *C = new (Mem) Chunk;
  C->m_Next = nullptr;
  C->m_Size = Payload;
  C->m_Used = 0;
  ++m_ChunkCnt;
  return C;
}

void *kvn_CUtilMemPoolHeap::Alloc(size_t Size, size_t Align) {
  assert(Align != 0 && (Align & (Align - 1)) == 0 && "kvn_CUtilMemPoolHeap::Alloc: alignment is not a power of two");
  if (Align < alignof(std::max_align_t)) Align = alignof(std::max_align_t);
  // An alignment that is no power of two is a caller's fault (asserted
  // above); round it up so that release builds still align.
  if ((Align & (Align - 1)) != 0) {
    if (Align > (SIZE_MAX >> 1) + 1) throw std::bad_alloc();
    Align = std::bit_ceil(Align);
  }
  if (Size == 0) Size = 1;  // distinct blocks get distinct addresses

  size_t Off = 0;
  if (m_Cur != nullptr && FitsAt(m_Cur->Payload(), m_Cur->m_Size, m_Used, Size, Align, &Off)) {
    m_Used = Off + Size;
    return m_Cur->Payload() + Off;
  }

  // Move on to the next chunk: the first free one if it fits, else a new one
  // in its place. A chunk sized for Size + Align - 1 fits the block whatever
  // the alignment of its payload.
  if (Size > SIZE_MAX - (Align - 1)) throw std::bad_alloc();
  const size_t Need = Size + (Align - 1);
  Chunk **Link = m_Cur != nullptr ? &m_Cur->m_Next : &m_First;
  Chunk *Next = *Link;
  if (Next == nullptr || !FitsAt(Next->Payload(), Next->m_Size, 0, Size, Align, &Off)) {
    const unsigned Shift = m_ChunkCnt < kMaxChunkShift ? static_cast<unsigned>(m_ChunkCnt) : kMaxChunkShift;
    const size_t Regular = (kFirstChunkBytes << Shift) - sizeof(Chunk);
    // An oversize request gets a chunk of its own, of just its size.
    Chunk *Fresh = NewChunk(Need > Regular ? Need : Regular);
    if (Next != nullptr) {
      Fresh->m_Next = Next->m_Next;
      kvn_SysLoadRelaxed(kvn_SysDeleteArrayFunc)(Next);
      --m_ChunkCnt;
    }
    *Link = Fresh;
    Next = Fresh;
    const bool Fits = FitsAt(Next->Payload(), Next->m_Size, 0, Size, Align, &Off);
    assert(Fits && "kvn_CUtilMemPoolHeap: a new chunk does not fit its request");
    (void)Fits;
  }
  if (m_Cur != nullptr) m_Cur->m_Used = m_Used;
  m_Cur = Next;
  m_Used = Off + Size;
  return m_Cur->Payload() + Off;
}

kvn_CUtilMemPoolPos kvn_CUtilMemPoolHeap::GetPos() {
  kvn_CUtilMemPoolPos Pos;
  Pos.m_Chunk = m_Cur;
  Pos.m_Used = m_Used;
  return Pos;
}

void kvn_CUtilMemPoolHeap::SetPos(const kvn_CUtilMemPoolPos &Pos) {
#ifndef NDEBUG
  // The position must not lie after the current one: frames close in the
  // reverse order of their opening.
  if (Pos.m_Chunk != nullptr) {
    bool Found = false;
    for (Chunk *C = m_First; C != nullptr; C = C->m_Next) {
      if (C == Pos.m_Chunk) {
        Found = true;
        break;
      }
      assert(C != m_Cur && "kvn_CUtilMemPoolHeap::SetPos: position lies after the current one");
    }
    assert(Found && "kvn_CUtilMemPoolHeap::SetPos: position of another pool or a released chunk");
    assert((Pos.m_Chunk != m_Cur || Pos.m_Used <= m_Used) &&
           "kvn_CUtilMemPoolHeap::SetPos: position lies after the current one");
  } else {
    assert(Pos.m_Used == 0 && "kvn_CUtilMemPoolHeap::SetPos: bad position");
  }
#endif
  m_Cur = static_cast<Chunk *>(Pos.m_Chunk);
  m_Used = m_Cur != nullptr ? Pos.m_Used : 0;
}

size_t kvn_CUtilMemPoolHeap::GetUsedBytes() const {
  if (m_Cur == nullptr) return 0;
  size_t Used = m_Used;
  for (Chunk *C = m_First; C != m_Cur; C = C->m_Next) Used += C->m_Used;
  return Used;
}

size_t kvn_CUtilMemPoolHeap::GetChunkBytes() const {
  size_t Bytes = 0;
  for (Chunk *C = m_First; C != nullptr; C = C->m_Next) Bytes += sizeof(Chunk) + C->m_Size;
  return Bytes;
}

// ---------------------------------------------------------------------------
// Pool frame

kvn_CUtilMemPoolFrm::kvn_CUtilMemPoolFrm(kvn_CUtilMemPool *Pool) : m_Pool(Pool) {
  if (m_Pool != nullptr) m_Pos = m_Pool->GetPos();
}

kvn_CUtilMemPoolFrm::~kvn_CUtilMemPoolFrm() {
  if (m_Pool != nullptr) m_Pool->SetPos(m_Pos);
}
