# Cross-build for 64-bit ARM Linux (arm64), with Debian's cross toolchain
# (g++-aarch64-linux-gnu); tests under qemu-aarch64.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CROSS_TRIPLE aarch64-linux-gnu)
set(CROSS_QEMU aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
