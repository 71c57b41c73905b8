# Install layout and the downloads. Included from the top-level
# CMakeLists.txt so that CPack sees the whole project. `cpack` in a build
# makes the download that build is for: the .tar.gz in a static Linux build
# (SENSORTOOLS_STATIC), the .zip in the Windows build. The Debian package
# is made by Debian's own tools from debian/ (dpkg-buildpackage).

# Every build-time setting with its default and the word that names it.
# The package version and the download names carry each setting that
# differs from its default, so that builds for different brokers, gateways
# or client identifiers never share a name (and the defaults give plain
# 1.0.0). A setting that this build does not know yet counts at its default.
set(build_settings
    "BROKER_ADDRESS_TEXT|127.0.0.1|broker" "BROKER_PORT|1883|port"
    "GATEWAY_ADDRESS|546C0E83455C|gateway" "MONITOR_CLIENT_ID|123456|monitor"
    "COMMAND_CLIENT_ID|pubme|command" "MONITOR_PINGS|every-pass|pings")
set(SENSORTOOLS_BUILD_SUFFIX "")
foreach(entry IN LISTS build_settings)
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 name)
  list(GET parts 1 default)
  list(GET parts 2 word)
  set(value_${name} "${default}")
  if(DEFINED ${name} AND NOT "${${name}}" STREQUAL "")
    set(value_${name} "${${name}}")
  endif()
  if(NOT value_${name} STREQUAL default)
    # Without hyphens, which a Debian version keeps for its revision:
    # keep-alive is +pings.keepalive.
    string(REPLACE "-" "" named "${value_${name}}")
    string(APPEND SENSORTOOLS_BUILD_SUFFIX "+${word}.${named}")
  endif()
endforeach()
set(SENSORTOOLS_PACKAGE_VERSION "${PROJECT_VERSION}${SENSORTOOLS_BUILD_SUFFIX}")
# The manual page's --version line, as main.cpp prints it.
set(PINGS_VERSION_TEXT "")
if(value_MONITOR_PINGS STREQUAL "keep-alive")
  set(PINGS_VERSION_TEXT ", pings keep-alive")
endif()

# Names of the downloads: Debian's architecture names for the ARM boards.
if(WIN32)
  set(download_platform windows-x64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64|ARM64)$")
  set(download_platform linux-arm64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
  set(download_platform linux-armhf)
else()
  set(download_platform linux-${CMAKE_SYSTEM_PROCESSOR})
endif()

set(packaging_out ${CMAKE_BINARY_DIR}/packaging)
set(man_pages sensorwatch sensorpoke)
# The unit's folder, under the prefix unless absolute. Debian 12's
# debhelper looks after units in /lib/systemd/system only, where
# debian/rules puts it.
set(SENSORTOOLS_UNIT_DIR lib/systemd/system CACHE STRING "Folder of the systemd unit")
if(IS_ABSOLUTE "${SENSORTOOLS_UNIT_DIR}")
  set(unit_destination "${SENSORTOOLS_UNIT_DIR}")
else()
  set(unit_destination "\${CMAKE_INSTALL_PREFIX}/${SENSORTOOLS_UNIT_DIR}")
endif()
# The Debian package takes the licence from debian/copyright, in Debian's
# format, and the changelog from debian/changelog.
option(SENSORTOOLS_INSTALL_LICENSE "Install LICENSE under share/doc/sensortools" ON)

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
add_custom_target(manual_pages ALL DEPENDS ${man_outputs})

if(WIN32)
  install(FILES ${man_outputs} DESTINATION .)
  install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION .)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION . RENAME LICENSE.txt)
