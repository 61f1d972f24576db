# Runs one example of README.md: it must end with status 0 and print exactly the output shown
# after it there, byte for byte, or nothing where none is shown.
# Usage: cmake -DEXAMPLE=<program> -DEXPECTED=<file holding the output shown> -DREADME=<README.md>
#              -DEXAMPLE_LINE=<its first line> [-DOUTPUT_LINE=<first line of the output shown>]
#              -P readme_example.cmake

# Moves the first line of the string in the variable named text_var, with its newline where it
# has one, into the variable named line_var. Strings, never lists: output may hold semicolons.
function(take_line text_var line_var)
  string(FIND "${${text_var}}" "\n" end)
  if(end EQUAL -1)
    set(${line_var} "${${text_var}}" PARENT_SCOPE)
    set(${text_var} "" PARENT_SCOPE)
    return()
  endif()
  math(EXPR end "${end} + 1")
  string(SUBSTRING "${${text_var}}" 0 ${end} first)
  string(SUBSTRING "${${text_var}}" ${end} -1 rest)
  set(${line_var} "${first}" PARENT_SCOPE)
  set(${text_var} "${rest}" PARENT_SCOPE)
endfunction()

# Appends line to the variable named report_var under the mark, as diff shows a line. Indented:
# message() leaves indented lines as they are and rewraps the others.
function(report_line report_var mark line)
  string(REGEX REPLACE "\n$" "" shown "${line}")
  set(text "${${report_var}}  ${mark} ${shown}\n")
  if(shown STREQUAL line)
    string(APPEND text "  \\ no newline at the end\n")
  endif()
  set(${report_var} "${text}" PARENT_SCOPE)
endfunction()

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
  set(want "${expected}")
  set(got "${actual}")
  while(NOT want STREQUAL "" OR NOT got STREQUAL "")
    take_line(want want_line)
    take_line(got got_line)
    if(want_line STREQUAL got_line)
      report_line(report " " "${got_line}")
    else()
      if(NOT want_line STREQUAL "")
        report_line(report "-" "${want_line}")
      endif()
      if(NOT got_line STREQUAL "")
        report_line(report "+" "${got_line}")
      endif()
    endif()
  endwhile()
  message(FATAL_ERROR "${report}${ended}")
endif()
if(DEFINED ended)
  message(FATAL_ERROR "${ended}")
endif()
