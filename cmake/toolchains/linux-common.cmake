# What the Linux cross toolchains share, with Debian's cross compilers (crossbuild-essential-*);
# QXGIF_CROSS_TRIPLE names the target, QXGIF_CROSS_PROCESSOR its processor. Libraries come from
# the target's multiarch folders, or from QXGIF_CROSS_SYSROOT where scripts/test-cross unpacked
# the target's packages because they cannot be installed beside the build machine's.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${QXGIF_CROSS_PROCESSOR})
set(CMAKE_C_COMPILER ${QXGIF_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${QXGIF_CROSS_TRIPLE}-g++)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QXGIF_CROSS_SYSROOT)
if(QXGIF_CROSS_SYSROOT)
  list(APPEND CMAKE_PREFIX_PATH ${QXGIF_CROSS_SYSROOT}/usr)
  # Only the unpacked packages' libraries, never the build machine's; headers are looked for
  # there first, then among the build machine's, whose other headers hold for every target.
  set(CMAKE_FIND_ROOT_PATH ${QXGIF_CROSS_SYSROOT} /usr/${QXGIF_CROSS_TRIPLE})
  set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
  # Where the linker finds what the unpacked libraries need in turn.
  foreach(folder lib usr/lib)
    string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT
      " -Wl,-rpath-link,${QXGIF_CROSS_SYSROOT}/${folder}/${QXGIF_CROSS_TRIPLE}")
  endforeach()
  set(CMAKE_SHARED_LINKER_FLAGS_INIT ${CMAKE_EXE_LINKER_FLAGS_INIT})
  set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
endif()
# Tests and tools run under qemu-user, which finds the target's loader and libraries in the
# unpacked packages, or in the multiarch folders without one; no binfmt registration is needed.
# run-emulated runs a program once more when qemu failed to start it.
if(QXGIF_CROSS_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../run-emulated ${QXGIF_CROSS_QEMU})
  if(QXGIF_CROSS_SYSROOT)
    list(APPEND CMAKE_CROSSCOMPILING_EMULATOR -L ${QXGIF_CROSS_SYSROOT})
  endif()
endif()
