# Builds that repeat bit for bit from any folder: the binaries name no
# build path (__FILE__, debug information), only paths relative to the
# sources (".") and the build folder ("build"). GCC and Clang use the last
# map that matches, so a build folder inside the sources maps to "build".
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  add_compile_options(-ffile-prefix-map=${PROJECT_SOURCE_DIR}=.
                      -ffile-prefix-map=${PROJECT_BINARY_DIR}=build)
endif()
# MinGW's linker stamps each .exe with the time of the link.
if(WIN32)
  add_link_options(LINKER:--no-insert-timestamp)
endif()
