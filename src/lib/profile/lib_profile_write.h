// Files for looking at the collected frames, written from a frame walk of
// the collector (lib_profile_frames.h) to an output of the caller: a
// callback, or a std::FILE * that the caller opened. The writers never open
// files, hold the module lock while they read the buffer, take their memory
// from the caller's pool (a null pool: one of their own for the call, as
// Report does) and allocate nothing on the heap beyond what the pool takes.
// Each returns false once the output refused bytes, and writes nothing more
// then.
#pragma once

#include <cstddef>
#include <cstdio>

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
/// exactly (JSON-escaped; bytes that are not UTF-8 become U+FFFD).
/// O(positions x passes); the pool holds the name table and the open stack.
KVN_LIB_PROFILE_API bool kvn_LibProfileWriteSpeedscope(kvn_CLibProfileCollect &Collect, kvn_CUtilMemPool *Pool,
                                                       const kvn_CLibProfileWriteOut &Out);

/// Best frames against worst frames in the collapsed-stack form with two
/// counts that flame graph tools draw as a differential graph: one line
/// "stack best worst" per distinct stack, where best is its samples per best
/// frame and worst its samples per worst frame. Stacks are written as the
/// stack report writes them (outermost first, joined by ";"), grouped by
/// their outer names in name order.
KVN_LIB_PROFILE_API bool kvn_LibProfileWriteFoldedDiff(kvn_CLibProfileCollect &Collect, kvn_CUtilMemPool *Pool,
                                                       const kvn_CLibProfileWriteOut &Out);

/// A self-contained SVG flame graph of all frames, for any browser: box
/// widths to sample counts, names clipped to their box, each box's full
/// name, count, share and milliseconds per frame on hover, boxes colored by
/// how much more of a frame they take in the worst frames than in the best,
/// a legend, and a title with the frame count and the sampling interval.
KVN_LIB_PROFILE_API bool kvn_LibProfileWriteFlameGraph(kvn_CLibProfileCollect &Collect, kvn_CUtilMemPool *Pool,
                                                       const kvn_CLibProfileWriteOut &Out);
