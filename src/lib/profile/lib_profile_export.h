// Export macro of the profile module: the module is built with hidden
// symbols, and only what carries this macro is part of its binary interface.
#pragma once

#define KVN_LIB_PROFILE_API __attribute__((visibility("default")))
