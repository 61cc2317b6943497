// The frame walk over the collector's complete frames; it reads the buffer
// with the same frame reader as the reports, so its best and worst frames
// are theirs.
#include "lib/profile/lib_profile_frames.h"

#include "lib/profile/lib_profile_collect.h"
#include "lib/profile/lib_profile_eval.h"
#include "util/mempool/util_mempool.h"

kvn_CLibProfileFrameVisitor::~kvn_CLibProfileFrameVisitor() = default;

void kvn_CLibProfileCollect::WalkFrames(kvn_CUtilMemPool *Pool, kvn_CLibProfileFrameVisitor &Visitor) {
  const kvn_CLibProfileReportScope Scope(Pool);
  const kvn_CLibProfileFrameReader Reader = MakeReader();
  kvn_CLibProfileWalkInfo Info;
  Info.m_Pool = Scope.GetPool();
  Info.m_Interval = m_Interval;
  Info.m_TotTime = m_TotTime;
  Info.m_FrameCnt = m_FrameCnt;
  // The added threads' names, for the visitor to title their samples with.
  const char **Names = nullptr;
  if (m_ThreadEntryCnt > 0) {
    Names = kvn_UtilMemPoolAllocArray<const char *>(Info.m_Pool, m_ThreadEntryCnt + 1);
    Names[0] = "";
    for (int I = 0; I < m_ThreadEntryCnt; ++I) Names[I + 1] = m_ThreadEntries.Get()[I].m_Name;
  }
  Info.m_ThreadCnt = m_ThreadEntryCnt + 1;
  Info.m_ThreadNames = Names;
  for (;; ++Info.m_Pass) {
    Visitor.BeginPass(Info);
    kvn_CLibProfileFrameReader::Frame F;
    kvn_CLibProfileFrame Frame;
    while (Reader.NextFrame(F)) {
      Frame.m_Index = F.m_Index;
      Frame.m_Start = F.m_Start;
      Frame.m_Length = F.m_Length;
      Frame.m_SampleCnt = F.m_SampleCnt;
      Frame.m_Best = F.m_Best;
      Frame.m_Worst = F.m_Worst;
      if (!Visitor.VisitFrame(Frame)) continue;
      kvn_CLibProfileFrameReader::Sample S;
      for (int I = F.m_Begin; Reader.NextSample(I, F.m_End, S); I = S.m_Next)
        Visitor.VisitSample(kvn_CLibProfileSample(Reader.m_Data + S.m_Names, S.m_NameCnt, S.m_Thread));
    }
    if (!Visitor.EndPass(Info)) return;
  }
}
