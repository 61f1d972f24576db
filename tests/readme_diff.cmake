# Shows README.md's text beside what a program printed, line by line, as diff marks them: "-" the
# line shown, "+" the line printed. Included by the scripts that compare the two.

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

# Appends to the variable named report_var the lines of want and got, each pair that differs as
# "-" and "+".
function(report_diff report_var want got)
  set(report "${${report_var}}")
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
  set(${report_var} "${report}" PARENT_SCOPE)
endfunction()
