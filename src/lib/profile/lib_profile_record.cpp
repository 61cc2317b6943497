// The collector's recorder mode (lib_profile_record.h): its settings, the
// ring's commit of a tick and close of a frame, the view that readers take
// of the buffer in either mode, hitch detection and the writer thread.
#include "lib/profile/lib_profile_record.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include <unistd.h>

#include "lib/profile/lib_profile_write.h"
#include "util/base/util_mutexlock.h"
#include "util/mempool/util_mempool.h"

namespace {

thread_local const kvn_CLibProfileWalkOverride *t_WalkOverride = nullptr;

// Sets the calling thread's walk override for its lifetime.
struct OverrideScope {
  explicit OverrideScope(const kvn_CLibProfileWalkOverride *O) { t_WalkOverride = O; }
  ~OverrideScope() { t_WalkOverride = nullptr; }
};

// Most readers copying the ring at once; a reader beyond them copies with
// the lock held.
constexpr int kMaxPins = 8;
int64_t g_Pins[kMaxPins] = {-1, -1, -1, -1, -1, -1, -1, -1};  // guarded by the module lock

// The lowest position a reader copies now, or INT64_MAX.
int64_t LowestPin() {
  int64_t Low = INT64_MAX;
  for (int64_t P : g_Pins)
    if (P >= 0 && P < Low) Low = P;
  return Low;
}

}  // namespace

const kvn_CLibProfileWalkOverride *kvn_LibProfileWalkOverride() { return t_WalkOverride; }

class kvn_CLibProfileRecorderState::Writer : public kvn_CUtilThread {
 public:
  KVN_UTIL_DECLARE_ALLOC
  explicit Writer(kvn_CLibProfileCollect *C) : m_C(C) {}
  int ThreadMain() override {
    m_C->RecWriterMain();
    return 0;
  }

 private:
  kvn_CLibProfileCollect *m_C;
};

kvn_CLibProfileRecorderState::~kvn_CLibProfileRecorderState() { delete m_Thread; }

void kvn_LibProfileRecorderJoin(kvn_CLibProfileRecorderState &R) {
  if (R.m_Thread != nullptr) R.m_Thread->ThreadWaitFinished();
}

