// Export macro of the profile module: the module is built with hidden
// symbols, and only what carries this macro is part of its binary
// interface: the collector, the activity tracker, the frame walk's visitor
// and the file writers (tests/exported_symbols.cmake checks it).
#pragma once

#define KVN_LIB_PROFILE_API __attribute__((visibility("default")))
