// Test support for collector tests: a sleep gate that lets the sampling
// thread take exactly one sample at a time, a handler that records every
// message, a peer that reads the collector's counters under the lock, and a
// fixture that plays stacks as frames.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "lib/profile/lib_profile_collect.h"
#include "util/base/util_mutexlock.h"

// Reads collector state that nothing public shows, with the module lock.
class kvn_CLibProfileCollectTestPeer {
 public:
  explicit kvn_CLibProfileCollectTestPeer(kvn_CLibProfileCollect *C) : m_C(C) {}
  template <class F>
  static auto Locked(F Fn) {
    kvn_CUtilMutexLock Lock(&kvn_CLibProfileActivity::m_Mutex);
    return Fn();
  }
  int SampleCnt() const { return Locked([this] { return m_C->m_SampleCnt; }); }
  int FrameSampleCnt() const { return Locked([this] { return m_C->m_FrameSampleCnt; }); }
  int SampleLimit() const { return Locked([this] { return m_C->m_SampleLimit; }); }
  float Interval() const { return m_C->m_Interval; }
  float TotTime() const { return Locked([this] { return m_C->m_TotTime; }); }
  uint64_t TotActivityCnt() const { return Locked([this] { return m_C->m_TotActivityCnt; }); }
  bool Running() const { return Locked([this] { return m_C->m_Running; }); }
  bool FirstFrame() const { return Locked([this] { return m_C->m_FirstFrame; }); }
  const char *EndMark() const { return m_C->m_SampleEndMark.Get(); }
  /// Positions 0 .. SampleCnt-1, the marker written as "#" and a frame end
  /// as "|".
  std::vector<std::string> Positions() const {
    kvn_CUtilMutexLock Lock(&kvn_CLibProfileActivity::m_Mutex);
    std::vector<std::string> Out;
    for (int I = 0; I < m_C->m_SampleCnt; ++I) {
      const char *P = m_C->m_SampleArray.Get()[I];
      Out.push_back(P == nullptr ? "|" : P == m_C->m_SampleEndMark.Get() ? "#" : P);
    }
    return Out;
  }

 private:
  kvn_CLibProfileCollect *m_C;
};

namespace kvn_test {

// Replaces kvn_SysSleepFunc while it lives. Each Step lets the sampling
// thread leave one sleep, take one sample, and come back to the next sleep.
class SleepGate {
 public:
  SleepGate() {
    s_Gate = this;
    m_Prev = kvn_SysLoadRelaxed(kvn_SysSleepFunc);
    kvn_SysStoreRelaxed(kvn_SysSleepFunc, &Sleep);
  }
  ~SleepGate() {
    Open();
    kvn_SysStoreRelaxed(kvn_SysSleepFunc, m_Prev);
    s_Gate = nullptr;
  }
  /// Waits until the sampling thread sleeps, lets it take one sample and
  /// waits until it sleeps again.
  void Step(int Cnt = 1) {
    for (int I = 0; I < Cnt; ++I) {
      std::unique_lock<std::mutex> Lock(m_Mutex);
      m_Cv.wait(Lock, [this] { return m_Waiting; });
      const long Entered = m_Entered;
      ++m_Permits;
      m_Cv.notify_all();
      m_Cv.wait(Lock, [&] { return m_Entered > Entered && m_Waiting; });
    }
  }
  /// Waits until the sampling thread is inside a sleep.
  void WaitSleeping() {
    std::unique_lock<std::mutex> Lock(m_Mutex);
    m_Cv.wait(Lock, [this] { return m_Waiting; });
  }
  /// Lets every sleep return at once from now on.
  void Open() {
    std::lock_guard<std::mutex> Lock(m_Mutex);
    m_Open = true;
    m_Cv.notify_all();
  }
  long SleepCnt() {
    std::lock_guard<std::mutex> Lock(m_Mutex);
    return m_Entered;
  }

