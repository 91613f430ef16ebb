# 32-bit x86 Windows, with Debian's mingw-w64 cross-compilers (posix thread model).
set(QXGIF_MINGW_TRIPLE i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
