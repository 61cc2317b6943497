# The comparison as a pipeline runs it, on short runs of the demo: a run
# file compared with itself gives no change (exit 0); a run with 15 ms more
# of Skinning in every frame against it is slower (exit 1), with Skinning
# (worker2) flagged. The change is large: half-second runs of a sanitizer
# build on a loaded machine differ by a few milliseconds per frame for the
# machine's own reasons, and this test is of the verdict, not of its power
# (bench/lib_profile_compare_measure measures that). Run with -DDEMO=... -DCOMPARE=...
# -DWORK=<a directory for the run files>.
foreach(var DEMO COMPARE WORK)
  if(NOT ${var})
    message(FATAL_ERROR "run_compare.cmake: ${var} is not set")
  endif()
endforeach()
file(MAKE_DIRECTORY ${WORK})

foreach(run base slower)
  set(extra)
  if(run STREQUAL "slower")
    set(extra --slower Skinning=15)
  endif()
  execute_process(COMMAND ${DEMO} --seconds 0.5 --stats ${WORK}/${run}.json ${extra}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the demo's ${run} run failed (${rc}):\n${err}")
  endif()
endforeach()

# Two runs a side of the same file: the runs are the units, and nothing moved.
execute_process(COMMAND ${COMPARE} ${WORK}/base.json ${WORK}/base.json -- ${WORK}/base.json ${WORK}/base.json
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT out MATCHES "the runs are the units" OR NOT out MATCHES "\nVerdict: no change beyond 0.100 ms per frame\n")
  message(FATAL_ERROR "a run against itself (${rc}):\n${out}${err}")
endif()

execute_process(COMMAND ${COMPARE} ${WORK}/base.json -- ${WORK}/slower.json
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
# Flagged, not necessarily first.
if(NOT rc EQUAL 1 OR NOT out MATCHES "ignores the machine's run-to-run variation"
   OR NOT out MATCHES "\n\\* Skinning \\(worker2\\) " OR NOT out MATCHES "\nVerdict: SLOWER: ")
  message(FATAL_ERROR "a run with 15 ms more of Skinning (${rc}):\n${out}${err}")
endif()
message(STATUS "the comparison of the demo's runs gives its verdicts")
