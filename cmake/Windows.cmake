# The Windows build, cross-compiled with mingw-w64: the libraries that Debian packages only for
# Linux are built here from Debian's source packages, statically, so that the DLL and the
# programs import nothing but system DLLs.
enable_language(RC)
include(DebianSource)

# Everything links the C and C++ runtimes of the compiler statically: no libgcc, libstdc++ or
# libwinpthread DLL beside the plug-in, its tools or its tests.
add_link_options(-static)
# Stack protection and fortified calls, as Debian builds its Linux packages; mingw-w64's libssp,
# which holds the checks, is linked statically with the rest and makes ADVAPI32.dll (the
# canary's random value) an import. No link time stamp, so that a rebuild gives the same bytes.
add_compile_options(-fstack-protector-strong -D_FORTIFY_SOURCE=2)
add_link_options(-fstack-protector-strong -Wl,--no-insert-timestamp)

# giflib's decoder only: the plug-in needs no more of it.
qxgif_giflib_source()
qxgif_giflib_decoder(qxgif_giflib)
add_library(GIF::GIF ALIAS qxgif_giflib)

# The Debian version built here, as gifdib.exe --version prints it. gifdib.exe writes PNG
# through the system's own codecs, so no zlib or libpng is built.
set(QXGIF_VENDORED_VERSIONS "giflib ${GIFLIB_VERSION}")

# The licences of the code the DLL and gifdib.exe contain, made from their link maps
# (BillOfMaterials.cmake), in one file that ships beside them.
set(QXGIF_THIRD_PARTY_NOTICES ${PROJECT_BINARY_DIR}/THIRD-PARTY-NOTICES.txt)

# GoogleTest is built from Debian's source copy (tests/CMakeLists.txt).
set(QXGIF_GOOGLETEST_FROM_SOURCE ON)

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
  qxgif_windows_resource(${target} ${PROJECT_SOURCE_DIR}/plugin/qxgif.rc "GIF import plug-in")
endfunction()

# The version resources flag a build as a prerelease while the CHANGELOG calls its version
# unreleased; a version the CHANGELOG has no heading for stops the configure.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/CHANGELOG.md)
file(STRINGS ${PROJECT_SOURCE_DIR}/CHANGELOG.md version_heading REGEX "^## ${PROJECT_VERSION} ")
if(version_heading STREQUAL "## ${PROJECT_VERSION} (unreleased)")
  set(QXGIF_RC_FILE_FLAGS VS_FF_PRERELEASE)
elseif(version_heading MATCHES "^## ${PROJECT_VERSION} \\([0-9-]+\\)$")
  set(QXGIF_RC_FILE_FLAGS 0)
else()
  message(FATAL_ERROR "CHANGELOG.md has no one heading for ${PROJECT_VERSION}: [${version_heading}]")
endif()

# Adds a resource script to a target, with the version resource it includes as
# "version_info.rc", made for the target with its description. The script is compiled apart,
# because windres takes none of the C and C++ warning flags; files it names are found beside it.
function(qxgif_windows_resource target script description)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    set(QXGIF_RC_FILE_TYPE VFT_APP)
    set(QXGIF_RC_FILE_NAME ${target}.exe)
  else()
    set(QXGIF_RC_FILE_TYPE VFT_DLL)
    set(QXGIF_RC_FILE_NAME ${target}.dll)
  endif()
  set(QXGIF_RC_DESCRIPTION "${description}")
  set(QXGIF_RC_INTERNAL_NAME ${target})
  set(folder ${PROJECT_BINARY_DIR}/resources/${target})
  configure_file(${PROJECT_SOURCE_DIR}/cmake/version_info.rc.in ${folder}/version_info.rc @ONLY)
  add_library(${target}_resources OBJECT ${script})
  # windres reports no included files, so the build is told of the one made here.
  set_source_files_properties(${script} PROPERTIES OBJECT_DEPENDS ${folder}/version_info.rc)
  get_filename_component(script_folder ${script} DIRECTORY)
  target_include_directories(${target}_resources PRIVATE ${script_folder} ${folder})
  target_sources(${target} PRIVATE $<TARGET_OBJECTS:${target}_resources>)
endfunction()
