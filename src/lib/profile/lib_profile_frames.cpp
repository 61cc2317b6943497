// The frame walk over the collector's complete frames; it reads the buffer
// with the same frame reader as the reports, so its best and worst frames
// are theirs.
#include "lib/profile/lib_profile_frames.h"

#include "lib/profile/lib_profile_collect.h"
#include "lib/profile/lib_profile_eval.h"

kvn_CLibProfileFrameVisitor::~kvn_CLibProfileFrameVisitor() = default;

void kvn_CLibProfileCollect::WalkFrames(kvn_CUtilMemPool *Pool, kvn_CLibProfileFrameVisitor &Visitor) {
  const kvn_CLibProfileReportScope Scope(Pool);
  const kvn_CLibProfileFrameReader Reader(m_SampleArray.Get(), m_SampleEndMark.Get(), m_FrameSampleCnt);
  kvn_CLibProfileWalkInfo Info;
  Info.m_Pool = Scope.GetPool();
  Info.m_Interval = m_Interval;
  Info.m_TotTime = m_TotTime;
  for (;; ++Info.m_Pass) {
    Visitor.BeginPass(Info);
    kvn_CLibProfileFrameReader::Frame F;
    kvn_CLibProfileFrame Frame;
    for (int Begin = 0; Reader.NextFrame(Begin, F); Begin = F.m_End + 1, ++Frame.m_Index) {
      Frame.m_SampleCnt = F.m_SampleCnt;
      Frame.m_Best = F.m_Best;
      Frame.m_Worst = F.m_Worst;
      if (!Visitor.VisitFrame(Frame)) continue;
      int NameCnt;
      for (int I = F.m_Begin; Reader.NextSample(I, F.m_End, NameCnt); I += NameCnt + 1)
        Visitor.VisitSample(kvn_CLibProfileSample(Reader.m_Data + I, NameCnt));
    }
    if (!Visitor.EndPass(Info)) return;
  }
}
