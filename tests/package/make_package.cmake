# Builds the Debian package that the package tests install: the project
# configured for a broker at 127.0.0.1:PORT (so that the installed programs
# reach the tests' broker), built, then cpack -G DEB.
#   cmake -DSOURCE_DIR=... -DBUILD_DIR=... -DPORT=... -DCXX_COMPILER=...
#         -DCPACK=... -DWERROR=ON|OFF -P make_package.cmake
foreach(var SOURCE_DIR BUILD_DIR PORT CXX_COMPILER CPACK WERROR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "make_package.cmake: ${var} is not given")
  endif()
endforeach()

execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${BUILD_DIR}
          -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
          -DBROKER_ADDRESS_TEXT=127.0.0.1 -DBROKER_PORT=${PORT}
          -DSENSORTOOLS_TESTS=OFF -DSENSORTOOLS_WERROR=${WERROR}
  COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --parallel
                COMMAND_ERROR_IS_FATAL ANY)
# Only this run's package is left for the tests to find.
file(GLOB old_packages ${BUILD_DIR}/*.deb)
if(old_packages)
  file(REMOVE ${old_packages})
endif()
execute_process(COMMAND ${CPACK} -G DEB WORKING_DIRECTORY ${BUILD_DIR}
                COMMAND_ERROR_IS_FATAL ANY)
