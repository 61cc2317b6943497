# The timeline files read back by a reader that is not the writer's: Python
# with its JSON parser, against the format's rules, the test's lockstep run
# of three threads and, when the demo is built, a one-second run of the demo
# against its own report. Without Python the check is left out.
find_package(Python3 COMPONENTS Interpreter QUIET)
if(Python3_Interpreter_FOUND)
  set(kvn_trace_check_args $<TARGET_FILE:lib_profile_write_trace_test> ${CMAKE_CURRENT_BINARY_DIR}/trace_files)
  if(KVN_BUILD_EXAMPLES)
    list(APPEND kvn_trace_check_args $<TARGET_FILE:korvane_profile_demo>)
  endif()
  add_test(NAME lib_profile_write_trace_check
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/lib_profile_write_trace_check.py ${kvn_trace_check_args})
  set_tests_properties(lib_profile_write_trace_check PROPERTIES TIMEOUT 120)
else()
  message(STATUS "python3 not found: the timeline file check is skipped")
endif()
