# Source packages as Debian ships them, from the archives and suites of the machine's own apt
# sources (security updates included), fetched once per build folder by debian_source.py through
# private lists, so that the machine's apt state stays untouched. The newest version whose
# source the archive serves is taken, and dpkg-source -x unpacks it with Debian's patch series
# applied. apt checks the .dsc against the archive's signed index, and dpkg-source the tarballs
# against the .dsc.
#
#   qxgif_debian_source(<prefix> PACKAGE <source package> [AT_LEAST <upstream version>])
#
# sets <prefix>_SOURCE_DIR (the patched tree) and <prefix>_VERSION (the Debian version built), and
# adds the package's record (a JSON file of the above, its debian/copyright and the newer listed
# versions that could not be fetched) to the global property QXGIF_VENDORED_RECORDS, for the
# notices and the bill of materials. A newer version listed but not served is a warning; none served,
# a patch that does not apply, or an upstream release below AT_LEAST stops the configure.
#
# A release (scripts/release) turns QXGIF_REFUSE_UNSERVED on: then a newer version listed but not
# served stops the configure too, unless the environment says QXGIF_ALLOW_UNSERVED=1, so that a
# release never holds an older version than Debian's fix without being told to.

find_package(Python3 REQUIRED COMPONENTS Interpreter)
option(QXGIF_REFUSE_UNSERVED
  "Stop when a vendored package has a newer listed version whose source is not served" OFF)

function(qxgif_debian_source prefix)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "PACKAGE;AT_LEAST" "")
  set(root ${PROJECT_BINARY_DIR}/_deps/debian-source)
  set(record ${root}/${ARG_PACKAGE}.json)
  if(NOT EXISTS ${record})
    execute_process(
      COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/cmake/debian_source.py fetch
        --root ${root} ${ARG_PACKAGE}
      RESULT_VARIABLE failed OUTPUT_QUIET ERROR_VARIABLE messages)
    if(failed)
      message(FATAL_ERROR "The source package ${ARG_PACKAGE} could not be had:\n${messages}")
    endif()
  endif()
  file(READ ${record} json)
  foreach(field version upstream_version directory)
    string(JSON ${field} GET "${json}" ${field})
  endforeach()
  # Several parts of one build may ask for the same package; it is told of once.
  get_property(records GLOBAL PROPERTY QXGIF_VENDORED_RECORDS)
  set(first_ask TRUE)
  if(record IN_LIST records)
    set(first_ask FALSE)
  endif()
  string(JSON misses LENGTH "${json}" unavailable)
  set(refused FALSE)
  if(misses GREATER 0 AND QXGIF_REFUSE_UNSERVED AND NOT "$ENV{QXGIF_ALLOW_UNSERVED}" STREQUAL "1")
    set(refused TRUE)
  endif()
  if(first_ask AND misses GREATER 0)
    math(EXPR last "${misses} - 1")
    foreach(at RANGE ${last})
      string(JSON missed GET "${json}" unavailable ${at} version)
      string(JSON reason GET "${json}" unavailable ${at} reason)
      message(WARNING "${ARG_PACKAGE} ${missed} is listed by the apt sources but its source is not "
        "served (${reason}); building ${version}, the newest that is.")
    endforeach()
  endif()
  if(refused)
    message(FATAL_ERROR "A release does not hold ${ARG_PACKAGE} ${version} while a newer version "
      "is listed: wait until the archive serves its source, or set QXGIF_ALLOW_UNSERVED=1 to "
      "release ${version}, which the notices and the bill of materials then say.")
  endif()
  if(ARG_AT_LEAST AND upstream_version VERSION_LESS ARG_AT_LEAST)
    message(FATAL_ERROR "${ARG_PACKAGE} ${version} is older than ${ARG_AT_LEAST}, which this "
      "build's source lists are made for")
  endif()
  set(${prefix}_SOURCE_DIR ${directory} PARENT_SCOPE)
  set(${prefix}_VERSION ${version} PARENT_SCOPE)
  if(first_ask)
    message(STATUS "${ARG_PACKAGE}: Debian source ${version}")
    set_property(GLOBAL APPEND PROPERTY QXGIF_VENDORED_RECORDS ${record})
  endif()
endfunction()
