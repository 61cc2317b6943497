# Configures the parent project of this directory in a fresh build tree
# without a build type, as most parents are, builds it and runs its
# program. The checks of the parent's settings and of the targets run while
# it configures.
#
# Run as: cmake -DKVN_SOURCE_DIR=<checkout> -DKVN_WORK_DIR=...
#   -DKVN_CXX_COMPILER=... -DKVN_GENERATOR=... [-DKVN_MAKE_PROGRAM=...]
#   -P run_subproject.cmake
cmake_minimum_required(VERSION 3.25)

function(kvn_step what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "subproject check: ${what} failed (${rc}):\n${out}")
  endif()
endfunction()

file(REMOVE_RECURSE "${KVN_WORK_DIR}")
set(args -S "${CMAKE_CURRENT_LIST_DIR}" -B "${KVN_WORK_DIR}" -G "${KVN_GENERATOR}"
  "-DCMAKE_CXX_COMPILER=${KVN_CXX_COMPILER}" "-DKVN_SOURCE_DIR=${KVN_SOURCE_DIR}")
if(KVN_MAKE_PROGRAM)
  list(APPEND args "-DCMAKE_MAKE_PROGRAM=${KVN_MAKE_PROGRAM}")
endif()
kvn_step("configure" "${CMAKE_COMMAND}" ${args})
kvn_step("build" "${CMAKE_COMMAND}" --build "${KVN_WORK_DIR}")
kvn_step("run" "${KVN_WORK_DIR}/kvn_parent")
