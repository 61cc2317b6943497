// The demo's workload, shared by the demo and the accuracy test: an engine
// of three kinds of threads whose activities have lengths the application
// knows by its own clock, drawn from a fixed seed. Each frame the main
// thread hands the job workers their jobs, updates the world meanwhile and
// waits for the jobs, then hands the render thread the frame's draw list and
// waits for it to be drawn, as engines do. One job, Decompress, takes 3 ms
// longer about one frame in ten: those frames are the slow ones, and the
// main thread's WaitJobs and that worker's Decompress are where they show.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "platform/korvane_sys.h"
#include "platform/korvane_util.h"

namespace kvn_demo {

using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------
// Activities

/// Which thread runs an activity.
enum class Runs {
  kMain,    ///< the main thread, which marks the frames
  kRender,  ///< the render thread, inside Draw
  kJob,     ///< a job worker; the main thread itself when there are none
};

// Every activity of the engine, grouped by thread in the order of the
// demo's tables: on the main thread Frame holds Update (which holds Physics
// and AI), WaitJobs and WaitRender; on the render thread Draw holds the
// passes; the jobs stand alone on their workers.
enum Activity {
  kFrame,
  kUpdate,
  kPhysics,
  kAI,
  kWaitJobs,
  kWaitRender,
  kDraw,
  kCull,
  kShadows,
  kOpaque,
  kPost,
  kAnimation,
  kSkinning,
  kParticles,
  kDecompress,
  kActivityCnt
};

struct ActivityInfo {
  const char *Name;  ///< activity name; a literal, so it outlives the collector
  Runs Where;        ///< the thread that runs it
  int Depth;         ///< nesting depth on its thread, for the tables' indentation
  double LeafMs;     ///< busy work of a leaf per frame (before jitter); 0 for inner activities and waits
};

inline constexpr std::array<ActivityInfo, kActivityCnt> kActivities = {{
    {"Frame", Runs::kMain, 0, 0.0},
    {"Update", Runs::kMain, 1, 0.0},
    {"Physics", Runs::kMain, 2, 2.2},
    {"AI", Runs::kMain, 2, 1.4},
    {"WaitJobs", Runs::kMain, 1, 0.0},
    {"WaitRender", Runs::kMain, 1, 0.0},
    {"Draw", Runs::kRender, 0, 0.0},
    {"Cull", Runs::kRender, 1, 0.6},
    {"Shadows", Runs::kRender, 1, 1.8},
    {"Opaque", Runs::kRender, 1, 3.2},
    {"Post", Runs::kRender, 1, 0.8},
    {"Animation", Runs::kJob, 0, 1.4},
    {"Skinning", Runs::kJob, 0, 1.4},
    {"Particles", Runs::kJob, 0, 1.0},
    {"Decompress", Runs::kJob, 0, 2.0},
}};

/// The frame's jobs in the order they are handed out: job J goes to worker
/// J % (worker count), so with two workers the first runs Animation and
/// Particles (2.4 ms) and the second Skinning and Decompress (3.4 ms),
/// both within the main thread's 3.6 ms of Update.
inline constexpr std::array<Activity, 4> kJobs = {kAnimation, kSkinning, kParticles, kDecompress};
/// The render thread's passes, in the order it draws them inside Draw.
inline constexpr std::array<Activity, 4> kPasses = {kCull, kShadows, kOpaque, kPost};
/// How much longer Decompress takes in a slow frame.
inline constexpr double kDecompressSpikeMs = 3.0;

/// The frame time without a slow Decompress, in milliseconds: the main
/// thread's own work and the render thread's, which it waits for.
constexpr double NominalFrameMs() {
  double Ms = 0.0;
  for (const ActivityInfo &A : kActivities)
    if (A.Where != Runs::kJob) Ms += A.LeafMs;
  return Ms;
}

// Time spent inside each activity, by the demo's clock: one per thread,
// written by that thread alone.
struct Accounting {
  std::array<Clock::duration, kActivityCnt> Inside{};  ///< summed time inside each activity
  std::array<long, kActivityCnt> Count{};              ///< times each activity ran
  Clock::time_point MarkTime;                          ///< main thread: when the latest frame mark returned
  long Frames = 0;                                     ///< main thread: frames closed since the first mark
};

// An engine activity that also measures itself: the activity scope opens
// first and closes last, so the time measured lies within the time the
// activity is on the stack.
class TimedActivity {
 public:
  TimedActivity(Activity A, Accounting &Acc)
      : m_Scope(kActivities[A].Name), m_Activity(A), m_Acc(Acc), m_Begin(Clock::now()) {}
  ~TimedActivity() {
    m_Acc.Inside[m_Activity] += Clock::now() - m_Begin;
    ++m_Acc.Count[m_Activity];
  }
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
    return FromMs(kActivities[A].LeafMs * (1.0 + Jitter));
  }
  /// True for about one frame in ten: Decompress is slow, and the frame
  /// waits for it.
  bool SlowDecompress() { return Next() % 10 == 0; }
  static Clock::duration FromMs(double Ms) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(Ms));
  }

 private:
  uint32_t Next() {
    m_State ^= m_State << 13;
    m_State ^= m_State >> 7;
    m_State ^= m_State << 17;
    return static_cast<uint32_t>(m_State >> 32);
  }
  uint64_t m_State = 0x9e3779b97f4a7c15u;
};

