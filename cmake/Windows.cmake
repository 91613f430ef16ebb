# The Windows build, cross-compiled with mingw-w64: the libraries that Debian packages only for
# Linux are built here from Debian's source packages, statically, so that the DLL and the
# programs import nothing but system DLLs.
enable_language(RC)
include(DebianSource)

# Everything links the C and C++ runtimes of the compiler statically: no libgcc, libstdc++ or
# libwinpthread DLL beside the plug-in, its tools or its tests.
add_link_options(-static)

# giflib's decoder only: the plug-in needs no more of it.
qxgif_giflib_decoder(qxgif_giflib)
add_library(GIF::GIF ALIAS qxgif_giflib)

# zlib and libpng for gifdib's PNG output: the same releases as Debian's Linux packages, so
# the Windows tool writes the same files as the Linux one.
qxgif_debian_source(QXGIF_ZLIB_SOURCE_DIR PACKAGE zlib TARBALL zlib_1.2.13.dfsg.orig.tar.bz2
  SHA256 71feb7947e3c00ef125f83b79a4e529bde31171e5babe48b391f06758d1ab0a1
  FOLDER zlib-1.2.13.dfsg COPYRIGHT zlib_copyright)
set(zlib_sources adler32 compress crc32 deflate infback inffast inflate inftrees trees uncompr
                 zutil)
list(TRANSFORM zlib_sources PREPEND ${QXGIF_ZLIB_SOURCE_DIR}/)
list(TRANSFORM zlib_sources APPEND .c)
add_library(qxgif_zlib STATIC ${zlib_sources})
target_include_directories(qxgif_zlib SYSTEM PUBLIC ${QXGIF_ZLIB_SOURCE_DIR})

qxgif_debian_source(QXGIF_LIBPNG_SOURCE_DIR PACKAGE libpng1.6
  TARBALL libpng1.6_1.6.39.orig.tar.gz
  SHA256 a00e9d2f2f664186e4202db9299397f851aea71b36a35e74910b8820e380d441
  FOLDER libpng-1.6.39 COPYRIGHT libpng_copyright)
# libpng's default configuration, as its own builds generate it.
configure_file(${QXGIF_LIBPNG_SOURCE_DIR}/scripts/pnglibconf.h.prebuilt
  ${PROJECT_BINARY_DIR}/_deps/libpng-config/pnglibconf.h COPYONLY)
set(libpng_sources png pngerror pngget pngmem pngpread pngread pngrio pngrtran pngrutil pngset
                   pngtrans pngwio pngwrite pngwtran pngwutil)
list(TRANSFORM libpng_sources PREPEND ${QXGIF_LIBPNG_SOURCE_DIR}/)
list(TRANSFORM libpng_sources APPEND .c)
add_library(qxgif_libpng STATIC ${libpng_sources})
target_include_directories(qxgif_libpng SYSTEM PUBLIC
  ${QXGIF_LIBPNG_SOURCE_DIR} ${PROJECT_BINARY_DIR}/_deps/libpng-config)
target_link_libraries(qxgif_libpng PUBLIC qxgif_zlib)
add_library(PNG::PNG ALIAS qxgif_libpng)

# The licences of the code the DLL and gifdib.exe contain, in one file that ships beside them,
# as Debian's source packages state them.
qxgif_giflib_source(giflib_source COPYRIGHT giflib_copyright)
set(QXGIF_THIRD_PARTY_NOTICES ${PROJECT_BINARY_DIR}/THIRD-PARTY-NOTICES.txt)
file(WRITE ${QXGIF_THIRD_PARTY_NOTICES}
  "qxgif.dll contains the decoder of giflib ${QXGIF_GIFLIB_VERSION}; gifdib.exe contains that decoder\n"
  "too, with zlib and libpng. Their copyright and licence statements follow, from the debian/copyright files\n"
  "of Debian's source packages giflib, zlib and libpng1.6, from which they are built.\n")
foreach(library giflib zlib libpng)
  file(READ ${${library}_copyright} text)
  file(APPEND ${QXGIF_THIRD_PARTY_NOTICES} "\n\n==== ${library} ====\n\n${text}")
endforeach()

# GoogleTest from Debian's source copy, cross-built with the rest; it names its targets GTest::.
set(QXGIF_GOOGLETEST_SOURCE_DIR /usr/src/googletest CACHE PATH
  "GoogleTest's source, as Debian's googletest package installs it")
if(QXGIF_BUILD_TESTS)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(${QXGIF_GOOGLETEST_SOURCE_DIR} ${PROJECT_BINARY_DIR}/_deps/googletest
    EXCLUDE_FROM_ALL)
endif()

# Test programs run under Wine, whose discovery of the tests is slow: it happens when CTest runs.
set(QXGIF_TEST_DISCOVERY DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120)
# Wine sees the machine's file system as drive Z:.
set(QXGIF_TEST_DRIVE "Z:")

# The plug-in as a DLL: named qxgif.dll (no "lib"), exporting exactly the names of the .def file,
# undecorated, with a version resource that says what it is.
function(qxgif_windows_dll target)
  list(JOIN QXGIF_EXPORTS "\n  " QXGIF_DEF_EXPORTS)
  set(def ${PROJECT_BINARY_DIR}/plugin/qxgif.def)
  configure_file(${PROJECT_SOURCE_DIR}/plugin/qxgif.def.in ${def} @ONLY)
  set_target_properties(${target} PROPERTIES PREFIX "" LINK_DEPENDS ${def})
  target_sources(${target} PRIVATE ${def})
  # --kill-at keeps any @N suffix out of the export names on x86.
  target_link_options(${target} PRIVATE -Wl,--no-undefined -Wl,--kill-at)
  configure_file(${PROJECT_SOURCE_DIR}/plugin/qxgif.rc.in ${PROJECT_BINARY_DIR}/qxgif.rc @ONLY)
  qxgif_windows_resource(${target} ${PROJECT_BINARY_DIR}/qxgif.rc)
endfunction()

# Adds a resource script to a target. It is compiled apart, because windres takes none of the
# C and C++ warning flags; files it names are found beside the project's own script.
function(qxgif_windows_resource target script)
  add_library(${target}_resources OBJECT ${script})
  target_include_directories(${target}_resources PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_sources(${target} PRIVATE $<TARGET_OBJECTS:${target}_resources>)
endfunction()
