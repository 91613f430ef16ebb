# giflib's source, from Debian's source package.
#
#   qxgif_giflib_source(<variable>)   sets <variable> to the unpacked source folder
#   qxgif_giflib_decoder(<target>)    builds giflib's decoding half from it as a static library

include(DebianSource)

function(qxgif_giflib_source result)
  qxgif_debian_source(source PACKAGE giflib TARBALL giflib_5.2.1.orig.tar.gz
    SHA256 31da5562f44c5f15d63340a09a4fd62b48c45620cd302f77a6d9acf0077879bd
    FOLDER giflib-5.2.1)
  set(${result} ${source} PARENT_SCOPE)
endfunction()

# giflib's own code is not held to this project's warnings.
function(qxgif_giflib_decoder target)
  qxgif_giflib_source(source)
  add_library(${target} STATIC ${source}/dgif_lib.c ${source}/gif_err.c ${source}/gifalloc.c
    ${source}/openbsd-reallocarray.c)
  target_include_directories(${target} SYSTEM PUBLIC ${source})
  target_compile_options(${target} PRIVATE -w)
endfunction()
