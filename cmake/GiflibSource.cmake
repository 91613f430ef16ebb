# giflib's source, from Debian's source package, fetched once per build folder with apt-get
# through a private list of deb-src lines, so that the machine's own apt setup stays untouched.
# The upstream tarball is checked against a known SHA-256 before it is unpacked.
#
#   qxgif_giflib_source(<variable>)   sets <variable> to the unpacked source folder

set(QXGIF_GIFLIB_TARBALL "giflib_5.2.1.orig.tar.gz")
set(QXGIF_GIFLIB_SHA256 "31da5562f44c5f15d63340a09a4fd62b48c45620cd302f77a6d9acf0077879bd")
set(QXGIF_DEBIAN_SOURCE_URI "http://deb.debian.org/debian" CACHE STRING
  "Debian archive from which giflib's source package is fetched")
set(QXGIF_DEBIAN_SUITE "bookworm" CACHE STRING "Debian suite of giflib's source package")

function(qxgif_giflib_source result)
  set(root ${PROJECT_BINARY_DIR}/_deps/giflib-source)
  set(unpacked ${root}/giflib-5.2.1)
  if(EXISTS ${unpacked}/dgif_lib.c)
    set(${result} ${unpacked} PARENT_SCOPE)
    return()
  endif()

  find_program(QXGIF_APT_GET apt-get)
  if(NOT QXGIF_APT_GET)
    message(FATAL_ERROR "giflib's source package needs apt-get; configure with "
                        "-DQXGIF_GIFLIB_SAMPLES=OFF to build without the tests that use it")
  endif()
  file(MAKE_DIRECTORY ${root}/sources ${root}/lists/partial ${root}/cache/archives/partial)
  file(WRITE ${root}/sources/giflib-source.sources
    "Types: deb-src\nURIs: ${QXGIF_DEBIAN_SOURCE_URI}\nSuites: ${QXGIF_DEBIAN_SUITE}\n"
    "Components: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n")
  set(private_apt
    -o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts=${root}/sources
    -o Dir::State::Lists=${root}/lists -o Dir::Cache=${root}/cache
    -o Debug::NoLocking=1 -o APT::Sandbox::User=root)
  foreach(step "update" "source;--download-only;giflib")
    execute_process(COMMAND ${QXGIF_APT_GET} -q ${private_apt} ${step}
      WORKING_DIRECTORY ${root} RESULT_VARIABLE failed OUTPUT_QUIET ERROR_VARIABLE messages)
    if(failed)
      message(FATAL_ERROR "apt-get ${step} for giflib's source failed:\n${messages}")
    endif()
  endforeach()

  file(SHA256 ${root}/${QXGIF_GIFLIB_TARBALL} digest)
  if(NOT digest STREQUAL QXGIF_GIFLIB_SHA256)
    message(FATAL_ERROR "${QXGIF_GIFLIB_TARBALL} has SHA-256 ${digest}, "
                        "expected ${QXGIF_GIFLIB_SHA256}")
  endif()
  file(ARCHIVE_EXTRACT INPUT ${root}/${QXGIF_GIFLIB_TARBALL} DESTINATION ${root})
  set(${result} ${unpacked} PARENT_SCOPE)
endfunction()
