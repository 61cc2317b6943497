# Installs the current build into a fresh prefix, then configures, builds
# and runs the consumer project against that prefix alone, with the build's
# compiler and sanitizer flags. Catches an install that misses a file, a
# package that misses a target, an include directory or a link dependency,
# and a pkg-config file that points at the wrong prefix.
#
# Run as: cmake -DKVN_BUILD_DIR=... -DKVN_WORK_DIR=... -DKVN_SOURCE_DIR=...
#   -DKVN_CXX_COMPILER=... -DKVN_GENERATOR=... [-DKVN_MAKE_PROGRAM=...]
#   -DKVN_INCLUDEDIR=... [-DKVN_CONFIG=...] [-DKVN_SANITIZE=...]
#   -P run_consumer.cmake
cmake_minimum_required(VERSION 3.25)

foreach(var KVN_BUILD_DIR KVN_WORK_DIR KVN_SOURCE_DIR KVN_CXX_COMPILER KVN_GENERATOR
        KVN_INCLUDEDIR)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "run_consumer.cmake: ${var} is not set")
  endif()
endforeach()

set(prefix "${KVN_WORK_DIR}/prefix")
set(build "${KVN_WORK_DIR}/build")

# Runs one step; on failure shows its output and fails the test.
function(kvn_step what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "consumer check: ${what} failed (${rc}):\n${out}")
  endif()
  set(kvn_step_output "${out}" PARENT_SCOPE)
endfunction()

# A fresh prefix each time: nothing left over from an earlier run may
# stand in for a file the install forgot.
file(REMOVE_RECURSE "${prefix}" "${build}")

set(config_args)
if(KVN_CONFIG)
  set(config_args --config "${KVN_CONFIG}")
endif()
kvn_step("install" "${CMAKE_COMMAND}" --install "${KVN_BUILD_DIR}" --prefix "${prefix}" ${config_args})

# The consumer builds like the library: same compiler, same sanitizers
# (a sanitized library needs its runtime in the executable too).
set(cxx_flags "-Wall -Wextra -Wpedantic")
set(link_flags "")
if(KVN_SANITIZE)
  string(APPEND cxx_flags " -fsanitize=${KVN_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all")
  set(link_flags "-fsanitize=${KVN_SANITIZE}")
endif()
set(configure_args
  -S "${KVN_SOURCE_DIR}" -B "${build}" -G "${KVN_GENERATOR}"
  "-DCMAKE_CXX_COMPILER=${KVN_CXX_COMPILER}"
  "-DCMAKE_CXX_FLAGS=${cxx_flags}"
  "-DCMAKE_EXE_LINKER_FLAGS=${link_flags}"
  "-DCMAKE_PREFIX_PATH=${prefix}"
  # Only the fresh prefix may satisfy find_package.
  -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF
  -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF)
if(KVN_MAKE_PROGRAM)
  list(APPEND configure_args "-DCMAKE_MAKE_PROGRAM=${KVN_MAKE_PROGRAM}")
endif()
if(KVN_CONFIG)
  list(APPEND configure_args "-DCMAKE_BUILD_TYPE=${KVN_CONFIG}")
endif()
kvn_step("configure" "${CMAKE_COMMAND}" ${configure_args})

file(STRINGS "${build}/CMakeCache.txt" found_dir REGEX "^korvane_profile_DIR:")
string(REGEX REPLACE "^[^=]*=" "" found_dir "${found_dir}")
file(REAL_PATH "${found_dir}" found_dir)
file(REAL_PATH "${prefix}" real_prefix)
string(FIND "${found_dir}/" "${real_prefix}/" at)
if(NOT at EQUAL 0)
  message(FATAL_ERROR "consumer check: the package was found in ${found_dir}, not in ${prefix}")
endif()

kvn_step("build" "${CMAKE_COMMAND}" --build "${build}" ${config_args})

set(exe "${build}/korvane_profile_consumer")
if(NOT EXISTS "${exe}" AND KVN_CONFIG)
  set(exe "${build}/${KVN_CONFIG}/korvane_profile_consumer")
endif()
kvn_step("run" "${exe}")
message(STATUS "consumer output:\n${kvn_step_output}")

# The pkg-config file must name the prefix it was installed to. pkg-config
# itself is optional on a build machine: when present, ask it as a
# consumer would.
file(GLOB_RECURSE pc_file "${prefix}/*/pkgconfig/korvane_profile.pc")
if(NOT pc_file)
  message(FATAL_ERROR "consumer check: korvane_profile.pc was not installed")
endif()
file(STRINGS "${pc_file}" pc_prefix REGEX "^prefix=")
if(NOT pc_prefix STREQUAL "prefix=${prefix}")
  message(FATAL_ERROR "consumer check: ${pc_file} says '${pc_prefix}', installed to ${prefix}")
endif()
find_program(pkg_config NAMES pkg-config pkgconf)
if(pkg_config)
  get_filename_component(pc_dir "${pc_file}" DIRECTORY)
  set(ENV{PKG_CONFIG_PATH} "${pc_dir}")
  kvn_step("pkg-config" "${pkg_config}" --cflags --libs korvane_profile)
  string(STRIP "${kvn_step_output}" pc_flags)
  set(include_dir "${KVN_INCLUDEDIR}")
  if(NOT IS_ABSOLUTE "${include_dir}")
    set(include_dir "${prefix}/${include_dir}")
  endif()
  # The run path names the library directory, where the .pc file's
  # pkgconfig directory lives.
  get_filename_component(lib_dir "${pc_dir}" DIRECTORY)
  foreach(want "-I${include_dir}/korvane_profile" "-Wl,-rpath,${lib_dir}" "-lkorvane_lib_profile" "-lkorvane_util"
          "-lkorvane_sys" "-pthread")
    string(FIND " ${pc_flags} " " ${want} " at)
    if(at EQUAL -1)
      message(FATAL_ERROR "consumer check: pkg-config gives '${pc_flags}', without ${want}")
    endif()
  endforeach()
  message(STATUS "pkg-config: ${pc_flags}")
endif()
