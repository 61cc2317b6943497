# Runs the demo as a user would. With BAD set: those arguments (split at
# "|") must be refused with exit code 2 and one line on stderr, and "-" must
# not become a file. Otherwise: a short run with --folded and the viewer
# files, checking the report's messages in order (the main thread's, then
# each added thread's after its thread message), the stack report's (every
# thread's after its thread message, the main thread's first), a table for
# every thread, the thread check, the slow-frame table, one line for each
# file written, that the collapsed-stack file has "stack count" lines in the
# order of their text with each added thread's name outermost, and that the
# viewer files are there; then a short run with --no-profile-workers, whose
# report and stacks are the main thread's alone, and one with more busy
# threads than cores, which warns of it.
# With SAME_FILE_DIR: a table of two file options naming one file by
# another way than its name (a symbolic link to it, a hard link, a dangling
# link to the file the other option creates, a chain of such links, a link
# to its directory, "..") must each be refused with exit code 2 and one
# line on stderr, before any file is written; two files of their own
# reached through a linked directory are written both.
if(DEFINED SAME_FILE_DIR)
  set(d "${SAME_FILE_DIR}")
  file(REMOVE_RECURSE "${d}")
  file(MAKE_DIRECTORY "${d}/sub")
  file(WRITE "${d}/real.out" "keep\n")
  file(CREATE_LINK "real.out" "${d}/sym.out" SYMBOLIC)
  file(CREATE_LINK "${d}/real.out" "${d}/hard.out")
  file(CREATE_LINK "new.out" "${d}/dangling.out" SYMBOLIC)
  file(CREATE_LINK "dangling.out" "${d}/chain.out" SYMBOLIC)
  file(CREATE_LINK "sub" "${d}/subsym" SYMBOLIC)
  foreach(case "--svg=${d}/real.out|--pprof=${d}/sym.out"
               "--folded=${d}/hard.out|--speedscope=${d}/real.out"
               "--pprof=${d}/new.out|--slow-frames=${d}/dangling.out"
               "--svg=${d}/chain.out|--folded-diff=${d}/new.out"
               "--svg=${d}/sub/x.out|--pprof=${d}/subsym/x.out"
               "--svg=${d}/sub/../new.out|--pprof=${d}/new.out")
    string(REPLACE "|" ";" args "${case}")
    execute_process(COMMAND ${DEMO} --seconds 0.05 ${args} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    string(REGEX MATCHALL "\n" breaks "${err}")
    list(LENGTH breaks lines)
    if(NOT rc EQUAL 2 OR NOT lines EQUAL 1 OR NOT err MATCHES "are the same file")
      message(FATAL_ERROR "'${case}': want exit code 2 and one line saying the files are the same, got ${rc}:\n${err}")
    endif()
    file(READ "${d}/real.out" kept)
    if(EXISTS "${d}/new.out" OR EXISTS "${d}/sub/x.out" OR NOT kept STREQUAL "keep\n")
      message(FATAL_ERROR "'${case}': a file was written before the refusal")
    endif()
  endforeach()
  execute_process(COMMAND ${DEMO} --seconds 0.05 --svg=${d}/subsym/a.out --pprof=${d}/sub/b.out
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0 OR NOT out MATCHES "Wrote ${d}/subsym/a.out: .*Wrote ${d}/sub/b.out: "
     OR NOT EXISTS "${d}/sub/a.out" OR NOT EXISTS "${d}/sub/b.out")
    message(FATAL_ERROR "two files of their own through a linked directory: want both written, got ${rc}:\n${out}\n${err}")
  endif()
  return()
endif()
if(DEFINED BAD)
  string(REPLACE "|" ";" args "${BAD}")
  execute_process(COMMAND ${DEMO} ${args} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(REGEX MATCHALL "\n" breaks "${err}")
  list(LENGTH breaks lines)
  if(NOT rc EQUAL 2 OR NOT lines EQUAL 1)
    message(FATAL_ERROR "'${BAD}': want exit code 2 and one line on stderr, got ${rc}:\n${err}")
  endif()
  if(EXISTS "${CMAKE_CURRENT_BINARY_DIR}/-")
    message(FATAL_ERROR "'${BAD}': the demo wrote a file named '-'")
  endif()
  return()
endif()
execute_process(COMMAND ${DEMO} --seconds 0.5 --folded ${FOLDED} --speedscope ${VIEWER_FILES}.speedscope.json
    --folded-diff ${VIEWER_FILES}.diff.folded --svg ${VIEWER_FILES}.svg --slow-frames ${VIEWER_FILES}.slow.json
    --trace ${VIEWER_FILES}.trace.json
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "demo failed (${rc}):\n${out}\n${err}")
endif()
# In this order: the main thread's report, then each added thread's, each
# its evaluation, totals and entries; the demo's tables and lines after them.
set(from 0)
foreach(want "app/player/player.profile_evaluating" "app/player/player.profile_tot"
             "app/player/player.profile_entry Profile:     0 " "'' 'Frame'"
             "app/player/player.profile_thread Profile: Thread render\n" "app/player/player.profile_evaluating"
             "app/player/player.profile_tot" "'' 'Draw'"
             "app/player/player.profile_thread Profile: Thread worker1\n" "'' 'Animation'"
             "app/player/player.profile_thread Profile: Thread worker2\n" "'' 'Decompress'"
             "\napp/player/player.profile_thread Profile: Thread main\napp/player/player.profile_stack "
             "\napp/player/player.profile_thread Profile: Thread render\napp/player/player.profile_stack "
             "\nAccuracy: " "\n  main: " "\n    Frame " "\n  render: " "\n      Shadows " "\n  worker1: "
             "\n    Animation " "\n  worker2: " "\n    Decompress " "\n  largest difference: " "\nSampling: " "\nFrame times: "
             "\nThreads in the report: main, render, worker1, worker2; each report holds its own thread's activities alone\n"
             "\nSlow frames (" "Wrote ${FOLDED}: " "Wrote ${VIEWER_FILES}.svg: " "Wrote ${VIEWER_FILES}.slow.json: "
             "Wrote ${VIEWER_FILES}.trace.json: ")
  string(SUBSTRING "${out}" ${from} -1 rest)
  string(FIND "${rest}" "${want}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "demo output lacks '${want}' after position ${from}:\n${out}")
  endif()
  math(EXPR from "${from} + ${at} + 1")
endforeach()
# Every thread's report has its frames, and its table says so.
string(REGEX MATCHALL "\n  (main|render|worker[12]): [1-9][0-9]* frames, " tables "${out}")
list(LENGTH tables cnt)
if(NOT cnt EQUAL 4)
  message(FATAL_ERROR "want a table with frames for main, render, worker1 and worker2, got ${cnt}:\n${out}")
endif()
# Collapsed stacks: the main thread's as the library writes them, an added
# thread's under its name.
file(STRINGS ${FOLDED} lines)
list(LENGTH lines cnt)
if(cnt EQUAL 0)
  message(FATAL_ERROR "no stacks written to ${FOLDED}")
endif()
set(prev "")
set(threads "")
foreach(line IN LISTS lines)
  if(NOT line MATCHES "^(((render|worker[12]);)?\\(idle\\)|Frame(;[A-Za-z]+)*|render;Draw(;[A-Za-z]+)*|worker[12];[A-Za-z]+) [1-9][0-9]*$")
    message(FATAL_ERROR "not a collapsed-stack line of the demo's threads: '${line}'")
  endif()
  if(line MATCHES "^(render|worker[12]);")
    list(APPEND threads ${CMAKE_MATCH_1})
  endif()
  if(line STRLESS prev)
    message(FATAL_ERROR "collapsed-stack lines out of the order of their text: '${prev}' before '${line}'")
  endif()
  set(prev "${line}")
endforeach()
list(REMOVE_DUPLICATES threads)
if(NOT threads STREQUAL "render;worker1;worker2")
  message(FATAL_ERROR "want stacks of render, worker1 and worker2 in ${FOLDED}, got '${threads}'")
endif()
# The viewer files: their own tests check their contents. The speedscope
# file has three profiles for each of the four threads.
file(STRINGS ${VIEWER_FILES}.diff.folded lines)
foreach(line IN LISTS lines)
  if(NOT line MATCHES "^[A-Za-z0-9()]+(;[A-Za-z0-9()]+)* [0-9.]+ [0-9.]+$")
    message(FATAL_ERROR "not a two-count collapsed-stack line: '${line}'")
  endif()
endforeach()
file(READ ${VIEWER_FILES}.speedscope.json json)
string(JSON profiles LENGTH "${json}" profiles)
file(READ ${VIEWER_FILES}.svg svg)
if(NOT profiles EQUAL 12 OR NOT svg MATCHES "^<\\?xml.*Flame graph of [1-9][0-9]* frames.*</svg>\n$")
  message(FATAL_ERROR "the speedscope file or the SVG flame graph is not what the demo should write")
endif()
file(READ ${VIEWER_FILES}.slow.json slow)
string(JSON frames GET "${slow}" frames)
string(JSON first GET "${slow}" activities 0 name)
if(frames LESS 10 OR first STREQUAL "")
  message(FATAL_ERROR "the slow-frame file is not what the demo should write:\n${slow}")
endif()

# The main thread alone: no thread message, none of the other threads'
# activities, and stacks without a thread's name.
execute_process(COMMAND ${DEMO} --seconds 0.3 --no-profile-workers --folded ${FOLDED}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "demo --no-profile-workers failed (${rc}):\n${out}\n${err}")
endif()
foreach(want "'' 'Frame'" "\n  main: " "\n  not profiled: render, worker1, worker2\n"
             "\nThreads in the report: main only (--no-profile-workers); no activity of another thread in its report\n")
  string(FIND "${out}" "${want}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "demo --no-profile-workers: output lacks '${want}':\n${out}")
  endif()
endforeach()
if(out MATCHES "profile_thread|'(Draw|Cull|Shadows|Opaque|Post|Animation|Skinning|Particles|Decompress)'")
  message(FATAL_ERROR "demo --no-profile-workers: another thread reached the report:\n${out}")
endif()
file(STRINGS ${FOLDED} lines)
foreach(line IN LISTS lines)
  if(NOT line MATCHES "^(Frame(;[A-Za-z]+)*|\\(idle\\)) [1-9][0-9]*$")
    message(FATAL_ERROR "demo --no-profile-workers: not a stack of the main thread: '${line}'")
  endif()
endforeach()

# More busy threads than this machine has cores: the demo says so, once, on
# stderr (a machine of 66 logical cores or more may run them all).
cmake_host_system_information(RESULT cores QUERY NUMBER_OF_LOGICAL_CORES)
if(cores LESS 66)
  execute_process(COMMAND ${DEMO} --seconds 0.05 --workers 64 --no-profile-workers
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0 OR NOT err MATCHES "^korvane_profile_demo: warning: [0-9]+ cores? free to this process for 66 busy threads [^\n]*\n$")
    message(FATAL_ERROR "demo --workers 64 on ${cores} cores: want exit code 0 and one warning of too few cores, got ${rc}:\n${err}")
  endif()
endif()
