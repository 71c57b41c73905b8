# Install layout, the Debian package, the Linux archive and the Windows zip.
# Included from the top-level CMakeLists.txt so that CPack sees the whole
# project. `cpack` in a build makes what that build is for: the .deb in a
# Linux build, the .tar.gz in a static Linux build (SENSORTOOLS_STATIC),
# the .zip in the Windows build.

set(SENSORTOOLS_MAINTAINER "sensortools maintainers <maintainers@users.noreply.c-seed-e7728639.example>"
    CACHE STRING "Maintainer of the Debian package: Name <address>")
set(SENSORTOOLS_HOMEPAGE "https://c-seed-e7728639.example/sensortools"
    CACHE STRING "Homepage of the packages")

# A build reaches one broker, so the broker is part of the version: a
# package built for another broker then counts as another version, and
# `apt install ./file.deb` replaces the installed one.
set(SENSORTOOLS_PACKAGE_VERSION "${PROJECT_VERSION}+${BROKER_ADDRESS_TEXT}.${BROKER_PORT}")

# Names of the downloads: Debian's architecture names for the ARM boards.
set(debian_architecture "")
if(WIN32)
  set(download_platform windows-x64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64|ARM64)$")
  set(download_platform linux-arm64)
  set(debian_architecture arm64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
  set(download_platform linux-armhf)
  set(debian_architecture armhf)
else()
  set(download_platform linux-${CMAKE_SYSTEM_PROCESSOR})
endif()

set(packaging_out ${CMAKE_BINARY_DIR}/packaging)
set(man_pages sensorwatch sensorpoke)
set(UNIT_DIR lib/systemd/system)

# Manual pages: the sources carry the broker this build reaches. Debian
# wants them compressed; gzip -n keeps the file free of a time stamp.
# The Windows zip carries them as HTML (mandoc), as no man reader is there.
find_program(GZIP_PROGRAM gzip)
find_program(MANDOC_PROGRAM mandoc)
foreach(page IN LISTS man_pages)
  configure_file(${PROJECT_SOURCE_DIR}/docs/man/${page}.1.in ${packaging_out}/${page}.1 @ONLY)
  if(WIN32)
    if(MANDOC_PROGRAM)
      add_custom_command(OUTPUT ${packaging_out}/${page}.1.html
        COMMAND ${MANDOC_PROGRAM} -T html ${packaging_out}/${page}.1
                > ${packaging_out}/${page}.1.html
        DEPENDS ${packaging_out}/${page}.1 VERBATIM)
      list(APPEND man_outputs ${packaging_out}/${page}.1.html)
    else()
      message(STATUS "mandoc not found: the manual pages are installed as roff sources")
      list(APPEND man_outputs ${packaging_out}/${page}.1)
    endif()
  elseif(GZIP_PROGRAM)
    add_custom_command(OUTPUT ${packaging_out}/${page}.1.gz
      COMMAND ${GZIP_PROGRAM} -9nf --keep ${packaging_out}/${page}.1
      DEPENDS ${packaging_out}/${page}.1 VERBATIM)
    list(APPEND man_outputs ${packaging_out}/${page}.1.gz)
  else()
    list(APPEND man_outputs ${packaging_out}/${page}.1)
  endif()
endforeach()

if(WIN32)
  add_custom_target(manual_pages ALL DEPENDS ${man_outputs})
  install(FILES ${man_outputs} DESTINATION .)
  install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION .)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION . RENAME LICENSE.txt)