bool kvn_CLibProfileCollect::SetRecorder(const kvn_CLibProfileRecorder &S) {
  const bool Folder = S.m_Folder != nullptr && S.m_Folder[0] != '\0';
  if (!(S.m_HitchMs >= 0 && std::isfinite(S.m_HitchMs) && S.m_HitchMedianFactor >= 0 &&
        std::isfinite(S.m_HitchMedianFactor) && S.m_MedianFrameCnt >= 1 &&
        S.m_MedianFrameCnt <= kvn_CLibProfileRecorderState::kMaxRecent && S.m_FramesBefore >= 0 &&
        S.m_FramesBefore <= 100000 && S.m_FramesAfter >= 0 && S.m_FramesAfter <= 100000 &&
        S.m_MinIntervalSec >= 0 && std::isfinite(S.m_MinIntervalSec) && S.m_MaxWriteOutCnt >= 0))
    return false;
  kvn_CUtilMutexLock Lock(&kvn_LibProfileMutex());
  if (m_Running || getpid() != m_Pid) return false;
  if (m_Rec == nullptr) {
    // Taken once; nothing is kept when any part fails. The buffer's
    // positions become a ring from the frame in progress on.
    kvn_CLibProfileRecorderState *R = nullptr;
    try {
      R = new kvn_CLibProfileRecorderState;
      R->m_ScratchCap = std::min(std::max(m_SampleLimit / 4, 2), kvn_CLibProfileRecorderState::kMaxScratch);
      R->m_Scratch.Alloc(R->m_ScratchCap);
      R->m_FrameCap = m_SampleLimit / 2 + 1;
      R->m_Frames.Alloc(R->m_FrameCap);
      R->m_PairCap = m_SampleLimit / 2 + 1;
      R->m_Pairs.Alloc(R->m_PairCap);
      R->m_Thread = new kvn_CLibProfileRecorderState::Writer(this);
    } catch (...) {
      delete R;
      return false;
    }
    // Every page of the ring is touched now, once: a frame ring of half a
    // position per frame fills for hours before it wraps, and the resident
    // memory of a recorder left on must be what it is after its first
    // minute, not creep up by a few kilobytes a second until then. About a
    // millisecond per 4 MB, before the first Start.
    std::memset(static_cast<void *>(m_SampleArray.Get()), 0, sizeof(const char *) * size_t(m_SampleLimit));
    std::memset(static_cast<void *>(m_FrameTimes.Get()), 0, sizeof(float) * size_t(m_SampleLimit / 2 + 1));
    std::memset(static_cast<void *>(R->m_Scratch.Get()), 0, sizeof(const char *) * size_t(R->m_ScratchCap));
    std::memset(static_cast<void *>(R->m_Frames.Get()), 0, sizeof(kvn_CLibProfileRecFrame) * size_t(R->m_FrameCap));
    std::memset(static_cast<void *>(R->m_Pairs.Get()), 0, sizeof(kvn_CLibProfileRecPair) * size_t(R->m_PairCap));
    // Set before the thread starts, which reads it from its first line on.
    m_Rec = R;
    if (!R->m_Thread->ThreadCreate(1)) {
      m_Rec = nullptr;
      delete R;
      return false;
    }
    // What batch mode collected stays no part of the ring: the ring starts
    // empty, as after a Reset.
    m_FrameSampleCnt = m_SampleCnt = 0;
    m_FrameCnt = 0;
    m_TotTime = 0;
    m_TotActivityCnt = 0;
    m_TotLateCnt = 0;
  }
  m_Rec->m_Settings = S;
  m_Rec->m_Folder = Folder ? S.m_Folder : "";
  m_Rec->m_Settings.m_Folder = m_Rec->m_Folder.GetChars();
  return true;
}

bool kvn_CLibProfileCollect::RecCommit(const char *const *Scratch, int Cnt) {
  KVN_LIB_PROFILE_ASSERT_LOCKED("RecCommit");
  kvn_CLibProfileRecorderState &R = *m_Rec;
  const int64_t Limit = m_SampleLimit;
  // The tick and one more position, for the frame end that may follow, must
  // fit below the oldest held position (and the oldest a reader copies)
  // plus the buffer's length. Frames that must make room go with a 1/64 of
  // the buffer to spare, so that a reader's copy seldom meets a tick without
  // room.
  if (R.m_WritePos + Cnt + 1 > R.m_HeadPos + Limit) {
    const int64_t Want = R.m_WritePos + Cnt + 1 + Limit / 64;
    while (R.m_HeadFrame < R.m_NextFrame && Want > R.m_HeadPos + Limit) {
      const int Slot = static_cast<int>(R.m_HeadFrame % R.m_FrameCap);
      R.m_HeadPos += R.m_Frames.Get()[Slot].m_Positions;
      R.m_HeadPair += R.m_Frames.Get()[Slot].m_PairCnt;
      ++R.m_HeadFrame;
    }
  }
  const int64_t Bound = std::min(R.m_HeadPos, LowestPin()) + Limit;
  if (R.m_WritePos + Cnt + 1 > Bound) {
    ++R.m_DroppedTicks;
    return false;
  }
  const char **const Data = m_SampleArray.Get();
  int At = R.Phys(R.m_WritePos, m_SampleLimit);
  const int First = std::min(Cnt, m_SampleLimit - At);
  std::memcpy(Data + At, Scratch, sizeof(const char *) * First);
  std::memcpy(Data, Scratch + First, sizeof(const char *) * (Cnt - First));
  R.m_WritePos += Cnt;
  return true;
}

