// Files for looking at the collected frames, written from a frame walk of
// the collector (lib_profile_frames.h) to an output of the caller: a
// callback, or a std::FILE * that the caller opened. The writers never open
// files, hold the module lock while they read the buffer, take their memory
// from the caller's pool (a null pool: one of their own for the call, as
// Report does) and allocate nothing on the heap beyond what the pool takes.
// Each returns false once the output refused bytes, and writes nothing more
// then. The slow-frame analysis that the JSON file and the flame graph's
// colors come from has a header of its own beneath them
// (lib_profile_analyze.h, included here).
//
// Threads that kvn_CLibProfileCollect::AddThread added: each file keeps
// every thread's samples apart, and names a thread as AddThread was given
// its name (escaped as the format needs). Frames are the constructing
// thread's in every file: its samples decide which frames are best, worst,
// slow and typical, for every thread, and a sample of any thread is worth
// what one of the constructing thread is. With no added thread, no file
// holds anything of threads.
#pragma once

#include <cstddef>
#include <cstdio>

#include "lib/profile/lib_profile_analyze.h"
#include "lib/profile/lib_profile_export.h"

class kvn_CLibProfileCollect;
class kvn_CUtilMemPool;

/// Where a writer's bytes go. Write(Ctx, Data, Len) takes Len bytes and
/// returns false when it could not.
struct kvn_CLibProfileWriteOut {
  using WriteFunc = bool (*)(void *Ctx, const char *Data, size_t Len);
  kvn_CLibProfileWriteOut(WriteFunc Write, void *Ctx) : m_Write(Write), m_Ctx(Ctx) {}
  /// To File (not null) with fwrite; opening, flushing and closing are the caller's.
  /// Not explicit: a writer can be handed the FILE * itself.
  kvn_CLibProfileWriteOut(std::FILE *File) : m_Write(&WriteFile), m_Ctx(File) {}

  WriteFunc m_Write;
  void *m_Ctx;

 private:
  static bool WriteFile(void *File, const char *Data, size_t Len) {
    return std::fwrite(Data, 1, Len, static_cast<std::FILE *>(File)) == Len;
  }
};

/// The speedscope viewer's JSON file format, evented profiles: three
/// profiles in one file (all frames, best frames, worst frames) over one
/// shared name table, time in milliseconds, each sample one sampling
/// interval long. Every frame closes what is still open at its end, so
/// frames never merge and a long frame shows as a wide one. Names are kept
/// exactly (JSON-escaped; bytes that are not UTF-8 become U+FFFD). The
/// three profiles are of the constructing thread's samples; each added
/// thread has three more after them, in the order of AddThread, of its own
/// samples in the same frames, named as the three with the thread's name
/// and ": " in front ("render: all frames (3)"); an added thread's time is
/// its own samples, so frames without its samples take none of it.
/// O(positions x 3 x threads with samples); the pool holds the name table,
/// the open stack and three counts per thread.
KVN_LIB_PROFILE_API bool kvn_LibProfileWriteSpeedscope(kvn_CLibProfileCollect &Collect, kvn_CUtilMemPool *Pool,
                                                       const kvn_CLibProfileWriteOut &Out);

/// Best frames against worst frames in the collapsed-stack form with two
/// counts that flame graph tools draw as a differential graph: one line
/// "stack best worst" per distinct stack, where best is its samples per best
/// frame and worst its samples per worst frame. Stacks are written as the
/// stack report writes them (outermost first, joined by ";"), grouped by
/// their outer names in name order. The constructing thread's lines come
/// first; then each added thread's, in the order of AddThread, with the
/// thread's name as the outermost name of every stack ("render;Draw 0.5
/// 0.7", "render;(idle) 1 0"), written by the same rule as the others; its
/// counts are per best and per worst frame of the constructing thread.
KVN_LIB_PROFILE_API bool kvn_LibProfileWriteFoldedDiff(kvn_CLibProfileCollect &Collect, kvn_CUtilMemPool *Pool,
                                                       const kvn_CLibProfileWriteOut &Out);

