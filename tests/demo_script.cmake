# scripts/demo as a user runs it, from a directory outside the checkout, on
# an already built tree (KVN_DEMO_BUILD_DIR), so that only the demo target
# is brought up to date. Catches a script that runs the demo elsewhere (a
# relative --folded path lands in the checkout), a build that talks before
# the demo does, and sampling intervals the demo should refuse or warn about.
#
# Run as: cmake -DSCRIPT=<checkout>/scripts/demo -DBUILD_DIR=... -DWORK_DIR=...
#   -P demo_script.cmake
cmake_minimum_required(VERSION 3.25)

file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")
set(ENV{KVN_DEMO_BUILD_DIR} "${BUILD_DIR}")

# Runs the script in WORK_DIR with the arguments after the expected exit
# code; leaves its output in out and err.
macro(kvn_demo want_rc)
  execute_process(COMMAND "${SCRIPT}" ${ARGN} WORKING_DIRECTORY "${WORK_DIR}"
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL ${want_rc})
    message(FATAL_ERROR "scripts/demo ${ARGN}: want exit code ${want_rc}, got ${rc}:\n${out}\n${err}")
  endif()
  string(REGEX MATCHALL "\n" breaks "${err}")
  list(LENGTH breaks err_lines)
endmacro()

# The build is silent: the help text is all there is.
kvn_demo(0 --help)
if(NOT out MATCHES "^Usage: " OR NOT err STREQUAL "")
  message(FATAL_ERROR "scripts/demo --help: want the usage alone, got:\n${out}\n--- stderr:\n${err}")
endif()

# A relative --folded path is taken from where the script was run.
kvn_demo(0 --seconds 0.2 --workers 0 --folded stacks.folded)
if(NOT EXISTS "${WORK_DIR}/stacks.folded")
  message(FATAL_ERROR "scripts/demo --folded stacks.folded, run in ${WORK_DIR}: no file there")
endif()
file(STRINGS "${WORK_DIR}/stacks.folded" stacks REGEX "^Frame")
if(NOT stacks OR NOT err STREQUAL "")
  message(FATAL_ERROR "scripts/demo --folded: want stacks and a quiet stderr, got:\n${err}")
endif()

# Intervals: one the sampler cannot keep is refused with one line; one near
# the frame time runs, with one line of warning and no accuracy targets.
kvn_demo(2 --interval-ms 0.0000000001)
if(NOT err_lines EQUAL 1 OR NOT err MATCHES "below 0.1")
  message(FATAL_ERROR "--interval-ms 0.0000000001: want one line of refusal, got:\n${err}")
endif()
kvn_demo(0 --seconds 0.2 --workers 0 --interval-ms 20)
if(NOT err_lines EQUAL 1 OR NOT err MATCHES "warning: --interval-ms 20 " OR out MATCHES "target")
  message(FATAL_ERROR "--interval-ms 20: want one warning and no targets, got:\n${out}\n--- stderr:\n${err}")
endif()
