# Checks that the source tree's layers form no cycle: every #include "..."
# under src/, examples/, tests/, bench/ and fuzz/ points to a file of the
# same layer or of a lower one. The layers, lowest first:
#   0 system     src/platform/korvane_sys.h, src/platform/sys/
#   1 utility    src/platform/korvane_util.h, src/platform/util/
#   2 templates  src/util/
#   3 product    src/lib/
#   4 users      examples/, tests/, bench/, fuzz/, tools/
# An include is looked up beside the including file, then under src/ (the
# path the code writes), then under the project root and each top directory,
# then as the unique scanned file whose path ends with it (an include
# directory inside the tree). Within the product, the profile library's
# rooms are ordered the same way, lowest first:
#   0 collector  the hooks, stack records, collector, report and frame walk
#   1 analysis   the slow-frame analysis: lib_profile_analyze.h,
#                lib_profile_slowframes.{h,cpp}
#   2 writers    the file writers: lib_profile_write*, lib_profile_pprof_*,
#                and lib_profile_record.cpp, whose thread writes each hitch
#                out with them (its header is the collector's)
# so the analysis never reaches into the writers it serves.
# Run with -DROOT=<project source directory>.
if(NOT ROOT)
  message(FATAL_ERROR "ROOT (the project source directory) is not set")
endif()

set(tops src examples tests bench fuzz tools)

# The layer of the file at path Rel (relative to ROOT), or -1 for a path of
# src/ that no layer claims: a new directory must be given its place here.
function(kvn_layer_of rel out)
  if(rel MATCHES "^src/platform/(korvane_sys\\.h$|sys/)")
    set(${out} 0 PARENT_SCOPE)
  elseif(rel MATCHES "^src/platform/(korvane_util\\.h$|util/)")
    set(${out} 1 PARENT_SCOPE)
  elseif(rel MATCHES "^src/util/")
    set(${out} 2 PARENT_SCOPE)
  elseif(rel MATCHES "^src/lib/")
    set(${out} 3 PARENT_SCOPE)
  elseif(rel MATCHES "^(examples|tests|bench|fuzz|tools)/")
    set(${out} 4 PARENT_SCOPE)
  else()
    set(${out} -1 PARENT_SCOPE)
  endif()
endfunction()

# The room of the profile library's file at Rel (see above), or -1 for a
# file outside src/lib/profile/. A new file of the library is in the
# collector's room unless named here.
function(kvn_room_of rel out)
  if(NOT rel MATCHES "^src/lib/profile/")
    set(${out} -1 PARENT_SCOPE)
  elseif(rel MATCHES "/lib_profile_((write|pprof_)[^/]*|record[.]cpp)$")
    set(${out} 2 PARENT_SCOPE)
  elseif(rel MATCHES "/lib_profile_(analyze|slowframes)[.][^/]*$")
    set(${out} 1 PARENT_SCOPE)
  else()
    set(${out} 0 PARENT_SCOPE)
  endif()
endfunction()

set(names system utility templates product "demo, tests, benchmarks and fuzz")
set(room_names "the collector" "the slow-frame analysis" "the file writers")
set(globs)
foreach(top IN LISTS tops)
  foreach(ext h hpp cpp cc)
    list(APPEND globs ${ROOT}/${top}/*.${ext})
  endforeach()
endforeach()
file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${ROOT} ${globs})
# Build trees inside the source tree are not sources.
list(FILTER files EXCLUDE REGEX "(^|/)build/")

set(errors)
set(checked 0)
foreach(rel IN LISTS files)
  kvn_layer_of(${rel} from)
  if(from EQUAL -1)
    list(APPEND errors "${rel}: in no layer")
    continue()
  endif()
  file(READ ${ROOT}/${rel} text)
  # Semicolons and brackets would split or join list elements: only the line
  # structure matters here.
  string(REPLACE ";" "," text "${text}")
  string(REPLACE "[" "(" text "${text}")
  string(REPLACE "]" ")" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  get_filename_component(dir ${rel} DIRECTORY)
  set(line_no 0)
  foreach(line IN LISTS lines)
    math(EXPR line_no "${line_no} + 1")
    if(NOT line MATCHES "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\"")
      continue()
    endif()
    set(inc ${CMAKE_MATCH_1})
    set(target "")
    foreach(base ${dir} src "" ${tops})
      if(base STREQUAL "")
        set(cand ${inc})
      else()
        set(cand ${base}/${inc})
      endif()
      cmake_path(NORMAL_PATH cand)
      if(EXISTS ${ROOT}/${cand} AND NOT IS_DIRECTORY ${ROOT}/${cand})
        set(target ${cand})
        break()
      endif()
    endforeach()
    if(target STREQUAL "")
      set(found ${files})
      string(REGEX REPLACE "([][+.*()^$?|\\\\])" "\\\\\\1" pattern "${inc}")
      list(FILTER found INCLUDE REGEX "(^|/)${pattern}$")
      list(LENGTH found found_cnt)
      if(found_cnt EQUAL 1)
        set(target ${found})
      else()
        list(APPEND errors "${rel}:${line_no}: \"${inc}\" names ${found_cnt} files of the tree, not one")
        continue()
      endif()
    endif()
    math(EXPR checked "${checked} + 1")
    kvn_layer_of(${target} to)
    if(to GREATER from)
      list(GET names ${from} from_name)
      list(GET names ${to} to_name)
      list(APPEND errors "${rel}:${line_no}: includes ${target}: ${from_name} must not depend on ${to_name}")
    endif()
    kvn_room_of(${rel} from_room)
    kvn_room_of(${target} to_room)
    if(from_room GREATER -1 AND to_room GREATER from_room)
      list(GET room_names ${from_room} from_name)
      list(GET room_names ${to_room} to_name)
      list(APPEND errors "${rel}:${line_no}: includes ${target}: ${from_name} must not depend on ${to_name}")
    endif()
  endforeach()
endforeach()

# Inside the product: the module lock's header sits beneath the stack
# record, the activity hooks and the report's shared header, so the record
# and the hooks reach the lock without the report's header.
set(lock_users src/lib/profile/lib_profile_lock.h src/lib/profile/lib_profile_thread.h
  src/lib/profile/lib_profile_thread.cpp src/lib/profile/lib_profile_activity.h
  src/lib/profile/lib_profile_activity.cpp)
foreach(rel IN LISTS lock_users)
  if(NOT EXISTS ${ROOT}/${rel})
    list(APPEND errors "${rel}: missing")
    continue()
  endif()
  file(STRINGS ${ROOT}/${rel} above REGEX "^[ \t]*#[ \t]*include[ \t]*\"lib/profile/lib_profile_(eval|collect)\\.h\"")
  if(above)
    list(APPEND errors "${rel}: includes the report's or the collector's header: ${above}")
  endif()
endforeach()

if(checked EQUAL 0)
  list(APPEND errors "no include found under ${ROOT}")
endif()
if(errors)
  list(JOIN errors "\n" text)
  message(FATAL_ERROR "include layers broken:\n${text}")
endif()
list(LENGTH files file_cnt)
message(STATUS "${checked} includes in ${file_cnt} files, none upward")
