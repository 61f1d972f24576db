# Compiles SOURCE twice with the flags the project builds with:
#   with ACCEPTED_FLAGS it must compile, which shows the file itself is sound;
#   with REFUSED_FLAGS it must fail, with REASON as the one and only error.
# Arguments (lists separated by |): -DCXX=<compiler> -DFLAGS=<flags> -DACCEPTED_FLAGS=<flags>
#   -DREFUSED_FLAGS=<flags> -DREASON=<text of the error> -DSOURCE=<file> -DOUT_DIR=<dir>
# LC_ALL=C keeps the compiler's messages untranslated, so REASON can be matched.
cmake_minimum_required(VERSION 3.20)

foreach(var FLAGS ACCEPTED_FLAGS REFUSED_FLAGS)
  string(REPLACE "|" ";" ${var} "${${var}}")
  list(FILTER ${var} EXCLUDE REGEX "^$")
endforeach()
file(MAKE_DIRECTORY "${OUT_DIR}")
get_filename_component(name "${SOURCE}" NAME_WE)

execute_process(
  COMMAND "${CMAKE_COMMAND}" -E env LC_ALL=C "${CXX}" ${FLAGS} ${ACCEPTED_FLAGS} -c "${SOURCE}"
          -o "${OUT_DIR}/${name}.accepted.o"
  RESULT_VARIABLE accepted_rc OUTPUT_VARIABLE accepted_out ERROR_VARIABLE accepted_out)
if(NOT accepted_rc EQUAL 0)
  message(FATAL_ERROR "the accepted build did not compile, so the refusal proves nothing:\n"
                      "${accepted_out}")
endif()

execute_process(
  COMMAND "${CMAKE_COMMAND}" -E env LC_ALL=C "${CXX}" ${FLAGS} ${REFUSED_FLAGS} -c "${SOURCE}"
          -o "${OUT_DIR}/${name}.refused.o"
  RESULT_VARIABLE refused_rc OUTPUT_VARIABLE refused_out ERROR_VARIABLE refused_out)
if(refused_rc EQUAL 0)
  message(FATAL_ERROR "the refused build compiled")
endif()

string(FIND "${refused_out}" "${REASON}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "the build failed, but not with \"${REASON}\":\n${refused_out}")
endif()
# Any second error would be a failure for another reason.
string(REGEX MATCHALL "error:" errors "${refused_out}")
list(LENGTH errors error_count)
if(NOT error_count EQUAL 1)
  message(FATAL_ERROR "expected \"${REASON}\" as the only error, got ${error_count}:\n"
                      "${refused_out}")
endif()
message(STATUS "refused:\n${refused_out}")
