// The profile module's one lock, as the library's own units reach it: its
// storage, which is never destroyed, the accessor at its fixed address, and
// the debug check that a step runs under it. Beneath the stack record, the
// activity hooks and the report, which all take or check it. Internal to the
// library: nothing here is exported (kvn_CLibProfileActivity::m_Mutex is the
// exported name of the same mutex).
#pragma once

#include <cassert>

#include "platform/korvane_util.h"

// Storage of the module lock whose destructor leaves the mutex alone: the
// lock outlives every static destructor, so a thread that still runs hooks
// at process exit finds it whole.
union kvn_CLibProfileMutexStorage {
  constexpr kvn_CLibProfileMutexStorage() : m_Mutex() {}
  ~kvn_CLibProfileMutexStorage() {}
  kvn_CUtilMutex m_Mutex;
};
extern __attribute__((visibility("hidden"))) kvn_CLibProfileMutexStorage kvn_g_LibProfileMutexStorage;

// The module lock, kvn_CLibProfileActivity::m_Mutex, as this library's own
// code reaches it: at a fixed address, not through the exported reference
// (which costs two dependent loads on every lock).
inline kvn_CUtilMutex &kvn_LibProfileMutex() { return kvn_g_LibProfileMutexStorage.m_Mutex; }

// Debug assertion that the calling thread holds the module lock, at the top
// of every step that reads or writes the collector's guarded fields; Step
// names the step in the message.
#define KVN_LIB_PROFILE_ASSERT_LOCKED(Step) \
  assert(kvn_LibProfileMutex().IsHeldByMe() && Step " runs without the module lock")
