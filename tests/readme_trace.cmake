# Runs the program of README.md's sample trace: what it prints to stderr must be the first ```text
# block under "## When a contract is broken", but for what differs from machine to machine and run
# to run: the 16 hex digits of each address, the folder vyk was built in (README.md's is
# README_SOURCE_DIR), and the C library's frames, between main and _start, whose names, files and
# lines come from the C library's own debug info where that is installed.
# Usage: cmake -DPROBE=<program> -DREADME=<README.md> -DSOURCE_DIR=<vyk's source folder>
#              -DREADME_SOURCE_DIR=<the folder README.md names> -P readme_trace.cmake

include(${CMAKE_CURRENT_LIST_DIR}/readme_diff.cmake)

file(READ "${README}" text)
set(heading "\n## When a contract is broken\n")
string(FIND "${text}" "${heading}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "${README}: no section \"## When a contract is broken\"")
endif()
string(SUBSTRING "${text}" ${at} -1 section)
string(FIND "${section}" "\n```text\n" open)
if(open EQUAL -1)
  message(FATAL_ERROR "${README}: no ```text block under \"## When a contract is broken\"")
endif()
math(EXPR open "${open} + 9")
string(SUBSTRING "${section}" 0 ${open} before)
string(SUBSTRING "${section}" ${open} -1 shown)
string(FIND "${shown}" "\n```\n" close)
if(close EQUAL -1)
  message(FATAL_ERROR "${README}: the sample trace is not closed")
endif()
math(EXPR close "${close} + 1")
string(SUBSTRING "${shown}" 0 ${close} shown)
# Its first line: one more than the newlines before it.
string(SUBSTRING "${text}" 0 ${at} above)
string(REGEX MATCHALL "\n" newlines "${above}${before}")
list(LENGTH newlines line)
math(EXPR line "${line} + 1")

execute_process(COMMAND ${PROBE} OUTPUT_QUIET ERROR_VARIABLE printed)

# The source folder as README.md names it; then, in both, each address as 0x and 16 dots and the
# C library's frames as one line.
string(REPLACE "${SOURCE_DIR}/" "${README_SOURCE_DIR}/" printed "${printed}")
string(REPEAT "[0-9a-f]" 16 hex)
foreach(which shown printed)
  string(REGEX REPLACE "0x${hex}" "0x................" t "${${which}}")
  string(REGEX REPLACE "( in main\n)  0x.*(\n  0x[^\n]* in _start\n)" "\\1  (the C library)\\2" t
                       "${t}")
  set(${which} "${t}")
endforeach()

if(NOT printed STREQUAL shown)
  string(CONCAT report "${README}:${line}: ${PROBE} prints other than the trace shown here "
                       "(- shown, + printed; addresses, the source folder and the C library's "
                       "frames made alike):\n")
  report_diff(report "${shown}" "${printed}")
  message(FATAL_ERROR "${report}")
endif()
