# Debian's hardening flags (dpkg-buildflags with hardening=+all on amd64)
# for the optimised builds on Linux, so that the programs get them without
# dpkg-dev: stack protector, checked libc calls, read-only relocations
# bound at start-up. The compilers build position-independent programs by
# default. Windows builds go without: MinGW would need libssp beside them.
# The Debian package (debian/rules) turns this off and takes the flags
# from dpkg-buildflags itself.
option(SENSORTOOLS_HARDENING "Build with Debian's hardening flags" ON)
if(SENSORTOOLS_HARDENING AND NOT WIN32 AND CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  set(optimised $<NOT:$<CONFIG:Debug>>)
  add_compile_options(-fstack-protector-strong -Wformat -Werror=format-security)
  # _FORTIFY_SOURCE checks only what the optimiser can see.
  add_compile_definitions($<${optimised}:_FORTIFY_SOURCE=2>)
  add_link_options(LINKER:-z,relro LINKER:-z,now)
endif()
