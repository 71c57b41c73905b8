# The broker's address and port are fixed at build time. They are checked
# here, so that a bad value fails the configure step rather than a run.

set(BROKER_ADDRESS_TEXT "127.0.0.1" CACHE STRING "Broker IPv4 address, dotted decimal")
set(BROKER_PORT "1883" CACHE STRING "Broker TCP port, 1-65535")
# The port that test builds of the programs and of the link carry, so that
# tests never reach a broker on the real port. The test groups take the
# ports from here upwards; they stay below Linux's ephemeral range
# (32768 and up), where a client's outgoing connection could hold one of
# them just as a test broker wants to listen on it.
set(TEST_BROKER_PORT "27883" CACHE STRING "Broker TCP port of the test builds")

function(check_ipv4_address name value)
  set(octet "(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])")
  if(NOT value MATCHES "^${octet}\\.${octet}\\.${octet}\\.${octet}$")
    message(FATAL_ERROR
      "${name} is '${value}', which is not a dotted-decimal IPv4 address "
      "(four numbers 0-255 separated by dots, such as 192.168.1.10).")
  endif()
endfunction()

function(check_tcp_port name value)
  if(NOT value MATCHES "^[0-9]+$" OR value LESS 1 OR value GREATER 65535)
    message(FATAL_ERROR "${name} is '${value}', which is not a TCP port from 1 to 65535.")
  endif()
endfunction()

check_ipv4_address(BROKER_ADDRESS_TEXT "${BROKER_ADDRESS_TEXT}")
check_tcp_port(BROKER_PORT "${BROKER_PORT}")
check_tcp_port(TEST_BROKER_PORT "${TEST_BROKER_PORT}")
if(TEST_BROKER_PORT EQUAL 1883)
  message(FATAL_ERROR "TEST_BROKER_PORT must not be 1883, the port of a real broker.")
endif()

# add_broker_link(target address port), the link library built for one
# broker, is defined in link/CMakeLists.txt beside the link's sources.
