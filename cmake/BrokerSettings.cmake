# The broker's address and port, the gateway whose topics the monitor
# watches and both client identifiers are fixed at build time. They are
# checked here, so that a bad value fails the configure step rather than a
# run.

set(BROKER_ADDRESS_TEXT "127.0.0.1" CACHE STRING "Broker IPv4 address, dotted decimal")
set(BROKER_PORT "1883" CACHE STRING "Broker TCP port, 1-65535")
# The defaults are also what the test builds of the programs take, whatever
# the installed ones are configured with: the tests' expectations are
# written for them (add_test_programs).
set(DEFAULT_GATEWAY_ADDRESS 546C0E83455C)
set(DEFAULT_MONITOR_CLIENT_ID 123456)
set(DEFAULT_COMMAND_CLIENT_ID pubme)
set(DEFAULT_MONITOR_PINGS every-pass)
set(GATEWAY_ADDRESS "${DEFAULT_GATEWAY_ADDRESS}" CACHE STRING
    "Hardware address of the gateway that names the report topics: twelve digits 0-9, A-F")
set(MONITOR_CLIENT_ID "${DEFAULT_MONITOR_CLIENT_ID}" CACHE STRING
    "Client identifier of sensorwatch: 1-23 of 0-9 a-z A-Z")
set(COMMAND_CLIENT_ID "${DEFAULT_COMMAND_CLIENT_ID}" CACHE STRING
    "Client identifier of sensorpoke: 1-23 of 0-9 a-z A-Z")
# How the monitor's loop paces itself: every-pass (a pass each 10 ms and a
# PINGREQ whenever none awaits its answer) or keep-alive (it waits for the
# broker's bytes and pings after 10 s without sending, for metered and
# battery links).
set(MONITOR_PINGS "${DEFAULT_MONITOR_PINGS}" CACHE STRING
    "Monitor's PINGREQs: every-pass or keep-alive")
set_property(CACHE MONITOR_PINGS PROPERTY STRINGS every-pass keep-alive)
# The port that test builds of the programs and of the link carry, so that
# tests never reach a broker on the real port; no test listens there. It
# stays below Linux's ephemeral range (32768 and up), as the pool does.
set(TEST_BROKER_PORT "27883" CACHE STRING "Broker TCP port of the test builds")
# The ports that tests claim at run time for their brokers and peers
# (tests/support/test_port.hpp, claim_port), above TEST_BROKER_PORT, clear
# of the ephemeral range (32768 and up), where a client's outgoing
# connection could hold one just as a test broker wants to listen on it.
# Builds side by side may share it, since a claim holds across processes.
math(EXPR test_pool_first "${TEST_BROKER_PORT} + 200")
math(EXPR test_pool_last "${TEST_BROKER_PORT} + 999")
set(TEST_PORT_POOL "${test_pool_first}-${test_pool_last}" CACHE STRING
    "Ports FIRST-LAST that the tests claim for their brokers at run time")

function(check_ipv4_address name value)
  set(octet "(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])")
  if(NOT value MATCHES "^${octet}\\.${octet}\\.${octet}\\.${octet}$")
    message(FATAL_ERROR
      "${name} is '${value}', which is not a dotted-decimal IPv4 address "
      "(four numbers 0-255 separated by dots, such as 192.168.1.10).")
  endif()
endfunction()

# One spelling per port: with a leading zero, the version and the manual
# would name the port as given while the programs use its number.
function(check_tcp_port name value)
  if(NOT value MATCHES "^[1-9][0-9]*$" OR value GREATER 65535)
    message(FATAL_ERROR
      "${name} is '${value}', which is not a TCP port from 1 to 65535 written without "
      "leading zeros.")
  endif()
endfunction()

function(check_gateway_address name value)
  # CMake's expressions have no repeat count.
  string(REPEAT "[0-9A-F]" 12 digits)
  if(NOT value MATCHES "^${digits}$")
    message(FATAL_ERROR
      "${name} is '${value}', which is not a gateway's hardware address "
      "(exactly twelve upper-case hexadecimal digits 0-9 and A-F, such as 546C0E83455C).")
  endif()
endfunction()

# The identifiers that every MQTT 3.1.1 broker must accept: one to 23
# letters and digits.
function(check_client_id name value)
  string(LENGTH "${value}" length)
  if(NOT value MATCHES "^[0-9a-zA-Z]+$" OR length GREATER 23)
    message(FATAL_ERROR
      "${name} is '${value}', which is not a client identifier that every MQTT 3.1.1 broker "
      "accepts (1 to 23 characters, each 0-9, a-z or A-Z).")
  endif()
endfunction()

function(check_monitor_pings name value)
  if(NOT value MATCHES "^(every-pass|keep-alive)$")
    message(FATAL_ERROR
      "${name} is '${value}', which is not every-pass (a pass each 10 ms, the default) or "
      "keep-alive (a PINGREQ after 10 s without sending, for metered and battery links).")
  endif()
endfunction()

check_ipv4_address(BROKER_ADDRESS_TEXT "${BROKER_ADDRESS_TEXT}")
check_tcp_port(BROKER_PORT "${BROKER_PORT}")
check_tcp_port(TEST_BROKER_PORT "${TEST_BROKER_PORT}")
check_gateway_address(GATEWAY_ADDRESS "${GATEWAY_ADDRESS}")
check_client_id(MONITOR_CLIENT_ID "${MONITOR_CLIENT_ID}")
check_client_id(COMMAND_CLIENT_ID "${COMMAND_CLIENT_ID}")
check_monitor_pings(MONITOR_PINGS "${MONITOR_PINGS}")
if(NOT TEST_PORT_POOL MATCHES "^([1-9][0-9]*)-([1-9][0-9]*)$" OR CMAKE_MATCH_1 GREATER CMAKE_MATCH_2
   OR CMAKE_MATCH_2 GREATER 65535 OR CMAKE_MATCH_1 LESS 1024)
  message(FATAL_ERROR
    "TEST_PORT_POOL is '${TEST_PORT_POOL}', which is not a range FIRST-LAST of ports from 1024 to "
    "65535.")
endif()
if(TEST_BROKER_PORT EQUAL 1883)
  message(FATAL_ERROR
    "TEST_BROKER_PORT is '${TEST_BROKER_PORT}', which is not a port for the tests: 1883 is the "
    "port of a real broker.")
endif()

# add_broker_link(target address port), the link library built for one
# broker, is defined in link/CMakeLists.txt beside the link's sources.
