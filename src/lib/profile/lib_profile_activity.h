// Activity tracking: the profile module's activity hooks, the profiled
// thread's stack of open activity layers, the count of activities begun, and
// the module's one lock.
//
// All state is static and exists once per process, so one tracker (and one
// collector) at a time is supported. The stack is a list through the layer
// records themselves: m_Root is the innermost open layer, each layer's
// m_Prev the one below it. The sampling thread never follows that list: it
// copies the names from a record that the tracker keeps beside it, without
// a lock on the profiled thread's side (lib_profile_thread.h says how, and
// why a sample never sees a torn or dead stack).
//
// Tracking begins and ends under the module lock. It ends when the tracker
// is destroyed (with a handshake with the profiled thread's hooks when that
// happens on another thread), when the profiled thread ends, and in the
// child of a fork.
//
// The hooks are not async-signal-safe: a signal handler on the profiled
// thread must not open an activity (it can interrupt a hook in the middle
// of its change, whose stack record it then corrupts).
//
// Name lifetime: the sampling thread copies the layers' name pointers, not
// their characters, into the collector's buffer, and the reports read the
// characters through them. An activity's name must therefore stay valid
// until the last Report or ReportStacks of the collector that sampled it,
// long after the activity has ended: use literals or strings that live as
// long as the collector.
#pragma once

#include <cstdint>

#include "lib/profile/lib_profile_export.h"
#include "platform/korvane_sys.h"
#include "platform/korvane_util.h"

class KVN_LIB_PROFILE_API kvn_CLibProfileActivity {
 public:
  /// Begins tracking for ThreadHandle: installs the two hooks, clears the
  /// stack and sets m_ThreadHandle, under the lock. The thread's stack
  /// record is made now when ThreadHandle is the calling thread (may throw
  /// std::bad_alloc, leaving nothing tracked), else at that thread's first
  /// begin. That thread's end also ends tracking. Only one tracker tracks at a time: one
  /// constructed while another is alive changes nothing, its destruction
  /// neither (OwnsTracking tells); so does one constructed while the thread
  /// of an earlier tracker is still stopped inside the hook that its end
  /// could not wait out (after a wait of up to 50 ms for it).
  explicit kvn_CLibProfileActivity(void *ThreadHandle);
  /// Ends tracking if this object began it: under the lock clears
  /// m_ThreadHandle and the stack and puts the system layer's standard
  /// hooks back (whatever was installed before). From another thread than
  /// the profiled one it waits until that thread is outside its hooks (a
  /// few nanoseconds, or its next time slice when it was preempted there),
  /// 50 ms at most: a thread stopped inside its hook longer (a signal
  /// handler that waits) keeps its record, which is no longer sampled, and
  /// the next tracker waits for that hook's end (lib_profile_thread.h).
  ~kvn_CLibProfileActivity();
  /// Changes nothing.
  kvn_CLibProfileActivity &operator=(const kvn_CLibProfileActivity &);

  /// True when this object began tracking, until it is destroyed (also once
  /// the profiled thread has ended); false for one constructed while
  /// another was alive. Takes the lock.
  bool OwnsTracking() const;

  /// Begin hook: on the profiled thread pushes Layer and counts it; on any
  /// other thread returns at once without touching Layer.
  static void ActivityBegin(kvn_CSysActivityLayer *Layer);
  /// End hook: on the profiled thread pops Layer. A layer that is not on
  /// the stack (it began before tracking did) changes nothing. A layer on
  /// the stack below the top is a broken invariant: debug builds assert,
  /// release builds cut the stack below it.
  static void ActivityEnd(kvn_CSysActivityLayer *Layer);

  /// Handle of the profiled thread; null while nothing is tracked. Written
  /// under the lock with release order (std::atomic_ref), so other threads
  /// may read it while it changes. The hooks do not read it: a thread knows
  /// its own record.
  static void *m_ThreadHandle;
  /// Innermost open layer of the profiled thread, or null. Written by that
  /// thread's hooks without the lock (relaxed std::atomic_ref); only that
  /// thread may rely on it while it changes.
  static const kvn_CSysActivityLayer *m_Root;
  /// Activities begun on the profiled thread while tracking, since the
  /// module was loaded; only grows. Written by that thread's begin hook
  /// without the lock (relaxed std::atomic_ref), read so by frame marks.
  static int64_t m_Cnt;
  /// The module's one lock; recursive. Guards the collector and the
  /// beginning and end of tracking; the hooks never take it. It is never
  /// destroyed: at process exit the sampling thread of a collector still
  /// alive, or a thread inside a report, may still take it while static
  /// destructors run. It is taken around fork, and the child's copy is
  /// reset to the forking thread's own hold.
  static kvn_CUtilMutex &m_Mutex;
};
