# Checks the binary interface of the profile library: every symbol it
# exports belongs to its two classes or to the frame walk's visitor (their
# members, static data, virtual table and type information), or is one of
# the file writers and analyses; everything else stays hidden.
execute_process(COMMAND ${NM} -DC --defined-only ${LIB} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} failed (${rc}): ${err}")
endif()
string(REPLACE "\n" ";" lines "${out}")
set(cnt 0)
foreach(line IN LISTS lines)
  if(line STREQUAL "")
    continue()
  endif()
  # AddressSanitizer adds one-definition-rule indicators of its own.
  if(line MATCHES " __odr_asan[._]")
    continue()
  endif()
  # Standard library templates that a build without inlining (clang's debug
  # build) leaves out of line come out as weak symbols of namespace std,
  # which the standard headers declare visible: not the library's interface.
  if(line MATCHES "^[0-9a-f]+ [WVu] ([^ (]+ )*\\(?\\**std::")
    continue()
  endif()
  math(EXPR cnt "${cnt} + 1")
  if(NOT line MATCHES "^[0-9a-f]+ [A-Za-z] ((vtable for |typeinfo for |typeinfo name for )?kvn_CLibProfile(Collect|Activity|FrameVisitor)(::|$)|kvn_LibProfile(Write[A-Za-z]+|AnalyzeSlowFrames|CalcFrameTimes)\\()")
    message(FATAL_ERROR "exported, but not one of the three classes or the writers: ${line}")
  endif()
endforeach()
foreach(want "kvn_CLibProfileActivity::m_Mutex" "kvn_CLibProfileActivity::m_Root" "kvn_CLibProfileActivity::m_Cnt"
             "kvn_CLibProfileActivity::m_ThreadHandle" "kvn_CLibProfileCollect::Report("
             "kvn_CLibProfileCollect::WalkFrames(" "typeinfo for kvn_CLibProfileFrameVisitor"
             "kvn_LibProfileWriteSpeedscope(" "kvn_LibProfileWriteFoldedDiff(" "kvn_LibProfileWriteFlameGraph("
             "kvn_LibProfileWriteSlowFrames(" "kvn_LibProfileAnalyzeSlowFrames("
             "kvn_LibProfileWritePprof(" "kvn_LibProfileCalcFrameTimes(" "kvn_LibProfileWriteRunStats(")
  string(FIND "${out}" "${want}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "not exported: ${want}")
  endif()
endforeach()
message(STATUS "${cnt} exported symbols, all of the three classes and the writers")
