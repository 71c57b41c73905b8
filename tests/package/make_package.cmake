# Builds a package or download that the package tests install or unpack:
# the Debian package with the defaults, as every site gets it, the
# download for a broker at 127.0.0.1:PORT (so that its programs reach the
# tests' broker).
#   DEBIAN=ON: the Debian package, as a packager makes it: the sources
#     copied to BUILD_DIR/sensortools-1.0.0, then dpkg-buildpackage there
#     (source and binary; binary only with DEB_ARCH, a cross build with
#     Debian's cross profile, or BINARY_ONLY). The .deb, -dbgsym .deb and
#     .changes land in BUILD_DIR. USED_TREE=ON first leaves in the copy
#     what builds leave in a working tree; UPGRADE=ON makes version 1.0.1,
#     whose options file differs.
#   otherwise: the project configured, built and packed by cpack (the
#     .tar.gz when STATIC=ON; a TOOLCHAIN file brings its own compiler).
#   cmake -DSOURCE_DIR=... -DBUILD_DIR=... -DPORT=... -DCPACK=...
#         -DWERROR=ON|OFF [-DCXX_COMPILER=...] [-DSTATIC=ON] [-DTOOLCHAIN=file]
#         [-DDEBIAN=ON [-DDEB_ARCH=arm64] [-DBINARY_ONLY=ON] [-DUSED_TREE=ON]
#         [-DUPGRADE=ON]] -P make_package.cmake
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
  if(USED_TREE)
    # The tree as a developer leaves it after scripts/demo and the README's
    # build: build folders with their caches, programs and logs, a Wine
    # prefix, the tests' Node modules. None of it may reach the source
    # package.
    execute_process(COMMAND ${CMAKE_COMMAND} -S ${tree} -B ${tree}/build-demo -DBUILD_TESTING=OFF
                    OUTPUT_FILE ${tree}/build-demo.configure.log COMMAND_ERROR_IS_FATAL ANY)
    execute_process(COMMAND ${CMAKE_COMMAND} --build ${tree}/build-demo --parallel ${jobs}
                    OUTPUT_FILE ${tree}/build-demo.build.log COMMAND_ERROR_IS_FATAL ANY)
    file(WRITE ${tree}/build/CMakeCache.txt "# a README build\n")
    file(WRITE ${tree}/build-windows/wineprefix/system.reg "WINE REGISTRY Version 2\n")
    file(WRITE ${tree}/tests/node_modules/aedes/package.json "{}\n")
  endif()
  if(UPGRADE)
    # A later version whose options file changed upstream, as dpkg's
    # conffile handling meets it on an upgrade.
    file(APPEND ${tree}/packaging/sensorwatch.default.in "# Changed upstream in 1.0.1.\n")
    file(READ ${tree}/debian/changelog changelog)
    string(REGEX MATCH "\n -- [^\n]*>" signature "${changelog}")
    file(WRITE ${tree}/debian/changelog
         "sensortools (1.0.1) unstable; urgency=medium\n\n"
         "  * The options file changes.\n${signature}  Wed, 23 Dec 2026 00:00:00 +0000\n\n"
         "${changelog}")
  endif()
  # The build-time tests are this suite's own, run by it on its ports.
  set(arguments -us -uc -j${jobs})
  set(environment DEB_BUILD_OPTIONS=nocheck)
  if(WERROR)
    list(APPEND environment DEB_CXXFLAGS_APPEND=-Werror)
  endif()
  if(DEB_ARCH)
    list(APPEND arguments -b -a${DEB_ARCH} -Pcross,nocheck)
  else()
    list(APPEND arguments -Pnocheck)
    if(CXX_COMPILER)
      list(APPEND environment CXX=${CXX_COMPILER})
    endif()
  endif()
  if(BINARY_ONLY)
    list(APPEND arguments -b)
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
