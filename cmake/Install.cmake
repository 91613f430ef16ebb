# What `cmake --install` puts where (GNUInstallDirs), and the bundles CPack makes of it.
#
# Linux: libqxplatform.so.1 in LIBDIR with its development link, the plug-in in LIBDIR/qxgif,
# gifdib in BINDIR with its man page, the header for hosts in INCLUDEDIR, a CMake package
# (qxgif::platform, qxgif::qxgif) and a pkg-config module. Windows: qxgif.dll and gifdib.exe in
# BINDIR, and the header. Both: the documents in DOCDIR. Every run path is relative to the
# file that holds it, so the tree works wherever it is put.

# Compresses <file> into the build's packaging folder as Debian compresses documents: at the
# highest level, without a name or time stamp; sets <result> to the compressed file.
function(qxgif_gzip file result)
  get_filename_component(name ${file} NAME)
  set(compressed ${PROJECT_BINARY_DIR}/packaging/${name}.gz)
  execute_process(COMMAND gzip -9nc INPUT_FILE ${file} OUTPUT_FILE ${compressed}
    COMMAND_ERROR_IS_FATAL ANY)
  set(${result} ${compressed} PARENT_SCOPE)
endfunction()

# The path of folder <to> from folder <from>, both under the prefix, without a closing slash.
function(qxgif_relative_path result from to)
  file(RELATIVE_PATH path ${CMAKE_INSTALL_PREFIX}/${from} ${CMAKE_INSTALL_PREFIX}/${to})
  string(REGEX REPLACE "/$" "" path "${path}")
  set(${result} ${path} PARENT_SCOPE)
endfunction()

# Installs text file <source> into <destination> under the name <name>: on Windows with CR LF
# line ends, the system's own, which every text file of the zips has, after @VARIABLE@ references
# are replaced in a template (*.in). It is written as it is: file(CONFIGURE) and configure_file
# would keep LF.
function(qxgif_install_text source destination name)
  if(NOT WIN32)
    install(FILES ${source} DESTINATION ${destination} RENAME ${name})
    return()
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
  file(READ ${source} text)
  if(source MATCHES "\\.in$")
    string(CONFIGURE "${text}" text @ONLY)
  endif()
  string(REPLACE "\n" "\r\n" text "${text}")
  set(written ${PROJECT_BINARY_DIR}/packaging/windows/${destination}/${name})
  file(WRITE ${written} "${text}")
  install(FILES ${written} DESTINATION ${destination})
endfunction()

qxgif_install_text(${PROJECT_SOURCE_DIR}/include/qxgif.h ${CMAKE_INSTALL_INCLUDEDIR} qxgif.h)
qxgif_install_text(${PROJECT_BINARY_DIR}/include/qxgif_version.h ${CMAKE_INSTALL_INCLUDEDIR}
  qxgif_version.h)
qxgif_install_text(${PROJECT_SOURCE_DIR}/platform/include/qxplatform/windows_api.h
  ${CMAKE_INSTALL_INCLUDEDIR}/qxplatform windows_api.h)

install(TARGETS qxgif LIBRARY DESTINATION ${QXGIF_PLUGIN_INSTALL_DIR})

if(QXGIF_BUILD_TOOLS)
  install(TARGETS gifdib RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

if(WIN32)
  # Windows users get a read-me of their own in place of README.md, which tells of Linux, and the
  # CHANGELOG and the security policy.
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(QXGIF_WINDOWS_NAME 64-bit)
    set(QXGIF_WINDOWS_ARCHITECTURE x64)
  else()
    set(QXGIF_WINDOWS_NAME 32-bit)
    set(QXGIF_WINDOWS_ARCHITECTURE x86)
  endif()
  qxgif_install_text(${PROJECT_SOURCE_DIR}/packaging/README-windows.txt.in ${CMAKE_INSTALL_DOCDIR}
    README.txt)
  foreach(document CHANGELOG.md SECURITY.md LICENSE)
    qxgif_install_text(${PROJECT_SOURCE_DIR}/${document} ${CMAKE_INSTALL_DOCDIR} ${document})
  endforeach()
else()
  install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE
    DESTINATION ${CMAKE_INSTALL_DOCDIR})
  # The pages the README links, beside it as in the tree.
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()

# The binaries shipped, whose link maps say what they hold (BillOfMaterials.cmake).
qxgif_shipped_binary(qxgif ${QXGIF_PLUGIN_INSTALL_DIR})
if(QXGIF_BUILD_TOOLS)
  qxgif_shipped_binary(gifdib ${CMAKE_INSTALL_BINDIR})
