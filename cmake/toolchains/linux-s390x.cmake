# 64-bit IBM Z Linux, big-endian, tested under qemu-user.
set(QXGIF_CROSS_TRIPLE s390x-linux-gnu)
set(QXGIF_CROSS_PROCESSOR s390x)
set(QXGIF_CROSS_QEMU qemu-s390x-static)
include(${CMAKE_CURRENT_LIST_DIR}/linux-common.cmake)
