# Cross-build for 64-bit ARM Linux (arm64), with Debian's
# cross toolchain (g++-aarch64-linux-gnu). Tests run under qemu-user
# (Debian's qemu-user-static), which finds the target's C and C++ runtime
# under the toolchain's folder.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(QEMU_USER_PROGRAM NAMES qemu-aarch64-static qemu-aarch64 NO_CMAKE_FIND_ROOT_PATH)
if(QEMU_USER_PROGRAM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QEMU_USER_PROGRAM} -L /usr/aarch64-linux-gnu)
endif()