endif()
if(NOT WIN32)
  qxgif_shipped_binary(qxplatform ${CMAKE_INSTALL_LIBDIR})
endif()

# The bundles hold stripped binaries, which carry no path of the build machine.
set(CPACK_STRIP_FILES ON)
if(WIN32)
  # The DLL contains giflib's decoder and mingw-w64's runtime, gifdib.exe those with zlib and
  # libpng: their notices, from the link maps, and last the bill of materials of the tree.
  qxgif_third_party_notices(${QXGIF_THIRD_PARTY_NOTICES})
  install(FILES ${QXGIF_THIRD_PARTY_NOTICES} DESTINATION ${CMAKE_INSTALL_DOCDIR})
  qxgif_install_bill_of_materials(${CMAKE_INSTALL_DOCDIR})
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(QXGIF_PACKAGE_SYSTEM windows-x64)
  else()
    set(QXGIF_PACKAGE_SYSTEM windows-x86)
  endif()
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME ${PROJECT_NAME}-${PROJECT_VERSION}-${QXGIF_PACKAGE_SYSTEM})
  include(CPack)
  return()
endif()

install(TARGETS qxplatform EXPORT qxgifTargets LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
# The plug-in and gifdib find libqxplatform in the library folder.
qxgif_relative_path(plugin_to_libdir ${QXGIF_PLUGIN_INSTALL_DIR} ${CMAKE_INSTALL_LIBDIR})
set_target_properties(qxgif PROPERTIES INSTALL_RPATH "$ORIGIN/${plugin_to_libdir}")
if(QXGIF_BUILD_TOOLS)
  qxgif_relative_path(bindir_to_libdir ${CMAKE_INSTALL_BINDIR} ${CMAKE_INSTALL_LIBDIR})
  set_target_properties(gifdib PROPERTIES INSTALL_RPATH "$ORIGIN/${bindir_to_libdir}")
  configure_file(${PROJECT_SOURCE_DIR}/tools/gifdib/gifdib.1.in
    ${PROJECT_BINARY_DIR}/packaging/gifdib.1 @ONLY)
  qxgif_gzip(${PROJECT_BINARY_DIR}/packaging/gifdib.1 manual)
  install(FILES ${manual} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()
# Which code the Linux binaries hold and what they link from the system, as the Debian
# packages say it.
install(FILES ${PROJECT_SOURCE_DIR}/debian/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The CMake package: qxgif::platform is exported, qxgif::qxgif is declared by the config file
# as a module, which a host loads and cannot link.
include(CMakePackageConfigHelpers)
set(package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/qxgif)
install(EXPORT qxgifTargets NAMESPACE qxgif:: DESTINATION ${package_dir})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/qxgifConfig.cmake.in
  ${PROJECT_BINARY_DIR}/package/qxgifConfig.cmake INSTALL_DESTINATION ${package_dir}
  PATH_VARS QXGIF_PLUGIN_INSTALL_DIR)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/qxgifConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/package/qxgifConfig.cmake
  ${PROJECT_BINARY_DIR}/package/qxgifConfigVersion.cmake DESTINATION ${package_dir})

# The pkg-config module of a system install names /usr, so that pkg-config leaves out the
# system's own folders; anywhere else it finds its prefix from its own folder.
set(pkgconfig_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(QXGIF_PC_PREFIX /usr)
else()
  qxgif_relative_path(pc_to_prefix ${pkgconfig_dir} .)
  set(QXGIF_PC_PREFIX "\${pcfiledir}/${pc_to_prefix}")
endif()
configure_file(${PROJECT_SOURCE_DIR}/packaging/qxgif.pc.in ${PROJECT_BINARY_DIR}/package/qxgif.pc
  @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/package/qxgif.pc DESTINATION ${pkgconfig_dir})

# Last, when every other file is in place: the bill of materials of the installed tree.
qxgif_install_bill_of_materials(${CMAKE_INSTALL_DOCDIR})

# The install tree as a tarball; the Debian packages are made by debian/rules.
set(CPACK_GENERATOR TGZ)
set(CPACK_PACKAGE_FILE_NAME ${PROJECT_NAME}-${PROJECT_VERSION}-linux-${CMAKE_SYSTEM_PROCESSOR})
include(CPack)