// A leaf activity that busies its thread for Length.
inline void Leaf(Activity A, Clock::duration Length, Accounting &Acc) {
  TimedActivity Scope(A, Acc);
  SpinUntil(Scope.Begin() + Length);
}

// ---------------------------------------------------------------------------
// Engine threads

/// One frame's work for an engine thread: leaf activities, run one after
/// another for their lengths.
struct Batch {
  std::array<Activity, kJobs.size()> Steps{};
  std::array<Clock::duration, kJobs.size()> Lengths{};
  int Cnt = 0;
  void Add(Activity A, Clock::duration Length) {
    Steps[Cnt] = A;
    Lengths[Cnt++] = Length;
  }
};

// A thread of the engine that runs what the main thread hands it, one
// request at a time: a frame's batch (inside Outer, when Outer is not
// kActivityCnt), or a task of the caller's. Between requests it waits
// without an activity open. The main thread reads its accounting only
// between a Wait and the next request, when the thread is idle; the
// request's lock orders the two.
class EngineThread : public kvn_CUtilThread {
 public:
  /// Name: the thread's name, kept in the object (at most 23 characters).
  EngineThread(const char *Name, Activity Outer) : m_Outer(Outer) {
    std::snprintf(m_Name, sizeof m_Name, "%s", Name);
  }
  ~EngineThread() override {
    {
      std::lock_guard<std::mutex> Lock(m_Mutex);
      m_Finish = true;
    }
    m_Cv.notify_all();
    ThreadWaitFinished();
  }
  /// The thread's name; valid as long as the thread object.
  const char *Name() const { return m_Name; }
  /// Main thread: hands over a frame's work. The previous request must be
  /// done (Wait).
  void Post(const Batch &B) {
    {
      std::lock_guard<std::mutex> Lock(m_Mutex);
      m_Batch = B;
      m_Pending = true;
    }
    m_Cv.notify_all();
  }
  /// Main thread: runs Task on this thread and returns when it is done.
  void RunOn(std::function<void()> Task) {
    {
      std::lock_guard<std::mutex> Lock(m_Mutex);
      m_Task = std::move(Task);
      m_Pending = true;
    }
    m_Cv.notify_all();
    Wait();
  }
  /// Main thread: waits until the request handed over last is done.
  void Wait() {
    std::unique_lock<std::mutex> Lock(m_Mutex);
    m_Cv.wait(Lock, [this] { return !m_Pending; });
  }
  /// What the thread's activities took so far; read between Wait and the
  /// next request.
  const Accounting &Acc() const { return m_Acc; }

 private:
  int ThreadMain() override {
    for (;;) {
      Batch B;
      std::function<void()> Task;
      {
        std::unique_lock<std::mutex> Lock(m_Mutex);
        m_Cv.wait(Lock, [this] { return m_Pending || m_Finish; });
        if (!m_Pending) return 0;
        B = m_Batch;
        Task = std::move(m_Task);
        m_Task = nullptr;
      }
      if (Task) {
        Task();
      } else if (m_Outer == kActivityCnt) {
        for (int I = 0; I < B.Cnt; ++I) Leaf(B.Steps[I], B.Lengths[I], m_Acc);
      } else {
        TimedActivity Outer(m_Outer, m_Acc);
        for (int I = 0; I < B.Cnt; ++I) Leaf(B.Steps[I], B.Lengths[I], m_Acc);
      }
      {
        std::lock_guard<std::mutex> Lock(m_Mutex);
        m_Pending = false;
      }
      m_Cv.notify_all();
    }
  }

  char m_Name[24];
  const Activity m_Outer;  ///< what a batch runs inside, or kActivityCnt for nothing
  Accounting m_Acc;        ///< written by the thread alone
  std::mutex m_Mutex;      ///< guards the request below
  std::condition_variable m_Cv;
  Batch m_Batch;                ///< the frame's work, when the request is one
  std::function<void()> m_Task; ///< the caller's task, when the request is one
  bool m_Pending = false;       ///< a request is handed over and not yet done
  bool m_Finish = false;        ///< the thread is to end
};