bool kvn_CLibProfileCollect::RecMark(float FrameTime, uint64_t ActivityDelta, int LateCnt) {
  KVN_LIB_PROFILE_ASSERT_LOCKED("RecMark");
  kvn_CLibProfileRecorderState &R = *m_Rec;
  m_FrameTime += FrameTime;
  m_FrameActivityCnt += ActivityDelta;
  R.m_FrameLateCnt += LateCnt;
  // A mark without a sample since the last frame end merges into the frame
  // in progress, as in batch mode.
  if (R.m_WritePos == R.m_FrameEndPos) return false;
  // Every commit left one position for this frame end.
  assert(R.m_WritePos < std::min(R.m_HeadPos, LowestPin()) + m_SampleLimit && "RecMark: no room for the frame end");
  m_SampleArray.Get()[R.Phys(R.m_WritePos++, m_SampleLimit)] = nullptr;
  const int64_t F = R.m_NextFrame++;
  const int Slot = static_cast<int>(F % R.m_FrameCap);
  assert(R.m_NextFrame - R.m_HeadFrame <= R.m_FrameCap && "RecMark: the frame ring overflows");
  const float Length = m_FrameTime;
  m_FrameTimes.Get()[Slot] = Length;
  R.m_Frames.Get()[Slot] = {static_cast<uint32_t>(R.m_WritePos - R.m_FrameEndPos),
                            static_cast<uint32_t>(std::min<uint64_t>(m_FrameActivityCnt, UINT32_MAX)),
                            static_cast<uint16_t>(std::min(R.m_FrameLateCnt, 0xffff)), 0};
  R.m_FrameEndPos = R.m_WritePos;
  const double Start = R.m_Clock;
  R.m_Clock += Length;
  m_FrameTime = 0;
  m_FrameActivityCnt = 0;
  R.m_FrameLateCnt = 0;

  // Hitch: longer than every threshold set. The relative one waits for a
  // quarter of its frames; the median is recomputed while they come, then
  // every 16th frame (nth_element over at most kMaxRecent floats).
  const kvn_CLibProfileRecorder &S = R.m_Settings;
  const int MedianCnt = S.m_MedianFrameCnt;
  bool Hitch = S.m_Folder[0] != '\0' && (S.m_HitchMs > 0 || S.m_HitchMedianFactor > 0);
  if (S.m_HitchMs > 0) Hitch = Hitch && double(Length) * 1000.0 > double(S.m_HitchMs);
  if (S.m_HitchMedianFactor > 0)
    Hitch = Hitch && R.m_RecentCnt >= std::max(1, MedianCnt / 4) && Length > S.m_HitchMedianFactor * R.m_Median;
  if (Hitch && R.m_Pending.m_Frame < 0 && R.m_WriteOutCnt < S.m_MaxWriteOutCnt &&
      (R.m_WriteOutCnt == 0 || Start - R.m_LastHitchStart >= S.m_MinIntervalSec)) {
    R.m_Pending = {F, Start, Length, R.m_Generation};
    ++R.m_WriteOutCnt;
    R.m_LastHitchStart = Start;
  }
  R.m_Recent[R.m_RecentNext] = Length;
  R.m_RecentNext = (R.m_RecentNext + 1) % MedianCnt;
  if (R.m_RecentCnt < MedianCnt) ++R.m_RecentCnt;
  if (R.m_RecentCnt < MedianCnt || ++R.m_SinceMedian >= 16) {
    R.m_SinceMedian = 0;
    float Copy[kvn_CLibProfileRecorderState::kMaxRecent];
    std::copy(R.m_Recent, R.m_Recent + R.m_RecentCnt, Copy);
    std::nth_element(Copy, Copy + R.m_RecentCnt / 2, Copy + R.m_RecentCnt);
    R.m_Median = Copy[R.m_RecentCnt / 2];
  }
  // Handed over once its frames after are complete: the writer waits for
  // the lock, which this mark holds until the frame's pairs are in.
  // One waits for the writer at most; a later one stays pending until the
  // writer takes the one before (RecHandOver).
  RecHandOver(R, F);
  return true;
}

