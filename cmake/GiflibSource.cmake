# giflib's source, from Debian's source package, with this project's own patches on top of
# Debian's series.
#
#   qxgif_giflib_source()             sets GIFLIB_SOURCE_DIR (the tree with our patches applied)
#                                     and GIFLIB_VERSION (see DebianSource.cmake)
#   qxgif_giflib_decoder(<target>)    builds giflib's decoding half from it as a static library

include(DebianSource)

# The least giflib release this build compiles, from source or from the system.
set(QXGIF_GIFLIB_VERSION 5.2.1)

# Our own changes to giflib, applied in this order after Debian's series. The notices and the
# bill of materials name each as the project's own modification of giflib.
set(QXGIF_GIFLIB_PATCHES cmake/patches/giflib-fdopen-failure.patch)

# Debian's tree stays as dpkg-source left it; the patches go into a copy, made again whenever
# Debian's version or a patch changes, so that none is ever applied twice. No fuzz: a patch whose
# context moved stops the configure instead of landing somewhere else. Whitespace is not matched:
# giflib 5.2.2 (Debian 13) indents the same lines with tabs where 5.2.1 used spaces.
function(qxgif_patched_giflib)
  find_program(QXGIF_PATCH_PROGRAM patch REQUIRED)
  set(patched ${PROJECT_BINARY_DIR}/_deps/giflib-patched)
  set(stamp ${patched}.stamp)
  set(made_from "${GIFLIB_VERSION}")
  foreach(patch IN LISTS QXGIF_GIFLIB_PATCHES)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${patch})
    file(SHA256 ${PROJECT_SOURCE_DIR}/${patch} digest)
    string(APPEND made_from "\n${patch} ${digest}")
  endforeach()
  set(stamped "")
  if(EXISTS ${stamp})
    file(READ ${stamp} stamped)
  endif()
  if(NOT stamped STREQUAL made_from)
    file(REMOVE_RECURSE ${patched} ${stamp})
    file(COPY ${GIFLIB_SOURCE_DIR}/ DESTINATION ${patched})
    foreach(patch IN LISTS QXGIF_GIFLIB_PATCHES)
      execute_process(
        COMMAND ${QXGIF_PATCH_PROGRAM} --batch --forward --fuzz=0 --ignore-whitespace
          --no-backup-if-mismatch --strip=1
          --directory=${patched} --input=${PROJECT_SOURCE_DIR}/${patch}
        RESULT_VARIABLE failed OUTPUT_VARIABLE messages ERROR_VARIABLE messages)
      if(failed)
        file(REMOVE_RECURSE ${patched})
        message(FATAL_ERROR "${patch} does not apply to giflib ${GIFLIB_VERSION}:\n${messages}")
      endif()
    endforeach()
    # The copy keeps Debian's times, older than objects built from another version of it.
    file(GLOB_RECURSE copied ${patched}/*)
    file(TOUCH_NOCREATE ${copied})
    file(WRITE ${stamp} "${made_from}")
  endif()
  # Named in giflib's record, which the notices and the bill of materials read.
  set(record ${PROJECT_BINARY_DIR}/_deps/debian-source/giflib.json)
  file(READ ${record} json)
  string(STRIP "${json}" json)
  list(TRANSFORM QXGIF_GIFLIB_PATCHES REPLACE "(.+)" "\"\\1\"" OUTPUT_VARIABLE quoted)
  list(JOIN quoted ", " quoted)
  string(JSON named SET "${json}" project_patches "[${quoted}]")
  if(NOT named STREQUAL json)
    file(WRITE ${record} "${named}\n")
  endif()
  set(GIFLIB_SOURCE_DIR ${patched} PARENT_SCOPE)
endfunction()

macro(qxgif_giflib_source)
  qxgif_debian_source(GIFLIB PACKAGE giflib AT_LEAST ${QXGIF_GIFLIB_VERSION})
  qxgif_patched_giflib()
endmacro()

# giflib's own code is not held to this project's warnings.
function(qxgif_giflib_decoder target)
  qxgif_giflib_source()
  set(source ${GIFLIB_SOURCE_DIR})
  add_library(${target} STATIC ${source}/dgif_lib.c ${source}/gif_err.c ${source}/gifalloc.c
    ${source}/openbsd-reallocarray.c)
  target_include_directories(${target} SYSTEM PUBLIC ${source})
  target_compile_options(${target} PRIVATE -w)
endfunction()
