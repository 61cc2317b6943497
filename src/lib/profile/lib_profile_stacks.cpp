// The stack report: the samples of the complete frames grouped by their
// whole stack, for flame graphs. It reads the buffer with the report's frame
// reader and groups with its find-or-insert; everything it builds lives in
// the report's pool, and the names stay in the sample buffer.
#include "lib/profile/lib_profile_collect.h"
#include "lib/profile/lib_profile_eval.h"
#include "lib/profile/lib_profile_folded.h"
#include "util/base/util_sort.h"
#include "util/base/util_tree.h"
#include "util/mempool/util_mempool.h"
#include "util/mempool/util_mempool_array.h"

namespace {

// One distinct stack; its names stay in the sample buffer.
struct kvn_CLibProfileStack {
  const char *const *m_Names = nullptr;  ///< innermost first, as the buffer holds them
  int m_NameCnt = 0;
  int m_CntAll = 0;
  int m_CntBest = 0;
  int m_CntWorst = 0;
  const char *m_Text = nullptr;  ///< the stack text, in the pool, once the stacks are grouped
};

struct kvn_CLibProfileStackKey {
  const char *const *m_Names;
  int m_NameCnt;
};

// Stacks by their names' characters, outermost first; a stack that is the
// outer part of another comes first.
int CompareStacks(const char *const *A, int ACnt, const char *const *B, int BCnt) {
  for (int K = 1; K <= ACnt && K <= BCnt; ++K) {
    const int R = CompareNames(A[ACnt - K], B[BCnt - K]);
    if (R != 0) return R;
  }
  return ACnt < BCnt ? -1 : ACnt > BCnt ? 1 : 0;
}

// Descending count, then the stack text, then the names (two stacks can
// write the same text: "a;b" as one name is written "a_b", like "a_b").
struct kvn_CLibProfileStackCompare {
  bool Less(const kvn_CLibProfileStack *A, const kvn_CLibProfileStack *B) const {
    if (A->m_CntAll != B->m_CntAll) return A->m_CntAll > B->m_CntAll;
    const int R = CompareNames(A->m_Text, B->m_Text);
    if (R != 0) return R < 0;
    return CompareStacks(A->m_Names, A->m_NameCnt, B->m_Names, B->m_NameCnt) < 0;
  }
};

// The stack text in the pool: outermost name first, joined by ";", each
// name as the folded text writes it.
const char *StackText(kvn_CUtilMemPool *Pool, const char *const *Names, int NameCnt) {
  if (NameCnt == 0) return kvn_LibProfileFoldedIdle;
  size_t Len = NameCnt - 1;
  for (int K = 0; K < NameCnt; ++K) Len += kvn_LibProfileFoldedNameLen(Names[K]);
  char *Text = kvn_UtilMemPoolAllocArray<char>(Pool, Len + 1);
  char *Out = Text;
  for (int K = NameCnt; K-- > 0;) {
    kvn_LibProfilePutFoldedName(Names[K], K == 0, [&Out](char C) { *Out++ = C; });
    if (K != 0) *Out++ = ';';
  }
  *Out = '\0';
  return Text;
}

// The tree tests, found by argument-dependent lookup in this namespace.
bool kvn_UtilTreeLess(kvn_CLibProfileStack *const &S, const kvn_CLibProfileStackKey &K) {
  return CompareStacks(S->m_Names, S->m_NameCnt, K.m_Names, K.m_NameCnt) < 0;
}
bool kvn_UtilTreeEqual(kvn_CLibProfileStack *const &S, const kvn_CLibProfileStackKey &K) {
  return CompareStacks(S->m_Names, S->m_NameCnt, K.m_Names, K.m_NameCnt) == 0;
}

using kvn_CLibProfileStackTree = kvn_CUtilTree<kvn_CLibProfileStack *>;
using kvn_CLibProfileStackArray = kvn_CUtilMemPoolArray<kvn_CLibProfileStack *>;

// Counts every sample of Thread in the complete frames that Reader gives
// under its stack in Tree, nodes and stacks from Pool.
void CountStacks(kvn_CUtilMemPool *Pool, const kvn_CLibProfileFrameReader &Reader, int Thread,
                 kvn_CLibProfileStackTree &Tree) {
  KVN_LIB_PROFILE_ASSERT_LOCKED("CountStacks");
  kvn_CLibProfileFrameReader::Frame F;
  while (Reader.NextFrame(F)) {
    kvn_CLibProfileFrameReader::Sample Smp;
    for (int I = F.m_Begin; Reader.NextSample(I, F.m_End, Smp); I = Smp.m_Next) {
      if (Smp.m_Thread != Thread) continue;
      const int NameCnt = Smp.m_NameCnt;
      const kvn_CLibProfileStackKey Key{Reader.m_Data + Smp.m_Names, NameCnt};
      kvn_CLibProfileStack *Stack = kvn_LibProfileFindOrInsert(Pool, Tree, Key, [&] {
        auto *S = new (Pool) kvn_CLibProfileStack;
        S->m_Names = Key.m_Names;
        S->m_NameCnt = NameCnt;
        return S;
      });
      ++Stack->m_CntAll;
      if (F.m_Best) ++Stack->m_CntBest;
      if (F.m_Worst) ++Stack->m_CntWorst;
    }
  }
}

// The stacks of Tree in Array, each with its text, in report order.
void SortStacks(kvn_CUtilMemPool *Pool, const kvn_CLibProfileStackTree &Tree, kvn_CLibProfileStackArray &Array) {
  KVN_LIB_PROFILE_ASSERT_LOCKED("SortStacks");
  for (auto *Node = Tree.GetFirst(); Node != nullptr; Node = Node->GetNext()) {
    Node->m_Val->m_Text = StackText(Pool, Node->m_Val->m_Names, Node->m_Val->m_NameCnt);
    Array.Add(Pool, Node->m_Val);
  }
  kvn_CUtilSortRange<kvn_CLibProfileStack *> Range(Array.GetCnt(), Array.GetPtr());
  kvn_CLibProfileStackCompare Cmp;
  kvn_UtilSort(Range, Cmp);
}

// One message per stack of Array, in its order.
void ShowStacks(kvn_CUtilMsgHandler *MsgHandler, const kvn_CUtilStr &Info, const kvn_CLibProfileStackArray &Array) {
  KVN_LIB_PROFILE_ASSERT_LOCKED("ShowStacks");
  kvn_CUtilMsg Msg;
  const int Cnt = Array.GetCnt();
  for (int I = 0; I < Cnt; ++I) {
    const kvn_CLibProfileStack *S = Array[I];
    kvn_LibProfileSendMsg(MsgHandler, Msg, "app/player/player.profile_stack",
                          "Profile: Stack [1] Best: [2] Worst: [3] All: [4] '[5]'", Info,
                          kvn_CUtilStrUtil::StrOfIntps(I, 5, 0), kvn_CUtilStrUtil::StrOfIntps(S->m_CntBest, 6, 0),
                          kvn_CUtilStrUtil::StrOfIntps(S->m_CntWorst, 6, 0),
                          kvn_CUtilStrUtil::StrOfIntps(S->m_CntAll, 6, 0), S->m_Text);
  }
}

}  // namespace

void kvn_CLibProfileCollect::ReportStacks(kvn_CUtilMemPool *Pool) {
  const kvn_CLibProfileReportScope Scope(Pool);
  Pool = Scope.GetPool();
  const kvn_CLibProfileFrameReader Reader = MakeReader();
  kvn_CUtilMsg Msg;
  // With added threads, every thread's stacks after its thread message,
  // the constructing thread's first: a Report just before ends in the last
  // added thread's part, which unmarked lines would seem to continue.
  for (int Thread = 0; Thread <= m_ThreadEntryCnt; ++Thread) {
    const kvn_CUtilMemPoolFrm Frm(Pool);
    if (Thread > 0) SendThreadMsg(Msg, Thread - 1);
    else if (m_ThreadEntryCnt > 0)
      kvn_LibProfileSendMsg(m_MsgHandler.Get(), Msg, "app/player/player.profile_thread", "Profile: Thread [1]",
                            m_Info, kvn_LibProfileMainThreadName);
    kvn_CLibProfileStackTree Tree;
    CountStacks(Pool, Reader, Thread, Tree);
    kvn_CLibProfileStackArray Array;
    SortStacks(Pool, Tree, Array);
    ShowStacks(m_MsgHandler.Get(), m_Info, Array);
  }
}