else()
  # The Debian changelog and copyright file (the licence in Debian's
  # machine-readable format) go to share/doc/sensortools.
  set(PACKAGE_VERSION ${SENSORTOOLS_PACKAGE_VERSION})
  configure_file(${CMAKE_CURRENT_LIST_DIR}/changelog.in ${packaging_out}/changelog @ONLY)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/copyright ${packaging_out}/copyright @ONLY)
  set(doc_outputs ${packaging_out}/copyright)
  if(GZIP_PROGRAM)
    add_custom_command(OUTPUT ${packaging_out}/changelog.gz
      COMMAND ${GZIP_PROGRAM} -9nf --keep ${packaging_out}/changelog
      DEPENDS ${packaging_out}/changelog VERBATIM)
    list(APPEND doc_outputs ${packaging_out}/changelog.gz)
  else()
    list(APPEND doc_outputs ${packaging_out}/changelog)
  endif()
  add_custom_target(manual_pages ALL DEPENDS ${man_outputs} ${doc_outputs})
  install(FILES ${man_outputs} DESTINATION share/man/man1)
  install(FILES ${doc_outputs} DESTINATION share/doc/sensortools)

  # The unit's ExecStart follows the prefix the programs are installed
  # under, known only at install time (cmake --install --prefix, or the
  # package's /usr). The Linux archive is meant to be unpacked into
  # /usr/local, and says so through SENSORTOOLS_UNIT_PREFIX (below).
  install(CODE "
    if(DEFINED SENSORTOOLS_UNIT_PREFIX)
      set(UNIT_EXEC_PREFIX \"\${SENSORTOOLS_UNIT_PREFIX}\")
    else()
      set(UNIT_EXEC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
    endif()
    configure_file(\"${CMAKE_CURRENT_LIST_DIR}/sensorwatch.service.in\"
                   \"${packaging_out}/unit/sensorwatch.service\" @ONLY)
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${UNIT_DIR}\" TYPE FILE
         FILES \"${packaging_out}/unit/sensorwatch.service\")
  ")
  # The archive also carries the licence and the README at its top.
  install(CODE "
    if(SENSORTOOLS_ARCHIVE)
      file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}\" TYPE FILE
           FILES \"${PROJECT_SOURCE_DIR}/LICENSE\" \"${PROJECT_SOURCE_DIR}/README.md\")
    endif()
  ")
endif()

set(CPACK_PACKAGE_NAME sensortools)
set(CPACK_PACKAGE_VERSION ${SENSORTOOLS_PACKAGE_VERSION})
set(CPACK_PACKAGE_VENDOR "sensortools")
set(CPACK_PACKAGE_CONTACT "${SENSORTOOLS_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "MQTT console tools to watch and drive a sensor gateway")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_BINARY_DIR}/CPackProjectConfig.cmake)
set(download_name sensortools-${PROJECT_VERSION}-${download_platform})
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/CPackProjectConfig.cmake "
# Per generator: the downloads are named after the platform and hold the
# programs at their top (Windows) or in bin/ beside share/ (Linux).
if(CPACK_GENERATOR MATCHES \"^(TGZ|ZIP)$\")
  set(CPACK_PACKAGE_FILE_NAME ${download_name})
  set(CPACK_PACKAGING_INSTALL_PREFIX \"\")
  set(CPACK_CUSTOM_INSTALL_VARIABLES SENSORTOOLS_ARCHIVE=ON SENSORTOOLS_UNIT_PREFIX=/usr/local)
endif()
if(CPACK_GENERATOR STREQUAL \"ZIP\")
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
endif()
")
if(CMAKE_CROSSCOMPILING AND NOT WIN32)
  # The runtime libraries of a cross build come from the cross toolchain's
  # folder; dpkg-shlibdeps finds their packages there (cross-shlibdeps).
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${debian_architecture})
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_FIND_ROOT_PATH}/lib)
  file(APPEND ${CMAKE_CURRENT_BINARY_DIR}/CPackProjectConfig.cmake
       "set(SHLIBDEPS_EXECUTABLE ${CMAKE_CURRENT_LIST_DIR}/cross-shlibdeps)\n")
endif()

if(WIN32)
  set(CPACK_GENERATOR ZIP)
elseif(SENSORTOOLS_STATIC)
  set(CPACK_GENERATOR TGZ)
else()
  set(CPACK_GENERATOR DEB)
endif()
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)

# The Debian package.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${SENSORTOOLS_MAINTAINER}")
# CPack has no Multi-Arch setting of its own: the field rides on the line
# of the one before it. The programs serve any architecture's scripts, as
# Debian's mosquitto-clients do (Multi-Arch: foreign).
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${SENSORTOOLS_HOMEPAGE}\nMulti-Arch: foreign")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "sensorwatch subscribes to the light, temperature and input/output result
topics of a sensor gateway and prints one line per sensor report;
sensorpoke publishes one six-byte command to it. Both speak MQTT 3.1.1
over plain TCP.

The broker is built in: this package reaches the broker at
${BROKER_ADDRESS_TEXT} port ${BROKER_PORT} (build settings BROKER_ADDRESS_TEXT
and BROKER_PORT), and a package built for another broker replaces it.
So are the gateway and the client identifiers: sensorwatch watches the
gateway ${GATEWAY_ADDRESS} (GATEWAY_ADDRESS) as client ${MONITOR_CLIENT_ID}
(MONITOR_CLIENT_ID), sensorpoke connects as client ${COMMAND_CLIENT_ID}
(COMMAND_CLIENT_ID); --version names them all.

A systemd unit for sensorwatch is shipped, not enabled.")
# The C and C++ runtime dependencies, from the programs themselves.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# What Debian's helpers do for a shipped, not enabled unit.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_LIST_DIR}/postinst ${CMAKE_CURRENT_LIST_DIR}/prerm
    ${CMAKE_CURRENT_LIST_DIR}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)
