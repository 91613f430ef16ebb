# 32-bit Arm Linux with hardware floating point (ARMv7), tested under qemu-user.
set(QXGIF_CROSS_TRIPLE arm-linux-gnueabihf)
set(QXGIF_CROSS_PROCESSOR arm)
set(QXGIF_CROSS_QEMU qemu-arm-static)
include(${CMAKE_CURRENT_LIST_DIR}/linux-common.cmake)
