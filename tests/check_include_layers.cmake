# Fails when a first-party include runs upward: from a folder to one that builds on it. Each
# folder has a layer; a file may include headers of its own layer and the layers below. The one
# include that runs upward on purpose, bitmap/packed_dib.h to gif_import/index_canvas.h (the
# canvas's header stays beside the frame assembly that builds it), is the only exception.
#   cmake -DSOURCE_DIR=<tree> -P check_include_layers.cmake
cmake_minimum_required(VERSION 3.20)
set(layer_include 0)
set(layer_platform 0)
set(layer_common 0)
set(layer_qxplatform 0)
set(layer_bitmap 1)
set(layer_gif_import 2)
set(layer_plugin 3)
set(layer_tools 4)
set(layer_fuzz 5)
set(layer_bench 5)
set(layer_tests 5)
set(allowed_upward "bitmap/packed_dib.h>gif_import/index_canvas.h")

file(GLOB_RECURSE sources RELATIVE "${SOURCE_DIR}"
  "${SOURCE_DIR}/include/*" "${SOURCE_DIR}/platform/*.h" "${SOURCE_DIR}/platform/*.cpp"
  "${SOURCE_DIR}/bitmap/*" "${SOURCE_DIR}/gif_import/*" "${SOURCE_DIR}/plugin/*.cpp"
  "${SOURCE_DIR}/plugin/*.h" "${SOURCE_DIR}/tools/*.cpp" "${SOURCE_DIR}/tools/*.h"
  "${SOURCE_DIR}/fuzz/*.cpp" "${SOURCE_DIR}/fuzz/*.h" "${SOURCE_DIR}/bench/*.cpp"
  "${SOURCE_DIR}/bench/*.h" "${SOURCE_DIR}/tests/*.cpp" "${SOURCE_DIR}/tests/*.h"
  "${SOURCE_DIR}/tests/*.c")
set(upward "")
foreach(source IN LISTS sources)
  string(REGEX MATCH "^[^/]+" folder "${source}")
  if(NOT DEFINED layer_${folder})
    continue()
  endif()
  file(STRINGS "${SOURCE_DIR}/${source}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"[a-z_]+/")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" header "${line}")
    string(REGEX MATCH "^[^/]+" target "${header}")
    if(NOT DEFINED layer_${target} OR NOT layer_${target} GREATER layer_${folder})
      continue()
    endif()
    if(NOT "${source}>${header}" IN_LIST allowed_upward)
      list(APPEND upward "${source} includes ${header}")
    endif()
  endforeach()
endforeach()
if(upward)
  list(JOIN upward "\n  " lines)
  message(FATAL_ERROR "includes that run upward:\n  ${lines}")
endif()
list(LENGTH sources count)
message(STATUS "${count} files include nothing above their own layer")
