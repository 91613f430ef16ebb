# The Debian packages' version is the project's: the newest entry of debian/changelog names
# VERSION with a Debian revision. debian/changelog is also where a release's date is set
# (scripts/release takes SOURCE_DATE_EPOCH from it), and CHANGELOG.md, which the zips and the
# gifdib package ship, dates each release alike: the first Debian revision of each version gives
# its heading "## VERSION (YYYY-MM-DD)" (UTC), and the newest heading is VERSION's; while that
# entry's distribution is UNRELEASED, as Debian marks a version still being made, the heading
# says "(unreleased)" instead (and the Windows version resources call it a prerelease).
#   cmake -DCHANGELOG=debian/changelog -DNEWS=CHANGELOG.md -DVERSION=1.2.3
#         -P check_changelog_version.cmake
cmake_minimum_required(VERSION 3.25)
file(STRINGS ${CHANGELOG} newest LIMIT_COUNT 1)
if(NOT newest MATCHES "^qxgif \\(([^)-]+)-[^)]+\\) ")
  message(FATAL_ERROR "${CHANGELOG} does not start with an entry of the qxgif package: ${newest}")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL VERSION)
  message(FATAL_ERROR "${CHANGELOG} is at ${CMAKE_MATCH_1}, the project at ${VERSION}")
endif()

execute_process(COMMAND dpkg-parsechangelog -l ${CHANGELOG} --all --format rfc822
  OUTPUT_VARIABLE entries COMMAND_ERROR_IS_FATAL ANY)
string(REGEX MATCHALL "\n(Version|Distribution|Timestamp): [^\n]+" fields "\n${entries}")
file(STRINGS ${NEWS} headings REGEX "^## ")
list(GET headings 0 newest_heading)
set(first_release TRUE)
foreach(field IN LISTS fields)
  if(field MATCHES "^\nVersion: (.+)-1$")
    set(released ${CMAKE_MATCH_1})
  elseif(field STREQUAL "\nDistribution: UNRELEASED" AND DEFINED released)
    set(day unreleased)
  elseif(field MATCHES "^\nTimestamp: ([0-9]+)$" AND DEFINED released)
    if(NOT day STREQUAL "unreleased")
      set(ENV{SOURCE_DATE_EPOCH} ${CMAKE_MATCH_1})
      string(TIMESTAMP day "%Y-%m-%d" UTC)
    endif()
    set(heading "## ${released} (${day})")
    if(first_release AND NOT newest_heading STREQUAL heading)
      message(FATAL_ERROR "${NEWS} starts with \"${newest_heading}\", not \"${heading}\" as "
                          "${CHANGELOG} dates ${released}")
    endif()
    if(NOT heading IN_LIST headings)
      message(FATAL_ERROR "${NEWS} has no \"${heading}\", as ${CHANGELOG} dates ${released}")
    endif()
    set(first_release FALSE)
    unset(released)
    unset(day)
  endif()
endforeach()
if(first_release)
  message(FATAL_ERROR "${CHANGELOG} has no first Debian revision of a version")
endif()
