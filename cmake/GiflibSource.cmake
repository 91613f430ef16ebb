# giflib's source, from Debian's source package.
#
#   qxgif_giflib_source()             sets GIFLIB_SOURCE_DIR and GIFLIB_VERSION (see
#                                     DebianSource.cmake)
#   qxgif_giflib_decoder(<target>)    builds giflib's decoding half from it as a static library

include(DebianSource)

# The least giflib release this build compiles, from source or from the system.
set(QXGIF_GIFLIB_VERSION 5.2.1)

macro(qxgif_giflib_source)
  qxgif_debian_source(GIFLIB PACKAGE giflib AT_LEAST ${QXGIF_GIFLIB_VERSION})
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
