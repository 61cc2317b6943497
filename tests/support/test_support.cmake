# The test-support library: header-only helpers that the tests, the
# benchmarks and the fuzz target share (the collector's test peer, the
# stepped sampling thread, message handlers, allocation and pool fakes, the
# plain report model). Free of GoogleTest. Each of its users includes this
# file; the target is defined once.
include_guard(GLOBAL)
add_library(kvn_test_support INTERFACE)
target_include_directories(kvn_test_support INTERFACE ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(kvn_test_support INTERFACE korvane_lib_profile korvane_util korvane_sys)
