// The demo's workload, shared by the demo and the accuracy test: a frame of
// nested engine activities whose lengths the application knows by its own
// clock, drawn from a fixed seed, and worker threads that open activities of
// their own all the time (only the thread that constructed the collector is
// profiled, so none of their names may reach the report).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>

#include "platform/korvane_sys.h"
#include "platform/korvane_util.h"

namespace kvn_demo {

using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------
// The engine's frame

// The activities of a frame, in the order of the table: Frame holds Update
// and Render (and now and then Streaming), they hold the leaves.
enum Activity {
  kFrame,
  kUpdate,
  kPhysics,
  kAI,
  kAnimation,
  kRender,
  kCull,
  kShadows,
  kDraw,
  kStreaming,
  kActivityCnt
};

struct ActivityInfo {
  const char *Name;  ///< activity name; a literal, so it outlives the collector
  int Depth;         ///< nesting depth, for the table's indentation
  double LeafMs;     ///< busy work of a leaf per frame (before jitter); 0 for inner activities
};

inline constexpr std::array<ActivityInfo, kActivityCnt> kActivities = {{
    {"Frame", 0, 0.0},
    {"Update", 1, 0.0},
    {"Physics", 2, 2.0},
    {"AI", 2, 1.2},
    {"Animation", 2, 1.0},
    {"Render", 1, 0.0},
    {"Cull", 2, 0.6},
    {"Shadows", 2, 1.8},
    {"Draw", 2, 3.4},
    {"Streaming", 1, 4.0},
}};

// Time spent inside each activity, by the demo's clock, up to a frame mark.
struct Accounting {
  std::array<Clock::duration, kActivityCnt> Inside{};  ///< summed time inside each activity
  Clock::time_point MarkTime;                         ///< when the latest frame mark returned
  long Frames = 0;                                    ///< frames closed since the first mark
};

// An engine activity that also measures itself: the activity scope opens
// first and closes last, so the time measured lies within the time the
// activity is on the stack.
class TimedActivity {
 public:
  TimedActivity(Activity A, Accounting &Acc)
      : m_Scope(kActivities[A].Name), m_Activity(A), m_Acc(Acc), m_Begin(Clock::now()) {}
  ~TimedActivity() { m_Acc.Inside[m_Activity] += Clock::now() - m_Begin; }
  TimedActivity(const TimedActivity &) = delete;
  TimedActivity &operator=(const TimedActivity &) = delete;
  Clock::time_point Begin() const { return m_Begin; }

 private:
  kvn_CSysActivityScope m_Scope;
  Activity m_Activity;
  Accounting &m_Acc;
  Clock::time_point m_Begin;
};

// Busy work until the wall clock reaches Until.
inline void SpinUntil(Clock::time_point Until) {
  while (Clock::now() < Until) {
  }
}

// The frame's random choices, from a fixed seed: the same frames every run.
// A small xorshift generator is plenty for jitter.
class FrameDice {
 public:
  /// A leaf's length: its nominal length, plus or minus up to 15 per cent.
  Clock::duration LeafTime(Activity A) {
    const double Jitter = static_cast<double>(Next() % 301) / 1000.0 - 0.15;
    const double Ms = kActivities[A].LeafMs * (1.0 + Jitter);
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(Ms));
  }
  /// True for about one frame in ten: a streaming spike that makes it a
  /// worst frame.
  bool Streaming() { return Next() % 10 == 0; }

 private:
  uint32_t Next() {
    m_State ^= m_State << 13;
    m_State ^= m_State >> 7;
    m_State ^= m_State << 17;
    return static_cast<uint32_t>(m_State >> 32);
  }
  uint64_t m_State = 0x9e3779b97f4a7c15u;
};

inline void Leaf(Activity A, Accounting &Acc, FrameDice &Dice) {
  TimedActivity Scope(A, Acc);
  SpinUntil(Scope.Begin() + Dice.LeafTime(A));
}

inline void RunFrame(Accounting &Acc, FrameDice &Dice) {
  TimedActivity Frame(kFrame, Acc);
  {
    TimedActivity Update(kUpdate, Acc);
    Leaf(kPhysics, Acc, Dice);
    Leaf(kAI, Acc, Dice);
    Leaf(kAnimation, Acc, Dice);
  }
  {
    TimedActivity Render(kRender, Acc);
    Leaf(kCull, Acc, Dice);
    Leaf(kShadows, Acc, Dice);
    Leaf(kDraw, Acc, Dice);
  }
  if (Dice.Streaming()) Leaf(kStreaming, Acc, Dice);
}

// ---------------------------------------------------------------------------
// Worker threads

// A thread of the engine's job system: it begins and ends activities all the
// time. Only the thread that constructs the collector is profiled, so none
// of these names may reach the report.
class Worker : public kvn_CUtilThread {
 public:
  /// Asks the thread to end after its current job.
  void Finish() { m_Finish.store(true, std::memory_order_relaxed); }

 private:
  int ThreadMain() override {
    while (!m_Finish.load(std::memory_order_relaxed)) {
      {
        kvn_CSysActivityScope Job("Worker.Job");
        SpinUntil(Clock::now() + std::chrono::microseconds(100));
        kvn_CSysActivityScope Decompress("Worker.Decompress");
        SpinUntil(Clock::now() + std::chrono::microseconds(100));
      }
      // A short wait for the next job, as a job system between jobs.
      kvn_SysSleep(0.0002f);
    }
    return 0;
  }
  std::atomic<bool> m_Finish{false};
};

// The workers run from before the collector exists until after it is gone,
// so the hooks are installed and removed under their feet.
class WorkerPool {
 public:
  explicit WorkerPool(int Cnt) : m_Workers(new Worker[Cnt]), m_Cnt(Cnt) {
    for (int I = 0; I < m_Cnt; ++I) m_Workers[I].ThreadCreate(1);
  }
  ~WorkerPool() {
    for (int I = 0; I < m_Cnt; ++I) m_Workers[I].Finish();
    for (int I = 0; I < m_Cnt; ++I) m_Workers[I].ThreadWaitFinished();
    delete[] m_Workers;
  }
  WorkerPool(const WorkerPool &) = delete;
  WorkerPool &operator=(const WorkerPool &) = delete;

 private:
  Worker *m_Workers;
  int m_Cnt;
};

}  // namespace kvn_demo
