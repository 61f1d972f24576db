# Compiles singular_from_homogeneous.cpp twice, with the flags the project builds with:
#   with -DVYK_REGULAR_ROWS it must compile;
#   without it, it must fail, and with the static_assert of pglFromHomogeneous alone.
# Arguments: -DCXX=<compiler> -DFLAGS=<flags separated by |> -DSOURCE=<file> -DOUT_DIR=<dir>
# LC_ALL=C keeps the compiler's messages untranslated, so the text below can be matched.
cmake_minimum_required(VERSION 3.20)

string(REPLACE "|" ";" flags "${FLAGS}")
list(FILTER flags EXCLUDE REGEX "^$")
file(MAKE_DIRECTORY "${OUT_DIR}")

execute_process(
  COMMAND "${CMAKE_COMMAND}" -E env LC_ALL=C "${CXX}" ${flags} -DVYK_REGULAR_ROWS -c "${SOURCE}" -o "${OUT_DIR}/regular.o"
  RESULT_VARIABLE regular_rc OUTPUT_VARIABLE regular_out ERROR_VARIABLE regular_out)
if(NOT regular_rc EQUAL 0)
  message(FATAL_ERROR "the regular rows did not compile, so the singular case proves nothing:\n"
                      "${regular_out}")
endif()

execute_process(
  COMMAND "${CMAKE_COMMAND}" -E env LC_ALL=C "${CXX}" ${flags} -c "${SOURCE}" -o "${OUT_DIR}/singular.o"
  RESULT_VARIABLE singular_rc OUTPUT_VARIABLE singular_out ERROR_VARIABLE singular_out)
if(singular_rc EQUAL 0)
  message(FATAL_ERROR "a matrix with an all-zero row compiled")
endif()

string(FIND "${singular_out}"
       "static assertion failed: pglFromHomogeneous: the matrix is singular" at)
if(at EQUAL -1)
  message(FATAL_ERROR "the build failed, but not on the singular-matrix static_assert:\n"
                      "${singular_out}")
endif()
# Any second error would be a failure for another reason.
string(REGEX MATCHALL "error:" errors "${singular_out}")
list(LENGTH errors error_count)
if(NOT error_count EQUAL 1)
  message(FATAL_ERROR "expected the static_assert as the only error, got ${error_count}:\n"
                      "${singular_out}")
endif()
message(STATUS "refused as singular:\n${singular_out}")
