// Ports for the tests' brokers, claimed at run time so that tests that
// play or start a broker run side by side, in one build or in several
// (the sanitizer, coverage and mutation builds beside the plain one).
//
// A port is claimed by an exclusive lock on a file of its own in a folder
// that every test process of the machine shares, held until the process
// ends (the kernel drops it then, even after a crash), and only once a
// listener could bind it: nothing else listens there. A lock rather than a
// held socket, since the broker that the test starts (mosquitto, RabbitMQ)
// must bind the port itself.
//
// The pool is the build's (TEST_PORT_POOL), or SENSORTOOLS_TEST_PORTS
// ("FIRST-LAST") when set; ports in the machine's ephemeral range
// (/proc/sys/net/ipv4/ip_local_port_range), where an outgoing connection
// can take one just as a broker wants it, and 1883 are never handed out.
#pragma once

#include <cstdint>
#include <string>

// A port of this process's own, claimed anew at each call; 0 when the
// pool has none free (the caller's test then fails, naming the pool).
std::uint16_t claim_test_port();

// The process's first claimed port, claimed at the first call: the port of
// the broker that a test plays or starts, which its programs are told.
std::uint16_t own_test_port();

// The pool as "FIRST-LAST", for messages.
std::string test_port_pool();
