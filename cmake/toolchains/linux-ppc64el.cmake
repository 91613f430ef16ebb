# 64-bit POWER Linux, little-endian, tested under qemu-user.
set(QXGIF_CROSS_TRIPLE powerpc64le-linux-gnu)
set(QXGIF_CROSS_PROCESSOR ppc64le)
set(QXGIF_CROSS_QEMU qemu-ppc64le-static)
include(${CMAKE_CURRENT_LIST_DIR}/linux-common.cmake)