void kvn_CLibProfileCollect::RecHandOver(kvn_CLibProfileRecorderState &R, int64_t LastFrame) {
  KVN_LIB_PROFILE_ASSERT_LOCKED("RecHandOver");
  if (R.m_Pending.m_Frame < 0 || R.m_Due.m_Frame >= 0 ||
      (LastFrame >= 0 && LastFrame < R.m_Pending.m_Frame + R.m_Settings.m_FramesAfter))
    return;
  R.m_Due = R.m_Pending;
  R.m_Pending.m_Frame = -1;
  R.m_Wake.fetch_add(1);
  R.m_Wake.notify_one();
}

void kvn_CLibProfileCollect::RecPushPair(int Entry, uint64_t ActivityCnt) {
  KVN_LIB_PROFILE_ASSERT_LOCKED("RecPushPair");
  kvn_CLibProfileRecorderState &R = *m_Rec;
  assert(R.m_NextPair - R.m_HeadPair < R.m_PairCap && "RecPushPair: the pair ring overflows");
  R.m_Pairs.Get()[R.m_NextPair++ % R.m_PairCap] = {static_cast<uint32_t>(Entry),
                                                   static_cast<uint32_t>(std::min<uint64_t>(ActivityCnt, UINT32_MAX))};
  ++R.m_Frames.Get()[(R.m_NextFrame - 1) % R.m_FrameCap].m_PairCnt;
}

