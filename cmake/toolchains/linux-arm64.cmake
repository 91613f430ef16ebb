# 64-bit Arm Linux, tested under qemu-user.
set(QXGIF_CROSS_TRIPLE aarch64-linux-gnu)
set(QXGIF_CROSS_PROCESSOR aarch64)
set(QXGIF_CROSS_QEMU qemu-aarch64-static)
include(${CMAKE_CURRENT_LIST_DIR}/linux-common.cmake)
