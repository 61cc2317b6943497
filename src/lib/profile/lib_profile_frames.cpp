// The frame walk over the collector's complete frames; it reads the buffer
// with the same frame reader as the reports, so its best and worst frames
// are theirs.
#include "lib/profile/lib_profile_frames.h"

#include "lib/profile/lib_profile_collect.h"
#include "lib/profile/lib_profile_eval.h"
#include "lib/profile/lib_profile_record.h"
#include "util/mempool/util_mempool.h"

kvn_CLibProfileFrameVisitor::~kvn_CLibProfileFrameVisitor() = default;

void kvn_CLibProfileCollect::WalkFrames(kvn_CUtilMemPool *Pool, kvn_CLibProfileFrameVisitor &Visitor) {
  // A write-out of the recorder walks the frames it copied, whatever
  // writer it calls (lib_profile_record.h).
  if (const kvn_CLibProfileWalkOverride *const O = kvn_LibProfileWalkOverride(); O != nullptr && O->m_Collect == this) {
    const kvn_CUtilMemPoolFrm Frm(Pool);
    WalkView(O->m_View, Pool, Visitor, O->m_SlowFrame);
    return;
  }
  kvn_CLibProfileReadScope Scope(Pool);
  const kvn_CLibProfileView View = TakeView(Scope);
  WalkView(View, Scope.GetPool(), Visitor, -1);
}

void kvn_CLibProfileCollect::WalkView(const kvn_CLibProfileView &View, kvn_CUtilMemPool *Pool,
                                      kvn_CLibProfileFrameVisitor &Visitor, int SlowFrame) {
  KVN_LIB_PROFILE_ASSERT_READABLE(View, "WalkFrames");
  const kvn_CLibProfileFrameReader Reader = View.Reader();
  kvn_CLibProfileWalkInfo Info;
  Info.m_Pool = Pool;
  Info.m_Interval = m_Interval;
  Info.m_TotTime = View.m_TotTime;
  Info.m_FrameCnt = View.m_FrameCnt;
  Info.m_QueuedUnit = double(kvn_LibProfileQuantumNanos(m_Interval)) * 1e-9;
  Info.m_SlowFrame = SlowFrame >= 0 && SlowFrame < View.m_FrameCnt ? SlowFrame : -1;
  // The added threads' names, for the visitor to title their samples with.
  const char **Names = nullptr;
  if (View.m_ThreadEntryCnt > 0) {
    Names = kvn_UtilMemPoolAllocArray<const char *>(Info.m_Pool, View.m_ThreadEntryCnt + 1);
    Names[0] = "";
    for (int I = 0; I < View.m_ThreadEntryCnt; ++I) Names[I + 1] = View.m_ThreadNames[I];
  }
  Info.m_ThreadCnt = View.m_ThreadEntryCnt + 1;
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
        Visitor.VisitSample(
            kvn_CLibProfileSample(Reader.m_Data + S.m_Names, S.m_NameCnt, S.m_Thread, S.m_State, S.m_Queued));
    }
    if (!Visitor.EndPass(Info)) return;
  }
}
