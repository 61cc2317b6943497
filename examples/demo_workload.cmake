# The demo's workload (demo_workload.h) as a header-only target, for the
# demo and for the accuracy test. Each user includes this file; the target
# is defined once.
include_guard(GLOBAL)
add_library(kvn_demo_workload INTERFACE)
target_include_directories(kvn_demo_workload INTERFACE ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(kvn_demo_workload INTERFACE korvane_util korvane_sys)
