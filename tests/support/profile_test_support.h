// Support for tests, benchmarks and the fuzz target of the collector: the
// collector's test peer (reads its state under the lock, fills its buffer
// through its own sample writer, checks it with its own validator), the
// plain reading of the buffer into frames of stacks, a sleep gate that lets
// the sampling thread take exactly one sample at a time, a stepped
// collector that plays stacks as frames, and the same with added threads
// in lockstep. Free of GoogleTest.
#pragma once

#include <atomic>
#include <barrier>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <iterator>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lib/profile/lib_profile_collect.h"
#include "test_alloc.h"
#include "test_handlers.h"
#include "util/base/util_mutexlock.h"

namespace kvn_test {

// A stack to sample, outermost name first.
using Stack = std::vector<const char *>;
// A frame: the stacks of its samples.
using Frame = std::vector<Stack>;

// Activity names that try the report's handling of names, for the whole
// process (the buffer keeps the pointers long after the activities end):
// "Update" twice in different buffers and prefixes of it (names are equal by
// their characters, not their addresses), the empty and the null name (no
// name at all), and one that looks like placeholders (shown as it is).
inline char g_OddUpdate1[] = "Update";
inline char g_OddUpdate2[] = "Update";
inline char g_OddUp[] = "Up";
inline char g_OddUpd[] = "Upd";
inline char g_OddEmpty[] = "";
inline char g_OddPlaceholder[] = "'[1]' [2]%";
inline const char *const g_OddNames[] = {"Frame",  g_OddUpdate1, g_OddUpdate2, g_OddUp,          g_OddUpd,
                                         g_OddEmpty, nullptr,      "Physics",    g_OddPlaceholder, "Render"};
inline constexpr int kOddNameCnt = static_cast<int>(std::size(g_OddNames));

// The complete frames among the first End positions of a sample buffer, each
// sample a stack with its outermost name first: frames end at a null, samples
// at Mark. A run that no frame end closes is no frame, and names that no
// marker closes are no sample.
inline std::vector<Frame> FramesOf(const char *const *Data, int End, const char *Mark) {
  std::vector<Frame> Frames(1);
  Stack Names;  // innermost first, as stored
  for (int I = 0; I < End; ++I) {
    if (Data[I] == nullptr) {
      Frames.emplace_back();
      Names.clear();
    } else if (Data[I] == Mark) {
      Frames.back().emplace_back(Names.rbegin(), Names.rend());
      Names.clear();
    } else {
      Names.push_back(Data[I]);
    }
  }
  Frames.pop_back();  // the run after the last frame end
  return Frames;
}

}  // namespace kvn_test

// Reaches the collector's private state. Every call takes the module lock.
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
  int64_t SkippedCnt() const { return Locked([this] { return m_C->m_SkippedCnt; }); }
  bool FirstFrame() const { return Locked([this] { return m_C->m_FirstFrame; }); }
  const char *EndMark() const { return m_C->m_SampleEndMark.Get(); }

  /// Positions 0 .. SampleCnt-1, the marker written as "#" and a frame end
  /// as "|".
  std::vector<std::string> Positions() const {
    return Locked([this] {
      std::vector<std::string> Out;
      for (int I = 0; I < m_C->m_SampleCnt; ++I) {
        const char *P = m_C->m_SampleArray.Get()[I];
        Out.push_back(P == nullptr ? "|" : P == m_C->m_SampleEndMark.Get() ? "#" : P);
      }
      return Out;
    });
  }
  /// The frames that a report evaluates, read plainly.
  std::vector<kvn_test::Frame> Frames() const {
    return Locked([this] {
      return kvn_test::FramesOf(m_C->m_SampleArray.Get(), m_C->m_FrameSampleCnt, m_C->m_SampleEndMark.Get());
    });
  }
  /// Appends one sample of the names of OuterFirst, null names left out as
  /// the sampling thread leaves them out, through the collector's own
  /// sample writer (cut at the limit like any sample).
  void Append(const kvn_test::Stack &OuterFirst) const {
    std::vector<const char *> Names;  // innermost first
    for (auto It = OuterFirst.rbegin(); It != OuterFirst.rend(); ++It)
      if (*It != nullptr) Names.push_back(*It);
    Locked([&] { m_C->AppendSample(Names.data(), static_cast<int>(Names.size())); });
  }
  /// Takes one sample of the profiled thread's stack, as the sampling thread
  /// does after each sleep.
  void CatchSample() const { m_C->CatchSample(); }
  /// A frame mark as if Seconds had passed since the previous one.
  void CatchFrameOfLength(float Seconds) const { m_C->CatchFrameOfLength(Seconds); }
  /// Null when the buffer's format and counters hold, else the rule broken.
  const char *Check() const {
    return Locked([this] { return m_C->CheckSampleBuffer(); });
  }

 private:
  kvn_CLibProfileCollect *m_C;
};

