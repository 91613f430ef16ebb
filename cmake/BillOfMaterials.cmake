# What the shipped binaries hold, made from their link maps by packaging/bill_of_materials.py:
# the third-party notices, at build time, and the SPDX 2.3 bill of materials of the installed
# tree, at install time, after the binaries are stripped, so that it names the files shipped.
#
#   qxgif_shipped_binary(<target> <install folder>)   links <target> with a map and lists it
#   qxgif_third_party_notices(<file>)                  writes the notices when the build ends
#   qxgif_install_bill_of_materials(<folder>)          installs <folder>/qxgif.spdx.json
#
# Every archive, object file and shared library in a map must be in packaging/archive-licences.txt.

set(QXGIF_LICENCE_TABLE ${PROJECT_SOURCE_DIR}/packaging/archive-licences.txt)
set(QXGIF_BILL_OF_MATERIALS ${PROJECT_SOURCE_DIR}/packaging/bill_of_materials.py)
# It reads deb822 with the reader of debian_source.py.
set(QXGIF_BILL_OF_MATERIALS_SOURCES ${QXGIF_BILL_OF_MATERIALS} ${PROJECT_SOURCE_DIR}/cmake/debian_source.py)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${QXGIF_LICENCE_TABLE})

# Who supplies the project's packages and the base of its SPDX documents' namespace: the
# project's, the same for the tarball, the zips and each Debian package, whatever its name.
# bill_of_materials.py reads them from the build folder, as debian/rules runs it too.
set(QXGIF_SUPPLIER "${PROJECT_NAME} developers (maintainers@${PROJECT_NAME}.invalid)")
set(QXGIF_SPDX_NAMESPACE "https://${PROJECT_NAME}.invalid/spdx")
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/bill-of-materials.json
  CONTENT "{\"supplier\": \"${QXGIF_SUPPLIER}\", \"namespace\": \"${QXGIF_SPDX_NAMESPACE}\"}\n")

function(qxgif_shipped_binary target folder)
  set(map ${PROJECT_BINARY_DIR}/link-maps/${target}.map)
  file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/link-maps)
  target_link_options(${target} PRIVATE LINKER:-Map=${map})
  set_property(GLOBAL APPEND PROPERTY QXGIF_SHIPPED_TARGETS ${target})
  set_property(GLOBAL APPEND PROPERTY QXGIF_SHIPPED_ARGUMENTS
    --binary "${folder}/$<TARGET_FILE_NAME:${target}>=${map}")
endfunction()

# The arguments common to both outputs: the table, the package, the sources built here.
function(qxgif_bill_of_materials_arguments result)
  get_property(binaries GLOBAL PROPERTY QXGIF_SHIPPED_ARGUMENTS)
  get_property(records GLOBAL PROPERTY QXGIF_VENDORED_RECORDS)
  list(TRANSFORM records PREPEND --vendored=)
  # The zips' text files end their lines as Windows does.
  if(WIN32)
    set(line_ends --crlf)
  endif()
  set(${result} ${Python3_EXECUTABLE} ${QXGIF_BILL_OF_MATERIALS} --table ${QXGIF_LICENCE_TABLE}
    --name ${PROJECT_NAME} --version ${PROJECT_VERSION} --licence MIT
    --build-dir ${PROJECT_BINARY_DIR} ${records} ${binaries} ${line_ends} PARENT_SCOPE)
endfunction()

function(qxgif_third_party_notices file)
  qxgif_bill_of_materials_arguments(command)
  get_property(targets GLOBAL PROPERTY QXGIF_SHIPPED_TARGETS)
  add_custom_command(OUTPUT ${file} COMMAND ${command} --notices ${file}
    DEPENDS ${targets} ${QXGIF_LICENCE_TABLE} ${QXGIF_BILL_OF_MATERIALS_SOURCES}
    COMMENT "Third-party notices from the link maps" VERBATIM)
  add_custom_target(qxgif_third_party_notices ALL DEPENDS ${file})
endfunction()

function(qxgif_install_bill_of_materials folder)
  qxgif_bill_of_materials_arguments(command)
  list(JOIN command "\" \"" quoted)
  install(CODE "
    set(tree \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
    if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
      set(ENV{SOURCE_DATE_EPOCH} ${QXGIF_SOURCE_DATE_EPOCH})
    endif()
    execute_process(COMMAND \"${quoted}\" --tree \"\${tree}\"
      --spdx \"\${tree}/${folder}/${PROJECT_NAME}.spdx.json\" COMMAND_ERROR_IS_FATAL ANY)")
endfunction()
