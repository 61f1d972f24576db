# Runs one example of README.md: it must end with status 0 and print exactly the output shown
# after it there, byte for byte, or nothing where none is shown.
# Usage: cmake -DEXAMPLE=<program> -DEXPECTED=<file holding the output shown> -DREADME=<README.md>
#              -DEXAMPLE_LINE=<its first line> [-DOUTPUT_LINE=<first line of the output shown>]
#              -P readme_example.cmake

include(${CMAKE_CURRENT_LIST_DIR}/readme_diff.cmake)

execute_process(COMMAND ${EXAMPLE} RESULT_VARIABLE status OUTPUT_VARIABLE actual)
file(READ "${EXPECTED}" expected)

if(NOT status EQUAL 0)
  set(ended "${README}:${EXAMPLE_LINE}: the example ended with ${status}, not 0\n")
endif()
if(NOT actual STREQUAL expected)
  if(OUTPUT_LINE STREQUAL "")
    string(CONCAT report "${README}:${EXAMPLE_LINE}: the example prints this, and README.md "
                         "shows no output (a line \"It prints:\" and a ```text block after it):\n")
  else()
    string(CONCAT report "${README}:${OUTPUT_LINE}: the example at line ${EXAMPLE_LINE} prints "
                         "other than the output shown here (- shown, + printed):\n")
  endif()
  report_diff(report "${expected}" "${actual}")
  message(FATAL_ERROR "${report}${ended}")
endif()
if(DEFINED ended)
  message(FATAL_ERROR "${ended}")
endif()
