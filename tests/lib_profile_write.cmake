# The viewer files, without and with added threads, read back by a program
# that knows their formats: Python with its JSON and XML parsers, and the
# jsonschema module for the speedscope schema (tests/data). Without Python
# the check is left out; without jsonschema it runs the other checks and
# reports itself skipped.
find_package(Python3 COMPONENTS Interpreter QUIET)
if(Python3_Interpreter_FOUND)
  add_test(NAME lib_profile_write_viewer_check
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/lib_profile_write_check.py
      $<TARGET_FILE:lib_profile_write_test> ${CMAKE_CURRENT_SOURCE_DIR}/data/speedscope-file-format-schema.json
      ${CMAKE_CURRENT_BINARY_DIR}/viewer_files $<TARGET_FILE:lib_profile_write_threads_test>)
  set_tests_properties(lib_profile_write_viewer_check PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120)
else()
  message(STATUS "python3 not found: the viewer file check is skipped")
endif()