/// A self-contained SVG flame graph of all frames, for any browser: box
/// widths to sample counts, each box's full name, count, share and
/// milliseconds per frame on hover, with its own time in the slow and in the
/// typical frames (see kvn_LibProfileAnalyzeSlowFrames) and the 95 % interval
/// of their difference. A box is colored by that difference, its own stack's
/// milliseconds per slow frame minus per typical frame, on a scale symmetric
/// about zero; boxes whose interval holds zero stay neutral. The samples
/// taken while no activity was open are a box of their own, "(idle)" as in
/// the diff file, on the root row's right end one row up, always neutral (a
/// thread that waits longer in the slow frames waits for a cause elsewhere);
/// the root box, "all", is neutral too, having no time of its own. Names that do
/// not fit their box end in an ellipsis; the picture widens (up to four times
/// its least width) until every box of at least 1 % of the samples holds its
/// name. A legend, and a title with the frame count and the sampling interval.
/// Above the graphs a strip of frame times, <g class="frames">: one bar per
/// complete frame in time order, its height its measured length against the
/// longest, red for the slow frames and blue-grey for the typical ones, each
/// with a <title> of its frame and length; with more frames than the strip
/// has pixels, a bar stands for neighbouring frames at their longest's height.
/// With added threads, one graph per thread one above the other, the
/// constructing thread's first ("main"), then in the order of AddThread:
/// each is a <g class="thread"> of a heading with the thread's name and
/// samples and its boxes, its widths to its own samples, its colors from
/// its own stacks' samples in the slow and typical frames. One width, one
/// color scale and one legend serve all graphs; an added thread's
/// milliseconds per frame are its samples per frame at the constructing
/// thread's time per sample.
KVN_LIB_PROFILE_API bool kvn_LibProfileWriteFlameGraph(kvn_CLibProfileCollect &Collect, kvn_CUtilMemPool *Pool,
                                                       const kvn_CLibProfileWriteOut &Out);

/// A timeline of all profiled threads in the trace event JSON format
/// ({"traceEvents": [...], "displayTimeUnit": "ms"}) that Perfetto's UI,
/// speedscope and other trace viewers open: one process ("korvane profile",
/// pid 1) with a track per thread, each named by thread_name and placed by
/// thread_sort_index metadata events: first "frames" (tid 1), then the
/// constructing thread ("main", tid 2), then the added threads in the order
/// of AddThread under their names (tid 3, 4 ...). The frames track has one
/// complete ("X") slice per complete frame, named "frame 12: 16.4 ms", with
/// args index, length_ms, samples (the constructing thread's) and slow: the
/// slowest tenth by measured length (at least one; ", slow" ends their
/// name), and a counter ("C") "frame time" with one value per frame, its
/// length in ms, at its start. A thread's track holds its sampled stacks
/// and nothing else: consecutive samples of the thread in one frame that
/// share outer names make one slice per shared name, strictly nested;
/// samples without names leave a gap. A sample spans its share of its
/// frame's measured length (the length over the constructing thread's
/// samples in the frame), in its tick's place: each tick's samples of every
/// thread share one slot. Times are whole microseconds from the first
/// frame's start; every start and end is the exact time of a slot boundary
/// rounded once, so slices that touch share a number, nesting holds after
/// any importer's rounding, and a thread's slices of an activity add up to
/// its samples times its frames' time per sample up to a microsecond per
/// slice. Every number finite; names JSON-escaped (bytes that are not UTF-8
/// become U+FFFD). O(positions + frames); the pool holds a length, a mark
/// and an index per frame and, per thread, the slices of its stack since
/// its outermost slice opened.
KVN_LIB_PROFILE_API bool kvn_LibProfileWriteTrace(kvn_CLibProfileCollect &Collect, kvn_CUtilMemPool *Pool,
                                                  const kvn_CLibProfileWriteOut &Out);

/// The slow-frame analysis as a JSON file: {"interval_ms", "frames",
/// "slow_frames", "typical_frames", "slow_ms", "typical_ms", "frame_times":
/// {"frames", "mean_ms", "longest_ms", "p50", "p90", "p99", "p99_9"} (the
/// measured lengths of the complete frames, kvn_LibProfileCalcFrameTimes;
/// each percentile {"ms", "ci95": [lo, hi]}, or {"too_few_frames": true,
/// "frames_needed": n} and no number when the frames are too few for its
/// interval), "activities":
/// [{"name", "self": {"slow_ms", "typical_ms", "diff_ms", "ci95": [lo, hi]
/// or null}, "total": {the same}}, ...]}, every activity in rank order,
/// every number finite: the constructing thread's; where the system says
/// when threads wait for a processor, the waiting row is one of them, ranked
/// with them, named "(waiting for a processor)" and marked "waiting": true
/// after its name. With added threads one
/// more member follows, "threads": [{"name", "activities": [as above]},
/// ...], one per added thread in the order of AddThread, over the same slow
/// and typical frames, each thread's activities from its own samples at the
/// constructing thread's milliseconds per sample. O(positions + frames x
/// threads + names log names).
KVN_LIB_PROFILE_API bool kvn_LibProfileWriteSlowFrames(kvn_CLibProfileCollect &Collect, kvn_CUtilMemPool *Pool,
                                                       const kvn_CLibProfileWriteOut &Out);