kvn_CLibProfileView kvn_CLibProfileCollect::TakeView(kvn_CLibProfileReadScope &Scope) {
  KVN_LIB_PROFILE_ASSERT_LOCKED("TakeView");
  kvn_CUtilMemPool *const Pool = Scope.GetPool();
  kvn_CLibProfileView V;
  V.m_Mark = m_SampleEndMark.Get();
  V.m_Tags = m_ThreadTags.Get();
  V.m_ThreadEntryCnt = m_ThreadEntryCnt;
  // The entries' names are copied in either mode: a write-out may outlive
  // the entries (a Reset drops those of ended threads).
  const char **Names = nullptr;
  uint64_t *Acts = nullptr;
  kvn_CLibProfileBusyTotal *Busy = nullptr;
  if (m_ThreadEntryCnt > 0) {
    Names = kvn_UtilMemPoolAllocArray<const char *>(Pool, static_cast<size_t>(m_ThreadEntryCnt));
    Acts = kvn_UtilMemPoolAllocArray<uint64_t>(Pool, static_cast<size_t>(m_ThreadEntryCnt));
    Busy = kvn_UtilMemPoolAllocArray<kvn_CLibProfileBusyTotal>(Pool, static_cast<size_t>(m_ThreadEntryCnt));
  }
  V.m_MainBusy = m_States.m_Main;
  for (int I = 0; I < m_ThreadEntryCnt; ++I) {
    const char *const N = m_ThreadEntries.Get()[I].m_Name;
    const size_t Len = std::strlen(N);
    char *Copy = kvn_UtilMemPoolAllocArray<char>(Pool, Len + 1);
    std::memcpy(Copy, N, Len + 1);
    Names[I] = Copy;
    Acts[I] = m_ThreadEntries.Get()[I].m_TotActivityCnt;
    Busy[I] = m_ThreadEntries.Get()[I].m_Busy;
  }
  V.m_ThreadBusy = Busy;
  V.m_ThreadNames = Names;
  V.m_ThreadActivityCnt = Acts;
  if (m_Rec == nullptr) {
    V.m_Data = m_SampleArray.Get();
    V.m_End = m_FrameSampleCnt;
    V.m_Lengths = m_FrameTimes.Get();
    V.m_FrameCnt = m_FrameCnt;
    V.m_TotTime = m_TotTime;
    V.m_TotActivityCnt = m_TotActivityCnt;
    V.m_TotLateCnt = m_TotLateCnt;
    return V;
  }
  kvn_CLibProfileRecorderState &R = *m_Rec;
  const int64_t P0 = R.m_HeadPos, P1 = R.m_FrameEndPos;
  const int64_t F0 = R.m_HeadFrame, F1 = R.m_NextFrame;
  const int64_t Q0 = R.m_HeadPair;
  const int PosCnt = static_cast<int>(P1 - P0), FrameCnt = static_cast<int>(F1 - F0);
  // Room for the whole ring whatever it holds now: every copy asks its pool
  // for the same sizes, so a pool that serves one report after another
  // reuses its chunks instead of giving a slightly smaller one back to the
  // heap for a slightly larger one each time, which made the heap grow by
  // a few kilobytes a second over hours.
  assert(PosCnt <= m_SampleLimit && FrameCnt <= R.m_FrameCap);
  const char **Data = kvn_UtilMemPoolAllocArray<const char *>(Pool, static_cast<size_t>(m_SampleLimit) + 1);
  float *Lengths = kvn_UtilMemPoolAllocArray<float>(Pool, static_cast<size_t>(R.m_FrameCap) + 1);
  for (int I = 0; I < m_ThreadEntryCnt; ++I) Acts[I] = 0;
  // Pinned, the held positions from P0 on are not written again, and with
  // them the frames and pairs they hold: the copy needs no lock. Without a
  // free pin the copy runs under the lock.
  int Pin = 0;
  while (Pin < kMaxPins && g_Pins[Pin] >= 0) ++Pin;
  if (Pin < kMaxPins) {
    g_Pins[Pin] = P0;
    Scope.Unlock();
  }
  const int Limit = m_SampleLimit;
  const int At = R.Phys(P0, Limit);
  const int First = std::min(PosCnt, Limit - At);
  std::memcpy(Data, m_SampleArray.Get() + At, sizeof(const char *) * First);
  std::memcpy(Data + First, m_SampleArray.Get(), sizeof(const char *) * (PosCnt - First));
  float TotTime = 0;
  uint64_t TotAct = 0;
  int64_t TotLate = 0;
  int64_t Q = Q0;
  for (int I = 0; I < FrameCnt; ++I) {
    const int Slot = static_cast<int>((F0 + I) % R.m_FrameCap);
    Lengths[I] = m_FrameTimes.Get()[Slot];
    TotTime += Lengths[I];
    const kvn_CLibProfileRecFrame &Fr = R.m_Frames.Get()[Slot];
    TotAct += Fr.m_ActivityCnt;
    TotLate += Fr.m_LateCnt;
    for (int K = 0; K < Fr.m_PairCnt; ++K, ++Q) {
      const kvn_CLibProfileRecPair &Pr = R.m_Pairs.Get()[Q % R.m_PairCap];
      if (static_cast<int>(Pr.m_Entry) < V.m_ThreadEntryCnt) Acts[Pr.m_Entry] += Pr.m_ActivityCnt;
    }
  }
  if (Pin < kMaxPins) {
    kvn_CUtilMutexLock Lock(&kvn_LibProfileMutex());
    g_Pins[Pin] = -1;
  }
  V.m_Data = Data;
  V.m_End = PosCnt;
  V.m_Lengths = Lengths;
  V.m_FrameCnt = FrameCnt;
  V.m_TotTime = TotTime;
  V.m_TotActivityCnt = TotAct;
  V.m_TotLateCnt = static_cast<int>(std::min<int64_t>(TotLate, INT32_MAX));
  V.m_FirstFrameNo = F0;
  V.m_Copied = true;
  return V;
}

namespace {

// A file of a write-out, written under a temporary name in the folder and
// renamed once whole, so that no partial file is ever seen under its name.
struct WriteOutFile {
  char m_Path[4096];
  char m_Temp[4200];
  std::FILE *m_File = nullptr;
  const std::atomic<bool> *m_Abandon = nullptr;
  int m_Errno = 0;

