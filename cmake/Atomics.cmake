# Atomics that some targets compile to calls into libatomic: 64-bit ones on 32-bit Arm without
# LDREXD (armel) and on 32-bit MIPS, those of a byte on RISC-V (the tests'; the platform library
# uses none that is not the machine's own, posix/lock_free_atomic.h). qxgif_atomics(target code)
# makes an interface target that links libatomic where `code`, a program that uses the atomics
# in question, does not link without it; a target whose atomics link neither way stops the
# configure, as its library would not load.
include(CheckCXXSourceCompiles)

function(qxgif_atomics target code)
  add_library(${target} INTERFACE)
  check_cxx_source_compiles("${code}" ${target}_link_alone)
  if(${target}_link_alone)
    return()
  endif()
  set(CMAKE_REQUIRED_LIBRARIES atomic)
  check_cxx_source_compiles("${code}" ${target}_link_with_libatomic)
  if(NOT ${target}_link_with_libatomic)
    message(FATAL_ERROR "${target}: the atomics link neither alone nor with libatomic")
  endif()
  target_link_libraries(${target} INTERFACE atomic)
endfunction()
