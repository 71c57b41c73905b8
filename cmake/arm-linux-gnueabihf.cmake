# Cross-build for 32-bit ARM Linux with hardware floating point (armhf), with Debian's
# cross toolchain (g++-arm-linux-gnueabihf). Tests run under qemu-user
# (Debian's qemu-user-static), which finds the target's C and C++ runtime
# under the toolchain's folder.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)

set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(QEMU_USER_PROGRAM NAMES qemu-arm-static qemu-arm NO_CMAKE_FIND_ROOT_PATH)
if(QEMU_USER_PROGRAM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QEMU_USER_PROGRAM} -L /usr/arm-linux-gnueabihf)
endif()
