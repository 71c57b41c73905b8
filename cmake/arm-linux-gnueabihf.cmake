# Cross-build for 32-bit ARM Linux with hardware floating point (armhf),
# with Debian's cross toolchain (g++-arm-linux-gnueabihf); tests under
# qemu-arm.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CROSS_TRIPLE arm-linux-gnueabihf)
set(CROSS_QEMU arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
