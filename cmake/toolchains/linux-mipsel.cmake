# 32-bit MIPS Linux, little-endian (no 64-bit atomics of its own), tested under qemu-user.
set(QXGIF_CROSS_TRIPLE mipsel-linux-gnu)
set(QXGIF_CROSS_PROCESSOR mips)
set(QXGIF_CROSS_QEMU qemu-mipsel-static)
include(${CMAKE_CURRENT_LIST_DIR}/linux-common.cmake)
