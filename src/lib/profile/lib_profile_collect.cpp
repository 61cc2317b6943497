// The collector's lifecycle, sampling thread and frame marks.
#include "lib/profile/lib_profile_collect.h"

#include <cmath>

#include "util/base/util_mutexlock.h"

namespace {

constexpr int kDefaultSampleLimit = 0x100000;
constexpr float kDefaultInterval = 0.001f;

}  // namespace

void SendMsg(kvn_CUtilMsgHandler *MsgHandler, const kvn_CUtilMsg &Msg) {
  if (MsgHandler != nullptr) MsgHandler->Report(1, Msg);
}

kvn_CLibProfileCollect::kvn_CLibProfileCollect(kvn_CUtilMsgHandler *MsgHandler,
                                               const kvn_CUtilStr &Info, int SampleLimit,
                                               float Interval)
    : m_Activity(kvn_SysThreadGetCurrent()) {
  m_MsgHandler = MsgHandler;
  m_Info = Info;
  m_SampleLimit = SampleLimit <= 0 ? kDefaultSampleLimit : SampleLimit;
  m_SampleCnt = 0;
  m_FrameSampleCnt = 0;
  // Throws std::bad_alloc for a limit whose byte size the hook cannot take:
  // the members built so far are destroyed, which puts the standard hooks
  // back and releases the handler reference.
  m_SampleArray.Alloc(m_SampleLimit);
  m_SampleEndMark.Alloc(0);
  // A non-finite interval would make the sampling thread sleep forever and
  // destruction wait for it.
  m_Interval = (Interval > 0 && std::isfinite(Interval)) ? Interval : kDefaultInterval;
  m_TotTime = 0;
  m_PrevActivityCnt = 0;
  m_TotActivityCnt = 0;
  m_Running = false;
  m_FirstFrame = true;
  m_FinishThread = false;
  ThreadCreate(0);
  ThreadSetPriority(2);
}

kvn_CLibProfileCollect::~kvn_CLibProfileCollect() {
  SetFinishThread();
  ThreadResume();
  ThreadWaitFinished();
}

void kvn_CLibProfileCollect::Start() {
  kvn_CUtilMutexLock Lock(&kvn_CLibProfileActivity::m_Mutex);
  if (m_Running) return;
  ThreadResume();
  m_Running = true;
  m_FirstFrame = true;
}

void kvn_CLibProfileCollect::Stop() {
  kvn_CUtilMutexLock Lock(&kvn_CLibProfileActivity::m_Mutex);
  if (!m_Running) return;
  // Suspending under the lock: the sampling thread is not inside the lock
  // now, and the held flag is visible to it once it next acquires.
  ThreadSuspend();
  m_Running = false;
  m_FirstFrame = true;
}

void kvn_CLibProfileCollect::Reset() {
  kvn_CUtilMutexLock Lock(&kvn_CLibProfileActivity::m_Mutex);
  Stop();
  m_FrameSampleCnt = 0;
  m_SampleCnt = 0;
  m_Running = false;
  m_FirstFrame = true;
  m_TotTime = 0;
  m_TotActivityCnt = 0;
}

int kvn_CLibProfileCollect::ThreadMain() {
  const float Interval = m_Interval;
  for (;;) {
    if (GetFinishThread()) return 0;
    kvn_SysSleep(Interval);
    CatchSample();
  }
}

void kvn_CLibProfileCollect::CatchSample() {
  kvn_CUtilMutexLock Lock(&kvn_CLibProfileActivity::m_Mutex);
  const char **Data = m_SampleArray.Get();
  int Cnt = m_SampleCnt;
  const int Limit = m_SampleLimit;
  // Innermost first; names that do not fit are dropped (the sample is cut).
  for (const kvn_CSysActivityLayer *L = kvn_CLibProfileActivity::m_Root; L != nullptr && Cnt < Limit;
       L = L->m_Prev) {
    if (L->m_Name != nullptr) Data[Cnt++] = L->m_Name;
  }
  if (Cnt < Limit) Data[Cnt++] = m_SampleEndMark.Get();
  m_SampleCnt = Cnt;
}

void kvn_CLibProfileCollect::SetFinishThread() {
  kvn_CUtilMutexLock Lock(&kvn_CLibProfileActivity::m_Mutex);
  m_FinishThread = true;
}

bool kvn_CLibProfileCollect::GetFinishThread() {
  kvn_CUtilMutexLock Lock(&kvn_CLibProfileActivity::m_Mutex);
  return m_FinishThread;
}

void kvn_CLibProfileCollect::CatchFrame() {
  kvn_CUtilMutexLock Lock(&kvn_CLibProfileActivity::m_Mutex);
  if (!m_Running) return;
  const int64_t Prev = m_PrevActivityCnt;
  const int64_t Cur = kvn_CLibProfileActivity::m_Cnt;
  m_PrevActivityCnt = Cur;
  const float FrameTime = m_TimeState.Update();
  if (m_FirstFrame) {
    m_FirstFrame = false;
    m_SampleCnt = m_FrameSampleCnt;
    return;
  }
  // Once the buffer is full its frames no longer change, so neither may the
  // totals that the report divides by their number.
  if (m_FrameSampleCnt == m_SampleLimit) return;
  const bool HasSamples = m_SampleCnt > m_FrameSampleCnt;
  if (HasSamples && m_SampleCnt >= m_SampleLimit) {
    // No room for the frame end: this frame never closes and adds nothing.
    m_FrameSampleCnt = m_SampleCnt;
  } else {
    m_TotTime += FrameTime;
    m_TotActivityCnt += static_cast<uint32_t>(Cur - Prev);
    if (!HasSamples) return;
    m_SampleArray.Get()[m_SampleCnt++] = nullptr;
    m_FrameSampleCnt = m_SampleCnt;
    if (m_SampleCnt < m_SampleLimit) return;
  }
  // The buffer is full, whether the last position took a name, a marker or
  // this frame end: say so once per fill.
  kvn_CUtilMsg Msg;
  Msg.m_Code = "app/player/player.profile_full";
  Msg.m_Text = "Profile: Sample limit [1] reached. No more data will be collected. ";
  Msg.AddInfo(m_Info);
  Msg.AddInfo(kvn_CUtilStrUtil::StrOfIntps(m_SampleLimit, 0, 0));
  SendMsg(m_MsgHandler.Get(), Msg);
}
