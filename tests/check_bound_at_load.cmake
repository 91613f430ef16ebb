# Every program and library the build links, the shipped ones and the rest in the folder where
# they all land alike, is bound at load with full RELRO: Debian's hardening-check over each of
# them, without the checks that only Debian's compiler flags pass.
#
#   cmake -DHARDENING_CHECK=<hardening-check> -DFOLDER=<the build's bin folder>
#         -DSHIPPED=<binary;...> -P check_bound_at_load.cmake

cmake_minimum_required(VERSION 3.25)

# Links are left out, as the files they name are checked themselves; what is not an ELF file
# (a script, a picture) has nothing to check.
file(GLOB candidates LIST_DIRECTORIES false ${FOLDER}/*)
set(binaries ${SHIPPED})
foreach(candidate IN LISTS candidates)
  if(NOT IS_SYMLINK ${candidate})
    file(READ ${candidate} magic LIMIT 4 HEX)
    if(magic STREQUAL "7f454c46")
      list(APPEND binaries ${candidate})
    endif()
  endif()
endforeach()
list(REMOVE_DUPLICATES binaries)

# In the C locale: hardening-check reads readelf's and objdump's reports, which a translated
# binutils words otherwise.
execute_process(COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C LANGUAGE= ${HARDENING_CHECK} --quiet
    --nostackprotector --nofortify --nocfprotection ${binaries}
  RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "hardening-check refused a binary of the build (above)")
endif()
list(LENGTH binaries count)
message(STATUS "${count} binaries bound at load with full RELRO")