// The engine: the render thread and the job workers beside the main
// thread, which calls RunFrame. The threads run from construction to
// destruction, so a collector made and deleted meanwhile installs and
// removes its hooks under their feet, and whether they are profiled is the
// collector's business (AddThread, through RunOn).
class Engine {
 public:
  /// Workers: job worker threads, "worker1" and up; 0 runs the jobs on
  /// the main thread.
  explicit Engine(int Workers) {
    m_Threads.push_back(std::make_unique<EngineThread>("render", kDraw));
    for (int I = 1; I <= Workers; ++I) {
      char Name[24];
      std::snprintf(Name, sizeof Name, "worker%d", I);
      m_Threads.push_back(std::make_unique<EngineThread>(Name, kActivityCnt));
    }
    for (auto &T : m_Threads)
      if (!T->ThreadCreate(1)) throw std::runtime_error("the engine's threads could not be created");
  }
  Engine(const Engine &) = delete;
  Engine &operator=(const Engine &) = delete;

  /// Threads beside the main thread: the render thread first, then the workers.
  int ThreadCnt() const { return static_cast<int>(m_Threads.size()); }
  EngineThread &Thread(int I) { return *m_Threads[I]; }
  const EngineThread &Thread(int I) const { return *m_Threads[I]; }
  /// Makes leaf activity A (one with busy work of its own, LeafMs > 0)
  /// take Extra longer in every frame, a planted change for comparing runs.
  /// Call before the first frame.
  void SetSlower(Activity A, Clock::duration Extra) { m_Slower[A] = Extra; }
  /// The main thread's accounting; the threads' are theirs (Acc).
  Accounting &MainAcc() { return m_MainAcc; }
  const Accounting &MainAcc() const { return m_MainAcc; }

  /// One frame on the calling (main) thread; every thread is idle again when
  /// it returns. The lengths are drawn from Dice in a fixed order, so the
  /// frames are the same whatever the thread count. Slow: whether Decompress
  /// is slow, 1 yes, 0 no, -1 as the dice say (about one frame in ten).
  void RunFrame(FrameDice &Dice, int Slow = -1) {
    TimedActivity Frame(kFrame, m_MainAcc);
    // The planted extra time goes on top of each drawn length, so the
    // random draws stay the same with it and without.
    auto Length = [&](Activity A) { return Dice.LeafTime(A) + m_Slower[A]; };
    const Clock::duration Physics = Length(kPhysics), AI = Length(kAI);
    const int Workers = ThreadCnt() - 1;
    const int Lanes = Workers > 0 ? Workers : 1;  // batches: one per worker, or the main thread's own
    m_Jobs.assign(Lanes, Batch{});
    for (int J = 0; J < static_cast<int>(kJobs.size()); ++J) m_Jobs[J % Lanes].Add(kJobs[J], Length(kJobs[J]));
    const bool DiceSlow = Dice.SlowDecompress();
    if (Slow < 0 ? DiceSlow : Slow > 0) {
      // Decompress is the last job, so the last step of its batch.
      Batch &B = m_Jobs[(static_cast<int>(kJobs.size()) - 1) % Lanes];
      B.Lengths[B.Cnt - 1] += FrameDice::FromMs(kDecompressSpikeMs);
    }
    Batch Draw;
    for (Activity P : kPasses) Draw.Add(P, Length(P));

    // Workers beyond the jobs have none and stay asleep.
    for (int W = 0; W < Workers; ++W)
      if (m_Jobs[W].Cnt > 0) m_Threads[W + 1]->Post(m_Jobs[W]);
    {
      TimedActivity Update(kUpdate, m_MainAcc);
      Leaf(kPhysics, Physics, m_MainAcc);
      Leaf(kAI, AI, m_MainAcc);
    }
    if (Workers == 0) {
      // A job system without workers runs its jobs on the thread that has them.
      for (int I = 0; I < m_Jobs[0].Cnt; ++I) Leaf(m_Jobs[0].Steps[I], m_Jobs[0].Lengths[I], m_MainAcc);
    } else {
      TimedActivity Wait(kWaitJobs, m_MainAcc);
      for (int W = 0; W < Workers; ++W) m_Threads[W + 1]->Wait();
    }
    TimedActivity Wait(kWaitRender, m_MainAcc);
    m_Threads[0]->Post(Draw);
    m_Threads[0]->Wait();
  }

 private:
  // Declared first, destroyed last: the threads end before anything they
  // might touch goes.
  Accounting m_MainAcc;
  std::vector<Batch> m_Jobs;  ///< the frame's batch of each worker, kept to spare an allocation per frame
  std::array<Clock::duration, kActivityCnt> m_Slower{};  ///< extra time of each leaf in every frame
  std::vector<std::unique_ptr<EngineThread>> m_Threads;
};

}  // namespace kvn_demo
