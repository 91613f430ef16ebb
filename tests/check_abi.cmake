# The platform library's ABI against the baseline of platform/abi/. abidw describes the library,
# only what it exports: read whole, a function that another of its sources declares
# (SetLastError, which a failing open sets) is taken from that declaration, bound to no symbol,
# and a change to it goes unseen. Both descriptions must bind every public symbol to its
# function's types, which a library without debug information does not either. abidiff then
# leaves the private node out and does not count an added function, so one added in a node of
# its own passes; every other difference fails: status 4 is a change to an existing function or
# to a type it reaches, 8 (with 4) a removed one, 1 and 2 a run that did not compare.
#   cmake -DABIDW=abidw -DABIDIFF=abidiff -DBASELINE=... -DSUPPRESSIONS=... -DLIBRARY=...
#         -DDESCRIPTION=<file to write> -P check_abi.cmake
# With -DUPDATE=ON it writes the library's description to BASELINE instead of comparing.
execute_process(COMMAND ${ABIDW} --exported-interfaces-only --no-corpus-path --no-comp-dir-path
                        --no-show-locs --out-file ${DESCRIPTION} ${LIBRARY}
  COMMAND_ERROR_IS_FATAL ANY)

function(require_public_symbols_bound abi_file)
  file(READ ${abi_file} abi)
  string(REGEX MATCHALL "<elf-symbol name='[^']+' version='[^']+'" symbols "${abi}")
  if(NOT symbols)
    message(FATAL_ERROR "${abi_file} lists no symbols")
  endif()
  foreach(symbol IN LISTS symbols)
    string(REGEX REPLACE "^<elf-symbol name='([^']+)' version='([^']+)'$" "\\1@@\\2" id "${symbol}")
    if(NOT id MATCHES "@@QXPLATFORM_PRIVATE$" AND NOT abi MATCHES "elf-symbol-id='${id}'")
      message(FATAL_ERROR "${abi_file} does not bind ${id} to a function's types")
    endif()
  endforeach()
endfunction()

require_public_symbols_bound(${DESCRIPTION})
if(UPDATE)
  file(COPY_FILE ${DESCRIPTION} ${BASELINE})
  return()
endif()
require_public_symbols_bound(${BASELINE})
execute_process(COMMAND ${ABIDIFF} --no-added-syms --suppressions ${SUPPRESSIONS}
                        ${BASELINE} ${DESCRIPTION}
  RESULT_VARIABLE status OUTPUT_VARIABLE report ERROR_VARIABLE report)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "abidiff exit status ${status}: the ABI is not the baseline's\n${report}")
endif()
message(STATUS "abidiff exit status 0\n${report}")
