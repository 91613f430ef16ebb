# The release's reference system, Debian 12 on amd64, where the checks that compare this
# toolchain's output with what the tree keeps (the ABI baseline abidw wrote, the dependencies
# dpkg-shlibdeps gives through the symbols file) run. Another Debian's compiler, abidw or dpkg
# describes the same library otherwise, so there such a check says it is skipped (CTest's
# SKIP_REGULAR_EXPRESSION matches the line) instead of failing.
macro(skip_off_the_reference_system check)
  cmake_host_system_information(RESULT distribution QUERY DISTRIB_ID)
  cmake_host_system_information(RESULT distribution_version QUERY DISTRIB_VERSION_ID)
  cmake_host_system_information(RESULT processor QUERY OS_PLATFORM)
  if(NOT "${distribution} ${distribution_version} ${processor}" STREQUAL "debian 12 x86_64")
    message(STATUS "Skipped: ${check} runs on the release's reference system, Debian 12 on "
                   "amd64, whose toolchain's output it keeps; this is ${distribution} "
                   "${distribution_version} on ${processor}")
    return()
  endif()
endmacro()
