# What a package of a binary that calls libqxplatform depends on, through the library's symbols
# file, with the package's version from debian/changelog: a binary that calls only the public
# node takes the library of this version or any later one; one that calls the private node, of
# this upstream version only, whatever its Debian revision. The library's package is made in
# WORK as dh_makeshlibs makes it, and the symbols file must list exactly the public symbols that
# the library exports.
#   cmake -DSYMBOLS=debian/libqxplatform1.symbols -DCHANGELOG=debian/changelog -DLIBRARY=...
#         -DPUBLIC_CALLER=... -DPRIVATE_CALLER=... -DWORK=... -P check_symbols_dependencies.cmake
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/reference_system.cmake)
skip_off_the_reference_system("the check of the dependencies the symbols file gives")
file(REMOVE_RECURSE ${WORK})
set(library_package ${WORK}/debian/libqxplatform1)
set(host_package ${WORK}/debian/host)
file(MAKE_DIRECTORY ${library_package}/usr/lib ${host_package}/usr/bin)
file(WRITE ${WORK}/debian/control
  "Source: qxgif\n\nPackage: libqxplatform1\nArchitecture: any\n\n"
  "Package: host\nArchitecture: any\nDepends: \${shlibs:Depends}\n"
  "Description: a caller\n a caller\n")
file(COPY_FILE ${CHANGELOG} ${WORK}/debian/changelog)
file(COPY_FILE ${LIBRARY} ${library_package}/usr/lib/libqxplatform.so.1)

function(run)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY ${WORK} RESULT_VARIABLE status
    OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT status EQUAL 0)
    list(JOIN ARGN " " command)
    message(FATAL_ERROR "${command}: ${status}\n${output}")
  endif()
  set(output "${output}" PARENT_SCOPE)
endfunction()

# Check level 4: a symbol of the library missing from the file, or one the library lost, fails.
run(dpkg-gensymbols -plibqxplatform1 -Pdebian/libqxplatform1 -I${SYMBOLS} -c4
  -edebian/libqxplatform1/usr/lib/libqxplatform.so.1)

# The versions a dependency is tried with: the package's, another Debian revision of it, the
# next upstream release and, for the private node, one just before this one.
run(dpkg-parsechangelog -ldebian/changelog -SVersion)
string(STRIP "${output}" version)
string(REGEX REPLACE "-[^-]+$" "" upstream "${version}")
string(REGEX MATCH "^(.*[^0-9])?([0-9]+)$" last_number "${upstream}")
math(EXPR next_number "${CMAKE_MATCH_2} + 1")
set(other_revision ${upstream}-99)
set(next_release ${CMAKE_MATCH_1}${next_number}-1)
set(previous_snapshot ${upstream}~1-1)

# The Depends of the host package when its binary is CALLER.
function(host_depends caller)
  file(REMOVE ${WORK}/debian/host.substvars)
  file(COPY_FILE ${caller} ${host_package}/usr/bin/caller)
  run(dpkg-shlibdeps -Tdebian/host.substvars -ldebian/libqxplatform1/usr/lib
    debian/host/usr/bin/caller)
  run(dpkg-gencontrol -phost -Tdebian/host.substvars -Pdebian/host -O)
  string(REGEX MATCH "\nDepends: [^\n]*" depends "${output}")
  set(depends "${depends}" PARENT_SCOPE)
endfunction()

# Fails unless DEPENDS takes the library at each version of ACCEPTED and at none of REFUSED.
function(require_library_versions caller_node)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "" "ACCEPTED;REFUSED")
  string(REGEX MATCHALL "libqxplatform1 \\([^)]+\\)" clauses "${depends}")
  if(NOT clauses)
    message(FATAL_ERROR "a binary calling the ${caller_node} node got ${depends}")
  endif()
  foreach(candidate IN LISTS ARG_ACCEPTED ARG_REFUSED)
    set(taken TRUE)
    foreach(clause IN LISTS clauses)
      string(REGEX REPLACE "^libqxplatform1 \\(([<>=]+) (.+)\\)$" "\\1;\\2" relation "${clause}")
      execute_process(COMMAND dpkg --compare-versions ${candidate} ${relation}
        RESULT_VARIABLE holds)
      if(NOT holds EQUAL 0)
        set(taken FALSE)
      endif()
    endforeach()
    set(wanted FALSE)
    if(candidate IN_LIST ARG_ACCEPTED)
      set(wanted TRUE)
    endif()
    if(NOT taken STREQUAL wanted)
      message(FATAL_ERROR "a binary calling the ${caller_node} node got ${depends}: "
        "the library at ${candidate} is taken: ${taken}")
    endif()
  endforeach()
endfunction()

host_depends(${PUBLIC_CALLER})
require_library_versions(public ACCEPTED ${version} ${other_revision} ${next_release})
message(STATUS "public node:${depends}")
host_depends(${PRIVATE_CALLER})
require_library_versions(private ACCEPTED ${version} ${other_revision}
  REFUSED ${next_release} ${previous_snapshot})
message(STATUS "private node:${depends}")
