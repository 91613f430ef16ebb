# A DLL's export and import tables as objdump -p reads them: exactly the names of the plug-in's
# export list, undecorated, and imports from system DLLs only. Its version resource's flags say
# what the CHANGELOG says of VERSION: a prerelease while its heading calls it unreleased.
#
#   cmake -DOBJDUMP=<objdump> -DMODULE=<dll> -DEXPORT_LIST=<list> -DCHANGELOG=<CHANGELOG.md>
#         -DVERSION=<version> -P check_dll_tables.cmake

cmake_minimum_required(VERSION 3.25)

file(STRINGS ${EXPORT_LIST} expected_exports)
list(SORT expected_exports)
list(LENGTH expected_exports count)
if(NOT count EQUAL 4)
  message(FATAL_ERROR "${EXPORT_LIST} lists ${count} exports, expected the plug-in's four")
endif()
# Compared in upper case: the loader ignores case in DLL names. ADVAPI32 gives the stack
# protector's canary its random value.
set(system_dlls KERNEL32.DLL MSVCRT.DLL ADVAPI32.DLL)

# In the C locale: its headings are matched below, and a translated objdump (LANGUAGE=fr) names
# them otherwise, which would leave the imports unread.
execute_process(COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C ${OBJDUMP} -p ${MODULE}
  OUTPUT_VARIABLE dump RESULT_VARIABLE failed ERROR_VARIABLE messages)
if(failed)
  message(FATAL_ERROR "${OBJDUMP} -p ${MODULE} failed:\n${messages}")
endif()

# The name table follows its heading, one "[ n] name" line per export, up to a blank line.
string(FIND "${dump}" "[Ordinal/Name Pointer] Table" at)
if(at EQUAL -1)
  set(exports "")
else()
  string(SUBSTRING "${dump}" ${at} -1 names)
  string(FIND "${names}" "\n\n" end)
  string(SUBSTRING "${names}" 0 ${end} names)
  string(REGEX MATCHALL "\\[ *[0-9]+\\] [^\n]*" entries "${names}")
  set(exports "")
  foreach(entry IN LISTS entries)
    string(REGEX REPLACE "^\\[ *[0-9]+\\] " "" name "${entry}")
    list(APPEND exports "${name}")
  endforeach()
endif()
list(SORT exports)
if(NOT exports STREQUAL expected_exports)
  message(FATAL_ERROR "${MODULE} exports [${exports}], expected [${expected_exports}]")
endif()

string(REGEX MATCHALL "DLL Name: [^\n]*" lines "${dump}")
set(imports "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^DLL Name: " "" name "${line}")
  string(TOUPPER "${name}" name)
  list(APPEND imports ${name})
  if(NOT name IN_LIST system_dlls)
    message(FATAL_ERROR "${MODULE} imports ${name}, which is not a system DLL")
  endif()
endforeach()
if(NOT imports)
  message(FATAL_ERROR "${MODULE}: no import read from ${OBJDUMP} -p")
endif()
message(STATUS "${MODULE}: exports [${exports}], imports [${imports}]")

# VS_FIXEDFILEINFO starts with the signature 0xFEEF04BD; its eighth 32-bit field is the flags.
file(READ ${MODULE} module_hex HEX)
set(signature_at -1)
set(searched 0)
while(signature_at EQUAL -1)
  string(SUBSTRING "${module_hex}" ${searched} -1 rest)
  string(FIND "${rest}" "bd04effe" found)
  if(found EQUAL -1)
    message(FATAL_ERROR "${MODULE} has no version resource")
  endif()
  math(EXPR found "${searched} + ${found}")
  math(EXPR odd "${found} % 2")
  if(odd)
    math(EXPR searched "${found} + 1")
  else()
    set(signature_at ${found})
  endif()
endwhile()
math(EXPR flags_at "${signature_at} + 7 * 8")
string(SUBSTRING "${module_hex}" ${flags_at} 8 flags_bytes)
string(REGEX REPLACE "^(..)(..)(..)(..)$" "0x\\4\\3\\2\\1" flags "${flags_bytes}")
math(EXPR flags "${flags}")
set(expected_flags 0)  # released
file(STRINGS ${CHANGELOG} unreleased REGEX "^## ${VERSION} \\(unreleased\\)$")
if(unreleased)
  set(expected_flags 2)  # VS_FF_PRERELEASE
endif()
if(NOT flags EQUAL expected_flags)
  message(FATAL_ERROR
    "${MODULE}'s version resource has FileFlags ${flags}, expected ${expected_flags} for ${VERSION} as ${CHANGELOG} states it")
endif()
message(STATUS "${MODULE}: FileFlags ${flags}")
