# 32-bit x86 Linux; its programs run natively on an x86-64 build machine.
set(QXGIF_CROSS_TRIPLE i686-linux-gnu)
set(QXGIF_CROSS_PROCESSOR i686)
include(${CMAKE_CURRENT_LIST_DIR}/linux-common.cmake)
