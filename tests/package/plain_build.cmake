# The plain build with GoogleTest hidden from CMake: it configures, says
# that the tests are off, and builds both programs and nothing of the tests.
#   cmake -DSOURCE_DIR=... -DBUILD_DIR=... -DCXX_COMPILER=... -P plain_build.cmake
file(REMOVE_RECURSE ${BUILD_DIR})
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${BUILD_DIR} -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
          -DCMAKE_DISABLE_FIND_PACKAGE_GTest=TRUE
  OUTPUT_VARIABLE configure_output ERROR_VARIABLE configure_output
  COMMAND_ERROR_IS_FATAL ANY)
if(NOT configure_output MATCHES "GoogleTest not found: the tests are off")
  message(FATAL_ERROR "the configure step does not say that the tests are off:\n${configure_output}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --parallel COMMAND_ERROR_IS_FATAL ANY)
foreach(program sensorwatch sensorpoke)
  if(NOT EXISTS ${BUILD_DIR}/${program})
    message(FATAL_ERROR "the plain build made no ${program}")
  endif()
endforeach()
if(EXISTS ${BUILD_DIR}/tests)
  message(FATAL_ERROR "the plain build configured the tests without GoogleTest")
endif()
file(REMOVE_RECURSE ${BUILD_DIR})
