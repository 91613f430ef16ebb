# 32-bit Arm Linux, soft-float (ARMv5TE, no 64-bit atomics of its own), tested under qemu-user.
set(QXGIF_CROSS_TRIPLE arm-linux-gnueabi)
set(QXGIF_CROSS_PROCESSOR arm)
set(QXGIF_CROSS_QEMU qemu-arm-static)
include(${CMAKE_CURRENT_LIST_DIR}/linux-common.cmake)
