# Builds a package or download that the package tests install or unpack:
# the project configured for a broker at 127.0.0.1:PORT (so that the
# installed programs reach the tests' broker), built, then cpack, which
# makes what the build is for (.deb; .tar.gz when STATIC=ON; .zip with the
# Windows TOOLCHAIN). A TOOLCHAIN file brings its own compiler.
#   cmake -DSOURCE_DIR=... -DBUILD_DIR=... -DPORT=... -DCPACK=...
#         -DWERROR=ON|OFF [-DCXX_COMPILER=...] [-DSTATIC=ON]
#         [-DTOOLCHAIN=file] -P make_package.cmake
foreach(var SOURCE_DIR BUILD_DIR PORT CPACK WERROR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "make_package.cmake: ${var} is not given")
  endif()
endforeach()

set(options)
if(TOOLCHAIN)
  list(APPEND options -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN})
elseif(CXX_COMPILER)
  list(APPEND options -DCMAKE_CXX_COMPILER=${CXX_COMPILER})
endif()
if(STATIC)
  list(APPEND options -DSENSORTOOLS_STATIC=ON)
endif()
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${BUILD_DIR}
          -DCMAKE_BUILD_TYPE=Release ${options}
          -DBROKER_ADDRESS_TEXT=127.0.0.1 -DBROKER_PORT=${PORT}
          -DBUILD_TESTING=OFF -DSENSORTOOLS_WERROR=${WERROR}
  COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --parallel
                COMMAND_ERROR_IS_FATAL ANY)
# Only this run's package is left for the tests to find.
file(GLOB old_packages ${BUILD_DIR}/*.deb ${BUILD_DIR}/*.tar.gz ${BUILD_DIR}/*.zip)
if(old_packages)
  file(REMOVE ${old_packages})
endif()
execute_process(COMMAND ${CPACK} WORKING_DIRECTORY ${BUILD_DIR} COMMAND_ERROR_IS_FATAL ANY)
