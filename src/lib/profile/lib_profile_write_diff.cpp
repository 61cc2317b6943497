// The diff file: the call trees of all frames written as collapsed stacks
// with two counts, samples per best and per worst frame; an added thread's
// stacks follow the constructing thread's, each under the thread's name.
#include "lib/profile/lib_profile_folded.h"
#include "lib/profile/lib_profile_writeout.h"

namespace {

using namespace kvn_LibProfileWriter;

// The per-frame counts of a stack that ends at N, and the end of its line.
void PutDiffCounts(const CallTreeBuilder &T, const CallNode &N, OutBuf &Out) {
  for (int C = kBest; C <= kWorst; ++C) {
    Out.Put(' ');
    Out.PutNumber(double(N.m_SelfCnt[C]) / double(T.m_FrameCnt[C]));  // a stack means a frame of its class
  }
  Out.Put('\n');
}

// The lines of one thread's tree from Root; each stack after Thread and
// ";" when Thread is not null.
void WriteStacks(const CallTreeBuilder &T, const CallNode &Root, const char *Thread, OutBuf &Out) {
  auto PutThread = [&] {
    if (Thread == nullptr) return;
    kvn_LibProfilePutFoldedName(Thread, false, [&Out](char C) { Out.Put(C); });  // never innermost
    Out.Put(';');
  };
  if (Root.m_SelfCnt[kAll] > 0) {
    PutThread();
    Out.Put(kvn_LibProfileFoldedIdle);
    PutDiffCounts(T, Root, Out);
  }
  // Depth first, so the nodes of the path to N are the first N->m_Depth
  // slots of Path: each was set when its node was visited, and every node
  // visited since at a smaller depth is one of N's ancestors.
  kvn_CUtilMemPoolArray<const CallNode *> Path;
  for (const CallNode *N = Root.m_FirstChild; N != nullptr; N = CallTreeBuilder::Next(N)) {
    if (N->m_Depth <= Path.GetCnt()) Path.GetPtr()[N->m_Depth - 1] = N;
    else Path.Add(T.m_Pool, N);
    if (N->m_SelfCnt[kAll] == 0) continue;
    PutThread();
    for (int I = 0; I < N->m_Depth; ++I) {
      if (I > 0) Out.Put(';');
      kvn_LibProfilePutFoldedName(Path.GetPtr()[I]->m_Name, I + 1 == N->m_Depth, [&Out](char C) { Out.Put(C); });
    }
    PutDiffCounts(T, *N, Out);
  }
}

// The constructing thread's lines, then each added thread's under its name.
void WriteDiff(CallTreeBuilder &T, OutBuf &Out) {
  WriteStacks(T, T.m_Root, nullptr, Out);
  for (int Thread = 1; Thread < T.m_ThreadCnt; ++Thread)
    WriteStacks(T, T.RootOf(Thread), T.m_ThreadNames[Thread], Out);
}

}  // namespace

bool kvn_LibProfileWriteFoldedDiff(kvn_CLibProfileCollect &Collect, kvn_CUtilMemPool *Pool,
                                   const kvn_CLibProfileWriteOut &Out) {
  return WriteCallTree(Collect, Pool, Out, WriteDiff);
}