namespace kvn_test {

// Replaces kvn_SysSleepFunc while it lives. Each Step lets the sampling
// thread leave one sleep, take one sample, and come back to the next sleep.
// One gate at a time per process.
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
  SleepGate(const SleepGate &) = delete;
  SleepGate &operator=(const SleepGate &) = delete;
  /// Waits until the sampling thread sleeps, lets it take one sample and
  /// waits until it sleeps again; Cnt times.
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
  /// Lets every sleep return from now on, after a short real sleep.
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
    // An open gate still sleeps a little, as a real sleep does: a sampler
    // whose sleeps return at once would take the module lock back at every
    // unlock, and a destructor waiting for it (to set the finish flag) could
    // wait for seconds behind debug builds' buffer checks.
    if (G->m_Open && G->m_Permits == 0) {
      Lock.unlock();
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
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

// A collector on the calling thread with a stepped sampling thread. Its
// info string is "test"; its handler records every message unless another
// is given. Its interval is long against any step, so that its reports
// never say that the sampler fell behind, however slowly a loaded machine
// steps.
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

  /// Opens the layers of Names (outermost first), lets the sampling thread
  /// take one sample, and ends them again. The collector must be running.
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
  /// by a frame mark. With Lengths, mark I comes Lengths[I] seconds after
  /// the one before it, by the frame timer's account.
  void Play(const std::vector<Frame> &Frames, const std::vector<float> &Lengths = {}) {
    m_Collect->Start();
    m_Collect->CatchFrame();
    for (size_t I = 0; I < Frames.size(); ++I) {
      for (const Stack &S : Frames[I]) Sample(S);
      MarkFrame(Lengths, I);
    }
  }
  /// The frame mark that ends frame I: of length Lengths[I] when given.
  void MarkFrame(const std::vector<float> &Lengths, size_t I) {
    if (I < Lengths.size()) {
      m_Peer.CatchFrameOfLength(Lengths[I]);
    } else {
      m_Collect->CatchFrame();
    }
  }

 private:
  SleepGate m_Gate;
  HandlerRef<> m_Handler;
  std::unique_ptr<kvn_CLibProfileCollect> m_Collect;
  kvn_CLibProfileCollectTestPeer m_Peer;
};

// Begins the layers of Names (outermost first) on the calling thread, and
// ends them again when destroyed.
class OpenStack {
 public:
  explicit OpenStack(const Stack &Names) : m_Layers(Names.size()) {
    for (size_t I = 0; I < Names.size(); ++I) {
      m_Layers[I] = {Names[I], nullptr};
      kvn_SysLoadRelaxed(kvn_SysActivityBeginFunc)(&m_Layers[I]);
    }
  }
  ~OpenStack() {
    for (size_t I = m_Layers.size(); I-- > 0;) kvn_SysLoadRelaxed(kvn_SysActivityEndFunc)(&m_Layers[I]);
  }
  OpenStack(const OpenStack &) = delete;
  OpenStack &operator=(const OpenStack &) = delete;

 private:
  std::vector<kvn_CSysActivityLayer> m_Layers;
};

// Plays Scripts in lockstep on a stepped collector: Scripts[0] on this
// thread (the constructing one), Scripts[T] on an added thread named
// Names[T - 1]. Every script has the same frames and ticks; at each tick
// every thread opens its stack, the sampler takes one sample and every
// thread closes it again; this thread marks each frame's end. The threads
// are added in their order, before the collector starts. With Lengths,
// frame I is Lengths[I] seconds long by the frame timer. True when every
// AddThread succeeded.
inline bool PlayInLockstep(SteppedCollector &C, const std::vector<std::vector<Frame>> &Scripts,
                           const std::vector<const char *> &Names, const std::vector<float> &Lengths = {}) {
  const size_t ThreadCnt = Scripts.size();
  std::barrier Sync(static_cast<std::ptrdiff_t>(ThreadCnt));
  std::atomic<size_t> Adds{1};  // the threads are added in their order
  std::atomic<bool> AllAdded{true};
  std::vector<std::thread> Added;
  for (size_t T = 1; T < ThreadCnt; ++T) {
    Added.emplace_back([&, T] {
      while (Adds.load() != T) std::this_thread::yield();
      if (!C->AddThread(Names[T - 1])) AllAdded = false;
      ++Adds;
      Sync.arrive_and_wait();  // all added
      for (const Frame &F : Scripts[T])
        for (const Stack &S : F) {
          OpenStack Open(S);
          Sync.arrive_and_wait();  // all open
          Sync.arrive_and_wait();  // sampled
        }
    });
  }
  Sync.arrive_and_wait();
  C->Start();
  C->CatchFrame();
  for (size_t I = 0; I < Scripts[0].size(); ++I) {
    for (const Stack &S : Scripts[0][I]) {
      OpenStack Open(S);
      Sync.arrive_and_wait();
      C.Gate().Step();
      Sync.arrive_and_wait();
    }
    C.MarkFrame(Lengths, I);
  }
  for (std::thread &T : Added) T.join();
  return AllAdded.load();
}

// The benchmarks' collector: a buffer of the default size filled through
// the collector's own writers, samples appended by the test peer and
// frames closed by CatchFrame, in frames of 10 to 30 samples until the
// next frame might not fit. Its sampling thread never takes a sample (an
// interval of an hour). SampleOf(Rng, K, Cnt) gives the K-th of a frame's
// Cnt samples, outermost first, at most MaxDepth names.
class FilledCollector {
 public:
  template <class SampleFn>
  FilledCollector(int MaxDepth, SampleFn SampleOf) : m_Collect(nullptr, "bench", 0, 3600.0f), m_Peer(&m_Collect) {
    std::mt19937 Rng(1);
    m_Collect.Start();
    m_Collect.CatchFrame();  // opens the first frame
    for (;;) {
      const int Cnt = 10 + static_cast<int>(Rng() % 21);
      if (m_Peer.SampleCnt() + Cnt * (MaxDepth + 1) + 1 > m_Peer.SampleLimit()) break;
      for (int K = 0; K < Cnt; ++K) m_Peer.Append(SampleOf(Rng, K, Cnt));
      m_Collect.CatchFrame();
    }
    m_Collect.Stop();
    assert(m_Peer.Check() == nullptr);
  }
  kvn_CLibProfileCollect &Collect() { return m_Collect; }
  const kvn_CLibProfileCollectTestPeer &Peer() const { return m_Peer; }

 private:
  kvn_CLibProfileCollect m_Collect;
  kvn_CLibProfileCollectTestPeer m_Peer;
};

}  // namespace kvn_test
