# Cross build for 64-bit ARM Linux (the aarch64 form): clang with Debian's
# cross sysroot in /usr/aarch64-linux-gnu (libc6-dev-arm64-cross,
# libstdc++-12-dev-arm64-cross, binutils-aarch64-linux-gnu). clang rather than
# gcc-aarch64-linux-gnu, which Debian will not install beside gcc-multilib (the
# 32-bit x86 form needs that).
#
#   cmake --preset aarch64      (or -DCMAKE_TOOLCHAIN_FILE=this file)
#
# Tests run under user-mode emulation, qemu-aarch64-static with the sysroot as
# its library prefix, started by CTest for each test (nothing is registered
# with the host's binfmt_misc; the programs a test starts go through the same
# emulator, see testbed/emulation).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(GUESTPILOT_CROSS_TRIPLE aarch64-linux-gnu)
set(GUESTPILOT_CROSS_SYSROOT /usr/${GUESTPILOT_CROSS_TRIPLE})

set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET ${GUESTPILOT_CROSS_TRIPLE})
set(CMAKE_CXX_COMPILER_TARGET ${GUESTPILOT_CROSS_TRIPLE})
# clang finds the cross libraries and aarch64-linux-gnu-ld through the
# cross gcc's folder (/usr/lib/gcc-cross/aarch64-linux-gnu/12); the binutils
# of the target strip and archive.
set(CMAKE_AR ${GUESTPILOT_CROSS_TRIPLE}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${GUESTPILOT_CROSS_TRIPLE}-ranlib CACHE FILEPATH "")
set(CMAKE_STRIP ${GUESTPILOT_CROSS_TRIPLE}-strip CACHE FILEPATH "")

# Libraries only from the sysroot; header-only packages (nlohmann-json) and
# programs from the host.
set(CMAKE_FIND_ROOT_PATH ${GUESTPILOT_CROSS_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# An absolute path: the test programs start their children through it too.
find_program(GUESTPILOT_QEMU_USER NAMES qemu-aarch64-static qemu-aarch64)
if(GUESTPILOT_QEMU_USER)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${GUESTPILOT_QEMU_USER} -L ${GUESTPILOT_CROSS_SYSROOT})
endif()
