# The platform library's ABI against the baseline of platform/abi/: abidiff's exit status is a
# set of bits (1 an error, 2 a usage error, 4 a change, 8 an incompatible change); a change
# that keeps compatibility, such as an added function, passes and is shown.
#   cmake -DABIDIFF=abidiff -DBASELINE=... -DSUPPRESSIONS=... -DLIBRARY=... -P check_abi.cmake
execute_process(COMMAND ${ABIDIFF} --suppressions ${SUPPRESSIONS} ${BASELINE} ${LIBRARY}
  RESULT_VARIABLE status OUTPUT_VARIABLE report ERROR_VARIABLE report)
if(NOT status MATCHES "^[0-9]+$")
  message(FATAL_ERROR "abidiff did not run: ${status}")
endif()
math(EXPR failing "${status} & 11")
if(NOT failing EQUAL 0)
  message(FATAL_ERROR "abidiff exit status ${status}: the ABI is not the baseline's\n${report}")
endif()
message(STATUS "abidiff exit status ${status}\n${report}")