  static bool Write(void *Ctx, const char *Data, size_t Len) {
    auto *F = static_cast<WriteOutFile *>(Ctx);
    if (F->m_Abandon->load(std::memory_order_relaxed)) return false;
    if (std::fwrite(Data, 1, Len, F->m_File) == Len) return true;
    F->m_Errno = errno;
    return false;
  }
  bool Open() {
    m_File = std::fopen(m_Temp, "wb");
    if (m_File == nullptr) m_Errno = errno;
    return m_File != nullptr;
  }
  /// Flushes to the disk and closes; false (with m_Errno) when any of it failed.
  bool Close(bool Ok) {
    if (m_File == nullptr) return false;
    if (Ok && std::fflush(m_File) != 0) Ok = false, m_Errno = errno;
    if (Ok && fsync(fileno(m_File)) != 0) Ok = false, m_Errno = errno;
    if (std::fclose(m_File) != 0 && Ok) Ok = false, m_Errno = errno;
    m_File = nullptr;
    return Ok;
  }
};

}  // namespace

void kvn_CLibProfileCollect::RecWriterMain() {
  kvn_CLibProfileRecorderState &R = *m_Rec;
  uint32_t Seen = 0;
  for (;;) {
    R.m_Wake.wait(Seen);
    Seen = R.m_Wake.load();
    kvn_CLibProfileHitch H;
    kvn_CUtilMemPoolHeap Pool;
    kvn_CLibProfileReadScope Scope(&Pool);
    if (R.m_Finish) return;
    H = R.m_Due;
    R.m_Due.m_Frame = -1;
    RecHandOver(R, R.m_NextFrame - 1);
    if (H.m_Frame < 0 || H.m_Generation != R.m_Generation) continue;
    R.m_Busy = true;
    const int64_t FrameBase = R.m_FrameBase;
    const kvn_CLibProfileRecorder S = R.m_Settings;
    const kvn_CUtilStr Folder = R.m_Folder;
    // The whole buffer: the analysis sets the hitch frame against every
    // other frame held. Unlocks once the copy is pinned.
    const kvn_CLibProfileView View = TakeView(Scope);
    Scope.Unlock();

    kvn_CUtilMsg Msg;
    const kvn_CUtilStr LengthText = kvn_CUtilStrUtil::StrOfFloat(H.m_Length * 1000.0f, 0, 0, 2);
    const kvn_CUtilStr FrameText = kvn_CUtilStrUtil::StrOfIntps(static_cast<int>(H.m_Frame - FrameBase), 0, 0);
    const kvn_CUtilStr TimeText = kvn_CUtilStrUtil::StrOfFloat(static_cast<float>(H.m_Start), 0, 0, 3);
    auto Fail = [&](const char *Why) {
      kvn_LibProfileSendMsg(m_MsgHandler.Get(), Msg, "app/player/player.profile_hitch_failed",
                            "Profile: Hitch of [1]ms in frame [2] at [3]s not written: [4]", m_Info, LengthText,
                            FrameText, TimeText, Why);
    };
    const int64_t Index = H.m_Frame - View.m_FirstFrameNo;
    if (Index < 0 || Index >= View.m_FrameCnt) {
      if (!R.m_Abandon.load()) Fail("its frame left the buffer first");
    } else {
      // The window: the hitch frame with its frames before and after, as
      // many as the buffer holds.
      const int A = static_cast<int>(std::max<int64_t>(0, Index - S.m_FramesBefore));
      const int B = static_cast<int>(std::min<int64_t>(View.m_FrameCnt - 1, Index + S.m_FramesAfter));
      kvn_CLibProfileView Win = View;
      {
        const kvn_CLibProfileFrameReader Reader = View.Reader();
        kvn_CLibProfileFrameReader::Frame F;
        int Begin = 0, End = 0;
        while (Reader.NextFrame(F) && F.m_Index <= B) {
          if (F.m_Index == A) Begin = F.m_Begin;
          End = F.m_End + 1;
        }
        Win.m_Data = View.m_Data + Begin;
        Win.m_End = End - Begin;
        Win.m_Lengths = View.m_Lengths + A;
        Win.m_FrameCnt = B - A + 1;
        Win.m_TotTime = 0;
        for (int I = 0; I < Win.m_FrameCnt; ++I) Win.m_TotTime += Win.m_Lengths[I];
        Win.m_FirstFrameNo = View.m_FirstFrameNo + A;
      }
      WriteOutFile Files[2];
      char Base[4000];
      const int BaseLen = std::snprintf(Base, sizeof Base, "%s/hitch-%06lld-t%08.3fs", Folder.GetChars(),
                                        static_cast<long long>(H.m_Frame - FrameBase), H.m_Start);
      // The timeline of the window (every thread's stacks and the frames
      // track in the trace event format), then the hitch frame's analysis.
      static const char *const kSuffix[2] = {".trace.json", ".slow.json"};
      for (int K = 0; K < 2; ++K) {
        std::memcpy(Files[K].m_Path, Base, sizeof Base);
        std::strncat(Files[K].m_Path, kSuffix[K], sizeof Files[K].m_Path - sizeof Base);
        std::memcpy(Files[K].m_Temp, Files[K].m_Path, sizeof Files[K].m_Path);
        std::strncat(Files[K].m_Temp, ".tmp", sizeof Files[K].m_Temp - sizeof Files[K].m_Path);
      }
      const kvn_CLibProfileWalkOverride Walks[2] = {{this, Win, -1}, {this, View, static_cast<int>(Index)}};
      bool Ok = BaseLen > 0 && BaseLen < static_cast<int>(sizeof Base);
      if (!Ok) Files[0].m_Errno = ENAMETOOLONG;
      int Failed = 0;
      for (int K = 0; K < 2 && Ok; ++K) {
        WriteOutFile &F = Files[K];
        F.m_Abandon = &R.m_Abandon;
        Ok = F.Open();
        if (Ok) {
          const OverrideScope O(&Walks[K]);
          const kvn_CLibProfileWriteOut Out(&WriteOutFile::Write, &F);
          Ok = K == 0 ? kvn_LibProfileWriteTrace(*this, &Pool, Out) : kvn_LibProfileWriteSlowFrames(*this, &Pool, Out);
          Ok = F.Close(Ok);
        }
        if (!Ok) Failed = K;
      }
      for (int K = 0; K < 2 && Ok; ++K) {
        if (std::rename(Files[K].m_Temp, Files[K].m_Path) != 0) {
          Files[K].m_Errno = errno;
          Ok = false;
          Failed = K;
          if (K == 1) std::remove(Files[0].m_Path);
        }
      }
      if (!Ok) {
        for (WriteOutFile &F : Files) std::remove(F.m_Temp);
        if (!R.m_Abandon.load()) {
          char Why[4400], Err[256];
          const char *E = strerror_r(Files[Failed].m_Errno, Err, sizeof Err);
          std::snprintf(Why, sizeof Why, "cannot write '%s': %s", Files[Failed].m_Path,
                        Files[Failed].m_Errno != 0 ? E : "the output refused bytes");
          Fail(Why);
        }
      } else {
        kvn_LibProfileSendMsg(m_MsgHandler.Get(), Msg, "app/player/player.profile_hitch",
                              "Profile: Hitch of [1]ms in frame [2] at [3]s written: [4] [5]", m_Info, LengthText,
                              FrameText, TimeText, Files[0].m_Path, Files[1].m_Path);
      }
    }
    kvn_CUtilMutexLock Lock(&kvn_LibProfileMutex());
    R.m_Busy = false;
  }
}
