# 64-bit RISC-V Linux, tested under qemu-user; its libraries come from Debian 13, whose
# GoogleTest archive Debian 12's cross linker cannot read, so GoogleTest is built here.
set(QXGIF_CROSS_TRIPLE riscv64-linux-gnu)
set(QXGIF_CROSS_PROCESSOR riscv64)
set(QXGIF_CROSS_QEMU qemu-riscv64-static)
set(QXGIF_GOOGLETEST_FROM_SOURCE ON)
include(${CMAKE_CURRENT_LIST_DIR}/linux-common.cmake)
