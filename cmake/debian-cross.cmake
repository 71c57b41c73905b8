# What both ARM cross-builds share: Debian's cross toolchain for
# CROSS_TRIPLE (g++-<triple>) and its target libraries under /usr/<triple>.
# Tests run under qemu-user (Debian's qemu-user-static, qemu-CROSS_QEMU),
# which finds the target's C and C++ runtime under the same folder.
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${CROSS_TRIPLE}-g++)

# The target's libraries of Debian's multiarch packages (libssl-dev:arm64
# and the like) live under / in /usr/lib/<triple>, which only a target's
# architecture names; their configuration headers in /usr/include/<triple>,
# after the shared ones in /usr/include that the cross compiler reads.
set(CMAKE_FIND_ROOT_PATH /usr/${CROSS_TRIPLE} /)
set(CMAKE_CXX_FLAGS_INIT "-idirafter /usr/include/${CROSS_TRIPLE}")
# pkg-config of the build machine would name its own libraries: it reads
# the target's files only.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${CROSS_TRIPLE}/pkgconfig:/usr/share/pkgconfig)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(QEMU_USER_PROGRAM NAMES qemu-${CROSS_QEMU}-static qemu-${CROSS_QEMU}
             NO_CMAKE_FIND_ROOT_PATH)
# The loader comes from that folder; so must the C library. A machine with
# the target's multiarch libc6 (which a target -dev package pulls in) lists
# that newer one in its loader cache, and a loader of one release with a C
# library of another crashes threads and forks: the search path names the
# toolchain's own first.
if(QEMU_USER_PROGRAM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QEMU_USER_PROGRAM} -L /usr/${CROSS_TRIPLE}
                                    -E LD_LIBRARY_PATH=/usr/${CROSS_TRIPLE}/lib)
endif()
