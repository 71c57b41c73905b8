# Warnings for every target of the project, GCC and Clang alike.
add_compile_options(-Wall -Wextra -Wpedantic -Wconversion)
option(SENSORTOOLS_WERROR "Treat warnings as errors" OFF)
if(SENSORTOOLS_WERROR)
  add_compile_options(-Werror)
endif()
