# giflib's source, from Debian's source package.
#
#   qxgif_giflib_source(<variable> [COPYRIGHT <variable>])   sets <variable> to the unpacked
#                                     source folder
#   qxgif_giflib_decoder(<target>)    builds giflib's decoding half from it as a static library

include(DebianSource)

# The giflib release built from source, and the least the system's giflib must be elsewhere.
set(QXGIF_GIFLIB_VERSION 5.2.1)

# Sets <copyright>, when given, to the package's Debian copyright file.
function(qxgif_giflib_source result)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "COPYRIGHT" "")
  qxgif_debian_source(source PACKAGE giflib TARBALL giflib_${QXGIF_GIFLIB_VERSION}.orig.tar.gz
    SHA256 31da5562f44c5f15d63340a09a4fd62b48c45620cd302f77a6d9acf0077879bd
    FOLDER giflib-${QXGIF_GIFLIB_VERSION} COPYRIGHT copyright)
  set(${result} ${source} PARENT_SCOPE)
  if(ARG_COPYRIGHT)
    set(${ARG_COPYRIGHT} ${copyright} PARENT_SCOPE)
  endif()
endfunction()

# giflib's own code is not held to this project's warnings.
function(qxgif_giflib_decoder target)
  qxgif_giflib_source(source)
  add_library(${target} STATIC ${source}/dgif_lib.c ${source}/gif_err.c ${source}/gifalloc.c
    ${source}/openbsd-reallocarray.c)
  target_include_directories(${target} SYSTEM PUBLIC ${source})
  target_compile_options(${target} PRIVATE -w)
endfunction()
