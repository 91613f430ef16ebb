# Upstream source from Debian's source packages, fetched once per build folder with apt-get
# through a private list of deb-src lines, so that the machine's own apt setup stays untouched.
# Each upstream tarball is checked against a known SHA-256 before it is unpacked.
#
#   qxgif_debian_source(<variable> PACKAGE <source package> TARBALL <orig tarball>
#                       SHA256 <digest> FOLDER <folder the tarball unpacks to>
#                       [COPYRIGHT <variable>])
#
# sets <variable> to the unpacked source folder, and the COPYRIGHT variable to the package's
# debian/copyright, which states the upstream licences. apt-get has checked the Debian tarball
# that holds it against the archive's signed index.

set(QXGIF_DEBIAN_SOURCE_URI "http://deb.debian.org/debian" CACHE STRING
  "Debian archive from which source packages are fetched")
set(QXGIF_DEBIAN_SUITE "bookworm" CACHE STRING "Debian suite of the source packages")

function(qxgif_debian_source result)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "PACKAGE;TARBALL;SHA256;FOLDER;COPYRIGHT" "")
  set(root ${PROJECT_BINARY_DIR}/_deps/debian-source)
  set(unpacked ${root}/${ARG_FOLDER})
  if(NOT EXISTS ${unpacked})
    qxgif_fetch_debian_source(${root})
  endif()
  set(${result} ${unpacked} PARENT_SCOPE)

  if(ARG_COPYRIGHT)
    set(packaging ${root}/${ARG_PACKAGE}-debian)
    if(NOT EXISTS ${packaging}/debian/copyright)
      file(GLOB debian_tarball ${root}/${ARG_PACKAGE}_*.debian.tar.*)
      file(ARCHIVE_EXTRACT INPUT ${debian_tarball} DESTINATION ${packaging}
        PATTERNS debian/copyright)
    endif()
    set(${ARG_COPYRIGHT} ${packaging}/debian/copyright PARENT_SCOPE)
  endif()
endfunction()

# Fetches the package named by the caller's arguments into <root> and unpacks its upstream
# tarball there.
macro(qxgif_fetch_debian_source root)
  find_program(QXGIF_APT_GET apt-get)
  if(NOT QXGIF_APT_GET)
    message(FATAL_ERROR "The source package ${ARG_PACKAGE} needs apt-get")
  endif()
  set(private_apt
    -o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts=${root}/sources
    -o Dir::State::Lists=${root}/lists -o Dir::Cache=${root}/cache
    -o Debug::NoLocking=1 -o APT::Sandbox::User=root)
  # The package lists are fetched once, for every package of this build folder.
  set(steps source)
  if(NOT EXISTS ${root}/sources)
    file(MAKE_DIRECTORY ${root}/sources ${root}/lists/partial ${root}/cache/archives/partial)
    file(WRITE ${root}/sources/debian-source.sources
      "Types: deb-src\nURIs: ${QXGIF_DEBIAN_SOURCE_URI}\nSuites: ${QXGIF_DEBIAN_SUITE}\n"
      "Components: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n")
    set(steps update source)
  endif()
  set(update_arguments update)
  set(source_arguments source --download-only ${ARG_PACKAGE})
  foreach(step IN LISTS steps)
    execute_process(COMMAND ${QXGIF_APT_GET} -q ${private_apt} ${${step}_arguments}
      WORKING_DIRECTORY ${root} RESULT_VARIABLE failed OUTPUT_QUIET ERROR_VARIABLE messages)
    if(failed)
      message(FATAL_ERROR "apt-get ${step} for ${ARG_PACKAGE}'s source failed:\n${messages}")
    endif()
  endforeach()

  file(SHA256 ${root}/${ARG_TARBALL} digest)
  if(NOT digest STREQUAL ARG_SHA256)
    message(FATAL_ERROR "${ARG_TARBALL} has SHA-256 ${digest}, expected ${ARG_SHA256}")
  endif()
  file(ARCHIVE_EXTRACT INPUT ${root}/${ARG_TARBALL} DESTINATION ${root})
endmacro()
