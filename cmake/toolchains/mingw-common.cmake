# What both Windows toolchains share; QXGIF_MINGW_TRIPLE names the target. The posix thread
# model is the one GoogleTest builds with, so the -posix compilers are asked for by name.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ${QXGIF_MINGW_TRIPLE})
set(CMAKE_C_COMPILER ${QXGIF_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QXGIF_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${QXGIF_MINGW_TRIPLE}-windres)
set(CMAKE_OBJDUMP ${QXGIF_MINGW_TRIPLE}-objdump)
set(CMAKE_FIND_ROOT_PATH /usr/${QXGIF_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Tests and tools run under Wine, through the launcher that runs a program once more when Wine
# failed to start it.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../run-emulated wine)
