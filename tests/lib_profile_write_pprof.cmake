# The pprof files read back by the pprof tool itself (`go tool pprof`, from
# Debian's golang-go): the unit tests' files of known frames, with added
# threads too, and, when the demo is built, a short run of the demo against
# its own stack report.
# Without Python the check is left out; without go it reports itself skipped.
find_package(Python3 COMPONENTS Interpreter QUIET)
if(Python3_Interpreter_FOUND)
  if(KVN_BUILD_EXAMPLES)
    set(kvn_pprof_demo $<TARGET_FILE:korvane_profile_demo>)
  else()
    set(kvn_pprof_demo -)
  endif()
  add_test(NAME lib_profile_write_pprof_check
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/lib_profile_write_pprof_check.py
      $<TARGET_FILE:lib_profile_write_pprof_test> ${kvn_pprof_demo} ${CMAKE_CURRENT_BINARY_DIR}/pprof_files
      $<TARGET_FILE:lib_profile_write_threads_test>)
  set_tests_properties(lib_profile_write_pprof_check PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)
else()
  message(STATUS "python3 not found: the pprof file check is skipped")
endif()
