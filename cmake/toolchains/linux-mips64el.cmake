# 64-bit MIPS Linux, little-endian (the n64 ABI), tested under qemu-user.
set(QXGIF_CROSS_TRIPLE mips64el-linux-gnuabi64)
set(QXGIF_CROSS_PROCESSOR mips64)
set(QXGIF_CROSS_QEMU qemu-mips64el-static)
include(${CMAKE_CURRENT_LIST_DIR}/linux-common.cmake)
