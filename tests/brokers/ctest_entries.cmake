# Run after each build of broker_tests: writes one CTest entry per broker in
# the binary's own type list, each running that broker's cases in one
# process (so that each broker starts once). The C++ list is the only list:
# a broker added there gets its entry, and no entry can name a broker that
# matches no case.
#   cmake -DBINARY=... -DOUTPUT=... -P ctest_entries.cmake
execute_process(COMMAND ${BINARY} --gtest_list_tests
  OUTPUT_VARIABLE listing RESULT_VARIABLE status)
set(entries "")
set(count 0)
if(status EQUAL 0)
  string(REGEX MATCHALL "(^|\n)BrokerTest/[A-Za-z0-9_]+\\." suites "${listing}")
  foreach(suite IN LISTS suites)
    string(REGEX REPLACE ".*BrokerTest/([A-Za-z0-9_]+)\\." "\\1" broker "${suite}")
    string(APPEND entries
      "add_test(brokers.${broker} [==[${BINARY}]==] [==[--gtest_filter=BrokerTest/${broker}.*]==])\n"
      "set_tests_properties(brokers.${broker} PROPERTIES"
      " SKIP_REGULAR_EXPRESSION [==[\\[  SKIPPED \\]]==] TIMEOUT 400)\n")
    math(EXPR count "${count} + 1")
  endforeach()
endif()
if(count EQUAL 0)
  # Fails rather than passing with no broker tried.
  string(APPEND entries
    "add_test(brokers.none_listed [==[${CMAKE_COMMAND}]==] -E false)\n")
endif()
file(WRITE ${OUTPUT} "${entries}")
