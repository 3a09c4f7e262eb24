# Runs one scenario through selfguard-sim and checks its exit status and, when an .expect file is
# given, that each of its lines appears in the output.
#   cmake -DSIM=<selfguard-sim> -DSCENARIO=<file> -DEXIT=<0|1|2> [-DEXPECT=<file>] -P RunScenario.cmake
execute_process(COMMAND ${SIM} run ${SCENARIO} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
message("${out}${err}")
if(NOT status STREQUAL "${EXIT}")
  message(FATAL_ERROR "selfguard-sim ended with ${status}; expected ${EXIT}")
endif()
if(EXPECT)
  file(STRINGS ${EXPECT} lines)
  foreach(line IN LISTS lines)
    string(FIND "${out}${err}" "${line}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "missing from the output: ${line}")
    endif()
  endforeach()
endif()
