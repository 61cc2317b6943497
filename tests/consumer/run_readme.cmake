# Follows README.md as a new user does: in a copy of the checkout without
# its build trees, runs the install recipe, then builds the usage sketch with
# the README's CMake project and with its pkg-config commands, and runs both
# programs, with no loader path set. Every command comes from a block of the
# README marked "<!-- checked: NAME -->", only the prefix /opt/korvane is
# replaced by one under KVN_WORK_DIR, so the README cannot drift from what
# works.
#
# Run as: cmake -DKVN_SOURCE_DIR=<checkout> -DKVN_WORK_DIR=... -P run_readme.cmake
cmake_minimum_required(VERSION 3.25)

set(checkout "${KVN_WORK_DIR}/checkout")
set(prefix "${KVN_WORK_DIR}/prefix")
set(engine "${KVN_WORK_DIR}/my_engine")
file(REMOVE_RECURSE "${KVN_WORK_DIR}")
file(COPY "${KVN_SOURCE_DIR}/" DESTINATION "${checkout}" PATTERN "build" EXCLUDE PATTERN ".git" EXCLUDE)
file(MAKE_DIRECTORY "${engine}")

find_program(pkg_config NAMES pkg-config)
if(NOT pkg_config)
  message(FATAL_ERROR "README check: pkg-config not found: install it (the README's apt line)")
endif()
# Only what the README sets may make the programs build and start.
unset(ENV{LD_LIBRARY_PATH})
unset(ENV{CMAKE_PREFIX_PATH})
unset(ENV{PKG_CONFIG_PATH})

file(READ "${KVN_SOURCE_DIR}/README.md" readme)

# Sets block to the body of the fenced block after the marker for name.
function(kvn_readme_block name)
  set(marker "<!-- checked: ${name} -->\n```")
  string(FIND "${readme}" "${marker}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "README check: README.md has no block marked '${name}'")
  endif()
  string(LENGTH "${marker}" len)
  math(EXPR at "${at} + ${len}")
  string(SUBSTRING "${readme}" ${at} -1 rest)
  string(FIND "${rest}" "\n" eol)
  math(EXPR eol "${eol} + 1")
  string(SUBSTRING "${rest}" ${eol} -1 rest)
  string(FIND "${rest}" "```" end)
  string(SUBSTRING "${rest}" 0 ${end} body)
  string(REPLACE "/opt/korvane" "${prefix}" body "${body}")
  set(block "${body}" PARENT_SCOPE)
endfunction()

# Runs the shell block for name in dir, stopping at the first failing
# command; leaves the output in out.
function(kvn_readme_run name dir)
  kvn_readme_block(${name})
  execute_process(COMMAND sh -ec "${block}" WORKING_DIRECTORY "${dir}"
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "README check: the '${name}' commands failed (${rc}):\n${block}\n${out}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()

# The program's report, as its handler prints it.
function(kvn_check_report name)
  foreach(want "samples. Evaluating..." "Profile: FrmCnt: " "'' 'Frame'" "'Frame;Update'")
    string(FIND "${out}" "${want}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "README check: the program built by '${name}' did not print '${want}':\n${out}")
    endif()
  endforeach()
endfunction()

kvn_readme_run(install "${checkout}")

foreach(name engine.cpp CMakeLists.txt)
  kvn_readme_block(${name})
  file(WRITE "${engine}/${name}" "${block}")
endforeach()
kvn_readme_run(cmake-consumer "${engine}")
kvn_check_report(cmake-consumer)
kvn_readme_run(pkg-config-consumer "${engine}")
kvn_check_report(pkg-config-consumer)
