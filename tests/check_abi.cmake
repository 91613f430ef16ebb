# The platform library's ABI against the baseline of platform/abi/. abidw describes the library,
# only what it exports: read whole, a function that another of its sources declares
# (SetLastError, which a failing open sets) is taken from that declaration, bound to no symbol,
# and a change to it goes unseen. Both descriptions must bind every public symbol to its
# function's types, which a library without debug information does not either.
# abidiff does not compare a symbol's binding, visibility or default version, nor count a symbol
# added to a node the baseline has (an old library then fails with "undefined symbol" instead of
# naming the version it lacks): each public node of the baseline must list exactly the same
# symbol lines in the new description. abidiff then leaves the private node out and does not
# count an added function, so one added in a node of its own passes; every other difference
# fails: status 4 is a change to an existing function or to a type it reaches, 8 (with 4) a
# removed one, 1 and 2 a run that did not compare.
#   cmake -DABIDW=abidw -DABIDIFF=abidiff -DBASELINE=... -DSUPPRESSIONS=... -DLIBRARY=...
#         -DDESCRIPTION=<file to write> -P check_abi.cmake
# With -DUPDATE=ON it writes the library's description to BASELINE instead, once the same
# comparison passes; with no BASELINE yet (a new major version) it writes it at once.
include(${CMAKE_CURRENT_LIST_DIR}/reference_system.cmake)
if(NOT UPDATE)
  skip_off_the_reference_system("the comparison with the ABI baseline")
endif()
set(private_node QXPLATFORM_PRIVATE)
if(UPDATE)
  set(failure_prefix "update-abi keeps the baseline: ")
endif()
macro(fail text)
  message(FATAL_ERROR "${failure_prefix}${text}")
endmacro()

execute_process(COMMAND ${ABIDW} --exported-interfaces-only --no-corpus-path --no-comp-dir-path
                        --no-show-locs --out-file ${DESCRIPTION} ${LIBRARY}
  COMMAND_ERROR_IS_FATAL ANY)

function(require_public_symbols_bound abi_file)
  file(READ ${abi_file} abi)
  string(REGEX MATCHALL "<elf-symbol name='[^']+' version='[^']+' is-default-version='[a-z]+'"
    symbols "${abi}")
  if(NOT symbols)
    fail("${abi_file} lists no symbols")
  endif()
  foreach(symbol IN LISTS symbols)
    string(REGEX MATCH "name='([^']+)' version='([^']+)' is-default-version='([a-z]+)'" _
      "${symbol}")
    set(node ${CMAKE_MATCH_2})
    # abidw names an old version kept beside the default one name@version.
    if(CMAKE_MATCH_3 STREQUAL "no")
      set(id "${CMAKE_MATCH_1}@${node}")
    else()
      set(id "${CMAKE_MATCH_1}@@${node}")
    endif()
    string(FIND "${abi}" "elf-symbol-id='${id}'" bound_at)
    if(NOT node STREQUAL private_node AND bound_at EQUAL -1)
      fail("${abi_file} does not bind ${id} to a function's types")
    endif()
  endforeach()
endfunction()

function(symbol_lines abi node out)
  string(REPLACE "." "\\." node_pattern "${node}")
  string(REGEX MATCHALL "<elf-symbol name='[^']+' version='${node_pattern}'[^>]*>" lines "${abi}")
  set(${out} "${lines}" PARENT_SCOPE)
endfunction()

function(require_public_nodes_kept)
  file(READ ${BASELINE} baseline_abi)
  file(READ ${DESCRIPTION} new_abi)
  string(REGEX MATCHALL "<elf-symbol name='[^']+' version='[^']+'" baseline_symbols
    "${baseline_abi}")
  string(REGEX REPLACE "<elf-symbol name='[^']+' version='([^']+)'" "\\1" nodes
    "${baseline_symbols}")
  list(REMOVE_DUPLICATES nodes)
  list(REMOVE_ITEM nodes ${private_node})
  foreach(node IN LISTS nodes)
    symbol_lines("${baseline_abi}" ${node} kept)
    symbol_lines("${new_abi}" ${node} now)
    if(NOT kept STREQUAL now)
      set(lost ${kept})
      set(gained ${now})
      if(now)
        list(REMOVE_ITEM lost ${now})
      endif()
      if(kept)
        list(REMOVE_ITEM gained ${kept})
      endif()
      list(JOIN lost "\n" lost)
      list(JOIN gained "\n" gained)
      fail("the symbols of ${node} are not the baseline's:\n${lost}\nnow:\n${gained}")
    endif()
  endforeach()
endfunction()

require_public_symbols_bound(${DESCRIPTION})
if(UPDATE AND NOT EXISTS ${BASELINE})
  file(COPY_FILE ${DESCRIPTION} ${BASELINE})
  message(STATUS "wrote ${BASELINE}, the first baseline of this major version")
  return()
elseif(NOT EXISTS ${BASELINE})
  fail("no baseline ${BASELINE}: update-abi writes the first one of a major version")
endif()
require_public_symbols_bound(${BASELINE})
require_public_nodes_kept()
execute_process(COMMAND ${ABIDIFF} --no-added-syms --suppressions ${SUPPRESSIONS}
                        ${BASELINE} ${DESCRIPTION}
  RESULT_VARIABLE status OUTPUT_VARIABLE report ERROR_VARIABLE report)
if(NOT status EQUAL 0)
  fail("abidiff exit status ${status}: the ABI is not the baseline's\n${report}")
endif()
if(UPDATE)
  file(COPY_FILE ${DESCRIPTION} ${BASELINE})
  message(STATUS "wrote ${BASELINE}: it keeps everything the old one had")
  return()
endif()
message(STATUS "abidiff exit status 0\n${report}")
