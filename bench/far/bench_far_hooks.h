// Hooks for the activity benchmark that live in a shared library of their
// own, as far from the benchmark's code as the profile library's hooks are:
// on some processors a call that far costs more than one inside the binary.
#pragma once

#include "platform/korvane_sys.h"

#define KVN_BENCH_FAR_API __attribute__((visibility("default")))

// The hooks' stack work on the thread kvn_BenchFarThread, with no lock at
// all: the thread test, push, pop and count.
extern KVN_BENCH_FAR_API void *kvn_BenchFarThread;
KVN_BENCH_FAR_API void kvn_BenchFarUnlockedBegin(kvn_CSysActivityLayer *Layer);
KVN_BENCH_FAR_API void kvn_BenchFarUnlockedEnd(kvn_CSysActivityLayer *Layer);
