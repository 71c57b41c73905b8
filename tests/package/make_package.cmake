# Builds a package or download that the package tests install or unpack,
# for a broker at 127.0.0.1:PORT (so that the installed programs reach the
# tests' broker).
#   DEBIAN=ON: the Debian package, as a packager makes it: the sources
#     copied to BUILD_DIR/sensortools-<version>, then dpkg-buildpackage
#     there (source and binary; binary only with DEB_ARCH, a cross build
#     with Debian's cross profile). The .deb, -dbgsym .deb and .changes
#     land in BUILD_DIR.
#   otherwise: the project configured, built and packed by cpack (the
#     .tar.gz when STATIC=ON; a TOOLCHAIN file brings its own compiler).
#   cmake -DSOURCE_DIR=... -DBUILD_DIR=... -DPORT=... -DCPACK=...
#         -DWERROR=ON|OFF [-DCXX_COMPILER=...] [-DSTATIC=ON] [-DTOOLCHAIN=file]
#         [-DDEBIAN=ON [-DDEB_ARCH=arm64]] -P make_package.cmake
foreach(var SOURCE_DIR BUILD_DIR PORT CPACK WERROR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "make_package.cmake: ${var} is not given")
  endif()
endforeach()
set(jobs 4)

# Only this run's packages are left for the tests to find.
file(GLOB old_packages ${BUILD_DIR}/*.deb ${BUILD_DIR}/*.tar.gz ${BUILD_DIR}/*.zip
     ${BUILD_DIR}/*.changes ${BUILD_DIR}/*.buildinfo ${BUILD_DIR}/*.dsc ${BUILD_DIR}/*.tar.xz)
if(old_packages)
  file(REMOVE ${old_packages})
endif()

if(DEBIAN)
  # The files of a clone (tracked, or new and not ignored), without any
  # build folder of the checkout; outside git, every file but those of
  # the build folders.
  set(tree ${BUILD_DIR}/sensortools-1.0.0)
  file(REMOVE_RECURSE ${tree})
  execute_process(
    COMMAND git -C ${SOURCE_DIR} ls-files --cached --others --exclude-standard
    OUTPUT_VARIABLE listing RESULT_VARIABLE listed ERROR_QUIET)
  if(listed EQUAL 0)
    string(REPLACE "\n" ";" files "${listing}")
  else()
    file(GLOB_RECURSE files RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/*)
    list(FILTER files EXCLUDE REGEX "^(build[^/]*|\\.git|tests/node_modules|debian/(build|sensortools|\\.debhelper))/")
  endif()
  foreach(file IN LISTS files)
    if(file AND EXISTS ${SOURCE_DIR}/${file} AND NOT IS_DIRECTORY ${SOURCE_DIR}/${file})
      get_filename_component(dir ${file} DIRECTORY)
      file(COPY ${SOURCE_DIR}/${file} DESTINATION ${tree}/${dir})
    endif()
  endforeach()
  set(arguments -us -uc -j${jobs})
  set(environment BROKER_ADDRESS_TEXT=127.0.0.1 BROKER_PORT=${PORT}
      SENSORTOOLS_CMAKE_FLAGS=-DSENSORTOOLS_WERROR=${WERROR})
  if(DEB_ARCH)
    list(APPEND arguments -b -a${DEB_ARCH} -Pcross,nocheck)
  elseif(CXX_COMPILER)
    list(APPEND environment CXX=${CXX_COMPILER})
  endif()
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env ${environment} dpkg-buildpackage ${arguments}
    WORKING_DIRECTORY ${tree} COMMAND_ERROR_IS_FATAL ANY)
  return()
endif()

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
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --parallel ${jobs}
                COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${CPACK} WORKING_DIRECTORY ${BUILD_DIR} COMMAND_ERROR_IS_FATAL ANY)
