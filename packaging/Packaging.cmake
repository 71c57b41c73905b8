# Install layout and the Debian package. Included from the top-level
# CMakeLists.txt so that CPack sees the whole project.

if(NOT WIN32)
  # Shipped but not enabled: the package has no maintainer scripts.
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/sensorwatch.service
          DESTINATION lib/systemd/system)
endif()

set(CPACK_PACKAGE_NAME sensortools)
set(CPACK_PACKAGE_VENDOR "sensortools")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Console programs that watch and drive a sensor gateway over MQTT 3.1.1")
set(CPACK_PACKAGE_CONTACT "sensortools maintainers <sensortools@localhost>")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "sensorwatch subscribes to the gateway's result topics and prints one line\n\
per sensor report; sensorpoke publishes one six-byte command. The broker's\n\
address and port are fixed when the package is built\n\
(BROKER_ADDRESS_TEXT ${BROKER_ADDRESS_TEXT}, BROKER_PORT ${BROKER_PORT}).\n\
A systemd unit for sensorwatch is shipped, not enabled.")
# The C and C++ runtime dependencies, from the programs themselves.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
