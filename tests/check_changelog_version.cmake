# The Debian packages' version is the project's: the newest entry of debian/changelog names
# VERSION with a Debian revision.
#   cmake -DCHANGELOG=debian/changelog -DVERSION=1.2.3 -P check_changelog_version.cmake
file(STRINGS ${CHANGELOG} newest LIMIT_COUNT 1)
if(NOT newest MATCHES "^qxgif \\(([^)-]+)-[^)]+\\) ")
  message(FATAL_ERROR "${CHANGELOG} does not start with an entry of the qxgif package: ${newest}")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL VERSION)
  message(FATAL_ERROR "${CHANGELOG} is at ${CMAKE_MATCH_1}, the project at ${VERSION}")
endif()