/// A profile in the pprof format, for the pprof tool and the services that
/// store and merge such profiles: a gzip file (stored, uncompressed deflate
/// blocks) of one perftools.profiles.Profile message. Two sample types,
/// samples/count and wall/nanoseconds (the default), a sample being worth
/// the report's time per sample (its average frame time over its average
/// samples per frame) in whole nanoseconds; period wall/nanoseconds of one
/// sampling interval, duration the counted frames' time. One function and
/// one location (the same id) per distinct name, names as they are, byte
/// for byte, and one more, "(idle)", for the samples taken while no
/// activity was open, which pprof would drop without a location. One sample
/// per distinct stack (its locations innermost first), thread and frame class,
/// with the string label frame_class "best", "worst" or "other"; the
/// samples of a frame that is both best and worst (when all frames have the
/// same sample count) carry two labels, "best" and "worst", so that
/// -tagfocus frame_class=best and frame_class=worst each select exactly the
/// report's best or worst frames. Every sample carries a string label
/// thread too, with added threads or without, so that a file of the
/// constructing thread alone reads, merges and filters alongside files
/// with added threads (pprof keeps a label only where a sample has it):
/// "main" for the constructing thread (the collector knows no name of its
/// own for it; an added thread of that name shares the label), the name
/// AddThread was given for an added thread; a
/// stack of an added thread is a sample of its own, so that -tagfocus
/// thread=render selects exactly that thread's samples (pprof splits the
/// value at commas and takes each part for a regular expression that may
/// match within a name: ^render$ where another thread's name holds
/// "render"). Where the
/// system says whether threads were ready to run, every sample carries a
/// string label state too: "ready" (on a processor or waiting for one),
/// "off" (sleeping or blocked) or "unknown" (not read at that tick), so
/// that -tagfocus state=off shows what the threads were blocked in; without
/// a known state there is no state label. O(positions + stacks x depth);
/// the pool holds the stacks and the name table.
KVN_LIB_PROFILE_API bool kvn_LibProfileWritePprof(kvn_CLibProfileCollect &Collect, kvn_CUtilMemPool *Pool,
                                                  const kvn_CLibProfileWriteOut &Out);

/// The format name and version that kvn_LibProfileWriteRunStats writes and
/// korvane_profile_compare reads; a reader refuses another version.
#define KVN_LIB_PROFILE_RUNSTATS_FORMAT "korvane_profile_runstats"
#define KVN_LIB_PROFILE_RUNSTATS_VERSION 1

/// One run's statistics, for comparing runs of two builds
/// (korvane_profile_compare): a JSON object
///
///   {"format": "korvane_profile_runstats", "version": 1,
///    "info": the collector's info string,
///    "interval_ms": the sampling interval,
///    "threads": ["main", then each added thread's name in the order of AddThread],
///    "frames": the complete frames counted,
///    "frame_ms": {"mean", "variance", "longest",
///                 "percentiles": [{"q": 0.5, "ms", "ci95": [lo, hi]},
///                                 q 0.9, 0.99, 0.999 likewise]},
///    "activities": [{"thread": its index in "threads", "name",
///                    "frames": the frames in which it has a sample,
///                    "self": {"mean_ms", "variance"},
///                    "total": {"mean_ms", "variance"}}, ...]}
///
/// Frame figures are of each frame's measured length in milliseconds;
/// "variance" is the sample variance over the frames (ms squared, 0 for
/// fewer than two frames); a percentile and its interval are those of
/// kvn_LibProfileCalcFrameTimes (lib_profile_frametimes.h), distribution-
/// free, "ms" and "ci95" null when there are too few frames for an
/// interval (p99 needs 368). Activity figures are of its
/// milliseconds in each frame: its samples there times that frame's time
/// per sample (the frame's length over the constructing thread's samples
/// in it, for every thread's samples, as the other files count), "self"
/// of the samples in which it is innermost, "total" of those that hold it
/// anywhere (once per sample); means and variances are over all "frames"
/// frames of the run, 0 ms in a frame without it. Activities come by
/// thread, then by name in byte order; names are JSON-escaped as the other
/// files escape them. Every number is finite. O(positions log names +
/// frames log frames); the pool holds one record per thread and name and
/// one length per frame.
KVN_LIB_PROFILE_API bool kvn_LibProfileWriteRunStats(kvn_CLibProfileCollect &Collect, kvn_CUtilMemPool *Pool,
                                                     const kvn_CLibProfileWriteOut &Out);
