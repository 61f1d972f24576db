# Runs the self-check program with an argument: it must print its usage on stderr, run no check
# and exit with status 2.
# Usage: cmake -DSELFCHECK=<path to vyk_selfcheck> -P selfcheck_usage.cmake
set(expected_usage "usage: ${SELFCHECK}\n  runs every named check once; takes no arguments\n")

execute_process(COMMAND ${SELFCHECK} --help
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 2)
  message(FATAL_ERROR "vyk_selfcheck --help exited with ${status}, not 2")
endif()
if(NOT out STREQUAL "")
  message(FATAL_ERROR "vyk_selfcheck --help printed on stdout:\n${out}")
endif()
if(NOT err STREQUAL expected_usage)
  message(FATAL_ERROR "vyk_selfcheck --help printed on stderr:\n${err}\nexpected:\n${expected_usage}")
endif()