else()
  install(FILES ${man_outputs} DESTINATION share/man/man1)
  install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION share/doc/sensortools)
  if(SENSORTOOLS_INSTALL_LICENSE)
    install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION share/doc/sensortools)
  endif()

  # The site's settings of the service, where Debian keeps a service's
  # options (a conffile of the package), read by the units from there
  # whatever prefix the programs have. Installed only when a folder is
  # given (debian/rules does): the downloads leave /etc to their user.
  set(SENSORTOOLS_DEFAULTS_DIR "" CACHE STRING
      "Folder for the service's options file (sensorwatch); empty: not installed")
  set(UNIT_CONFIG_DIR /etc/default)
  # The service's credentials, root's files: the units and the options
  # file (which tells where they go) name them.
  set(UNIT_CREDENTIAL_FILE /etc/sensortools/password)
  set(UNIT_KEY_CREDENTIAL_FILE /etc/sensortools/client.key)
  if(SENSORTOOLS_DEFAULTS_DIR)
    set(UNIT_CONFIG_DIR "${SENSORTOOLS_DEFAULTS_DIR}")
    configure_file(${CMAKE_CURRENT_LIST_DIR}/sensorwatch.default.in
                   ${packaging_out}/default/sensorwatch @ONLY)
    install(FILES ${packaging_out}/default/sensorwatch DESTINATION "${SENSORTOOLS_DEFAULTS_DIR}")
  endif()
  file(READ ${CMAKE_CURRENT_LIST_DIR}/sensorwatch-service-common.in unit_common)
  string(CONFIGURE "${unit_common}" unit_common @ONLY)
  string(REGEX REPLACE "\n$" "" UNIT_COMMON "${unit_common}")
  # The units' ExecStart follows the prefix the programs are installed
  # under, known only at install time (cmake --install --prefix, or the
  # package's /usr). The Linux archive is meant to be unpacked into
  # /usr/local, and says so through SENSORTOOLS_UNIT_PREFIX (below).
  # Configured twice: the settings now, the prefix at install time.
  set(UNIT_EXEC_PREFIX "@UNIT_EXEC_PREFIX@")
  foreach(unit sensorwatch.service sensorwatch@.service)
    configure_file(${CMAKE_CURRENT_LIST_DIR}/${unit}.in ${packaging_out}/unit-source/${unit}.in
                   @ONLY)
    install(CODE "
      if(DEFINED SENSORTOOLS_UNIT_PREFIX)
        set(UNIT_EXEC_PREFIX \"\${SENSORTOOLS_UNIT_PREFIX}\")
      else()
        set(UNIT_EXEC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
      endif()
      configure_file(\"${packaging_out}/unit-source/${unit}.in\"
                     \"${packaging_out}/unit/${unit}\" @ONLY)
      file(INSTALL DESTINATION \"${unit_destination}\" TYPE FILE
           FILES \"${packaging_out}/unit/${unit}\")
    ")
  endforeach()
endif()

set(CPACK_PACKAGE_NAME sensortools)
set(CPACK_PACKAGE_VERSION ${SENSORTOOLS_PACKAGE_VERSION})
set(CPACK_PACKAGE_VENDOR "sensortools")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "MQTT console tools to watch and drive a sensor gateway")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_FILE_NAME sensortools-${SENSORTOOLS_PACKAGE_VERSION}-${download_platform})
# Downloads that repeat bit for bit: every staged file and folder gets the
# time of SOURCE_DATE_EPOCH (the last commit's, from scripts/release)
# before CPack packs them.
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/fix_times.cmake)
if(WIN32)
  # Windows programs sit at the top of the zip, beside their README.
  set(CPACK_GENERATOR ZIP)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
  set(CPACK_PACKAGING_INSTALL_PREFIX "")
else()
  # One top folder, laid out as a prefix: unpacked into /usr/local with
  # --strip-components=1, each file lands where it belongs, and the unit
  # finds the monitor there.
  set(CPACK_GENERATOR TGZ)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
  set(CPACK_PACKAGING_INSTALL_PREFIX "")
  set(CPACK_CUSTOM_INSTALL_VARIABLES SENSORTOOLS_UNIT_PREFIX=/usr/local)
endif()
include(CPack)