 private:
  static void Sleep(float) {
    SleepGate *G = s_Gate;
    std::unique_lock<std::mutex> Lock(G->m_Mutex);
    ++G->m_Entered;
    G->m_Waiting = true;
    G->m_Cv.notify_all();
    G->m_Cv.wait(Lock, [G] { return G->m_Open || G->m_Permits > 0; });
    if (G->m_Permits > 0) --G->m_Permits;
    G->m_Waiting = false;
  }
  static inline SleepGate *s_Gate = nullptr;
  void (*m_Prev)(float);
  std::mutex m_Mutex;
  std::condition_variable m_Cv;
  long m_Entered = 0;
  long m_Permits = 0;
  bool m_Waiting = false;
  bool m_Open = false;
};

struct RecordedMsg {
  int Level;
  std::string Code;
  std::string Text;
  std::vector<std::string> Values;  ///< the info string first
  std::string Formatted;
};

// Records every message. Counted: the test keeps its own reference.
class RecordingHandler : public kvn_CUtilMsgHandler {
 public:
  void Report(int Level, const kvn_CUtilMsg &Msg) override {
    RecordedMsg R{Level, Msg.m_Code.GetChars(), Msg.m_Text.GetChars(), {}, Msg.FormatText().GetChars()};
    for (int I = 0; I < Msg.GetInfoCnt(); ++I) R.Values.push_back(Msg.GetInfo(I).GetChars());
    std::lock_guard<std::mutex> Lock(m_Mutex);
    m_Msgs.push_back(std::move(R));
  }
  std::vector<RecordedMsg> Take() {
    std::lock_guard<std::mutex> Lock(m_Mutex);
    return std::exchange(m_Msgs, {});
  }
  size_t Count() {
    std::lock_guard<std::mutex> Lock(m_Mutex);
    return m_Msgs.size();
  }

 private:
  std::mutex m_Mutex;
  std::vector<RecordedMsg> m_Msgs;
};

// Holds one reference to a handler so that it outlives the collector.
template <class H = RecordingHandler>
class HandlerRef {
 public:
  HandlerRef() : m_P(new H) { kvn_CUtilPtrBase::RefAddReleaseOf(m_P, nullptr); }
  ~HandlerRef() { kvn_CUtilPtrBase::RefReleaseOf(m_P); }
  HandlerRef(const HandlerRef &) = delete;
  HandlerRef &operator=(const HandlerRef &) = delete;
  H *operator->() const { return m_P; }
  H *Get() const { return m_P; }

 private:
  H *m_P;
};

// A stack to sample, outermost name first.
using Stack = std::vector<const char *>;
// A frame: the stacks of its samples.
using Frame = std::vector<Stack>;

// A collector on the calling thread with a stepped sampling thread. Its
// interval is long against any step, so that its reports never say that the
// sampler fell behind, however slowly a loaded machine steps.
class SteppedCollector {
 public:
  explicit SteppedCollector(int SampleLimit = 0, kvn_CUtilMsgHandler *Handler = nullptr)
      : m_Collect(new kvn_CLibProfileCollect(Handler != nullptr ? Handler : m_Handler.Get(),
                                             "test", SampleLimit, 0.1f)),
        m_Peer(m_Collect.get()) {}
  ~SteppedCollector() {
    m_Gate.Open();
    m_Collect.reset();
  }
  kvn_CLibProfileCollect *operator->() const { return m_Collect.get(); }
  kvn_CLibProfileCollect *Get() const { return m_Collect.get(); }
  const kvn_CLibProfileCollectTestPeer &Peer() const { return m_Peer; }
  RecordingHandler *Handler() const { return m_Handler.Get(); }
  SleepGate &Gate() { return m_Gate; }

  /// Opens the layers of Names (outermost first), takes one sample, and ends
  /// them again. The collector must be running.
  void Sample(const Stack &Names) {
    std::vector<kvn_CSysActivityLayer> Layers(Names.size());
    for (size_t I = 0; I < Names.size(); ++I) {
      Layers[I] = {Names[I], nullptr};
      kvn_SysLoadRelaxed(kvn_SysActivityBeginFunc)(&Layers[I]);
    }
    m_Gate.Step();
    for (size_t I = Names.size(); I-- > 0;) kvn_SysLoadRelaxed(kvn_SysActivityEndFunc)(&Layers[I]);
  }
  /// Starts, opens the first frame, then plays each frame's samples followed
  /// by a frame mark.
  void Play(const std::vector<Frame> &Frames) {
    m_Collect->Start();
    m_Collect->CatchFrame();
    for (const Frame &F : Frames) {
      for (const Stack &S : F) Sample(S);
      m_Collect->CatchFrame();
    }
  }

 private:
  SleepGate m_Gate;
  HandlerRef<> m_Handler;
  std::unique_ptr<kvn_CLibProfileCollect> m_Collect;
  kvn_CLibProfileCollectTestPeer m_Peer;
};

}  // namespace kvn_test
