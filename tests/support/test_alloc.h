// Allocation fakes for tests and benchmarks: scoped allocation hooks that
// count what goes through the system layer and can fail at the N-th
// request, and a memory pool that records what it is asked for and can
// fail the same way. Both pass every request they do not fail on to the
// real thing, so the code under test works as usual.
#pragma once

#include <atomic>
#include <cassert>
#include <cstddef>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "platform/korvane_sys.h"
#include "platform/korvane_util.h"

namespace kvn_test {

// Replaces the four allocation hooks of the system layer while it lives and
// restores the hooks that were there before. Every call is counted and
// passed on to those previous hooks; when FailAt > 0, the FailAt-th
// allocation (objects and arrays counted together) throws std::bad_alloc
// instead. One at a time per process; the counters may be read while other
// threads allocate.
class ScopedAllocHooks {
 public:
  struct ArrayNew {
    unsigned Size;
    const char *File;  ///< the requesting source file, as the hook was given it
  };

  explicit ScopedAllocHooks(int FailAt = 0) : m_FailAt(FailAt) {
    assert(s_Active == nullptr && "one ScopedAllocHooks at a time");
    s_Active = this;
    m_PrevNew = kvn_SysLoadRelaxed(kvn_SysNewFunc);
    m_PrevDelete = kvn_SysLoadRelaxed(kvn_SysDeleteFunc);
    m_PrevNewArray = kvn_SysLoadRelaxed(kvn_SysNewArrayInfoFunc);
    m_PrevDeleteArray = kvn_SysLoadRelaxed(kvn_SysDeleteArrayFunc);
    kvn_SysStoreRelaxed(kvn_SysNewFunc, &New);
    kvn_SysStoreRelaxed(kvn_SysDeleteFunc, &Delete);
    kvn_SysStoreRelaxed(kvn_SysNewArrayInfoFunc, &NewArray);
    kvn_SysStoreRelaxed(kvn_SysDeleteArrayFunc, &DeleteArray);
  }
  ~ScopedAllocHooks() {
    kvn_SysStoreRelaxed(kvn_SysNewFunc, m_PrevNew);
    kvn_SysStoreRelaxed(kvn_SysDeleteFunc, m_PrevDelete);
    kvn_SysStoreRelaxed(kvn_SysNewArrayInfoFunc, m_PrevNewArray);
    kvn_SysStoreRelaxed(kvn_SysDeleteArrayFunc, m_PrevDeleteArray);
    s_Active = nullptr;
  }
  ScopedAllocHooks(const ScopedAllocHooks &) = delete;
  ScopedAllocHooks &operator=(const ScopedAllocHooks &) = delete;

  int NewCnt() const { return m_NewCnt.load(); }                  ///< object allocations
  int NewArrayCnt() const { return m_NewArrayCnt.load(); }        ///< array allocations
  int DeleteArrayCnt() const { return m_DeleteArrayCnt.load(); }  ///< non-null array releases
  /// Every array allocation so far, in order.
  std::vector<ArrayNew> ArrayNews() const {
    std::lock_guard<std::mutex> Lock(m_Mutex);
    return m_ArrayNews;
  }
  /// Starts counting from zero again; a pending failure stays where it was.
  void ClearCounts() {
    std::lock_guard<std::mutex> Lock(m_Mutex);
    m_NewCnt = m_NewArrayCnt = m_DeleteArrayCnt = 0;
    m_ArrayNews.clear();
  }

 private:
  // Counts one allocation and throws if it is the one to fail.
  void Allocating() {
    if (m_FailAt > 0 && ++m_AllocCnt == m_FailAt) throw std::bad_alloc();
  }
  static void *New(unsigned Size) {
    ScopedAllocHooks *H = s_Active;
    H->Allocating();
    ++H->m_NewCnt;
    return H->m_PrevNew(Size);
  }
  static void Delete(void *Ptr) { s_Active->m_PrevDelete(Ptr); }
  static void *NewArray(unsigned Size, const char *File, int Line) {
    ScopedAllocHooks *H = s_Active;
    H->Allocating();
    {
      std::lock_guard<std::mutex> Lock(H->m_Mutex);
      ++H->m_NewArrayCnt;
      H->m_ArrayNews.push_back({Size, File});
    }
    return H->m_PrevNewArray(Size, File, Line);
  }
  static void DeleteArray(void *Ptr) {
    if (Ptr != nullptr) ++s_Active->m_DeleteArrayCnt;
    s_Active->m_PrevDeleteArray(Ptr);
  }

  static inline ScopedAllocHooks *s_Active = nullptr;
  const int m_FailAt;
  std::atomic<int> m_AllocCnt{0};
  std::atomic<int> m_NewCnt{0}, m_NewArrayCnt{0}, m_DeleteArrayCnt{0};
  mutable std::mutex m_Mutex;           ///< guards m_ArrayNews
  std::vector<ArrayNew> m_ArrayNews;
  void *(*m_PrevNew)(unsigned);
  void (*m_PrevDelete)(void *);
  void *(*m_PrevNewArray)(unsigned, const char *, int);
  void (*m_PrevDeleteArray)(void *);
};

// A pool that records every request and serves it from a heap pool of its
// own, frames included; when FailAt > 0, the FailAt-th request throws
// std::bad_alloc instead.
class CountingPool : public kvn_CUtilMemPool {
 public:
  explicit CountingPool(int FailAt = 0) : m_FailAt(FailAt) {}
  void *Alloc(size_t Size, size_t Align) override {
    if (++m_Calls == m_FailAt) throw std::bad_alloc();
    m_Requests.emplace_back(Size, Align);
    m_Bytes += Size;
    return m_Heap.Alloc(Size, Align);
  }
  kvn_CUtilMemPoolPos GetPos() override { return m_Heap.GetPos(); }
  void SetPos(const kvn_CUtilMemPoolPos &Pos) override { m_Heap.SetPos(Pos); }
  /// The sizes of the requests served, in order.
  std::vector<size_t> Sizes() const {
    std::vector<size_t> Out;
    for (const auto &R : m_Requests) Out.push_back(R.first);
    return Out;
  }
  /// Forgets the requests so far (the heap keeps its blocks).
  void ClearCounts() {
    m_Requests.clear();
    m_Bytes = 0;
  }

  kvn_CUtilMemPoolHeap m_Heap;                        ///< serves every request
  std::vector<std::pair<size_t, size_t>> m_Requests;  ///< (size, alignment) of each request served
  size_t m_Bytes = 0;                                 ///< bytes served
  int m_Calls = 0;                                    ///< requests, the failed one included

 private:
  const int m_FailAt;
};

}  // namespace kvn_test
