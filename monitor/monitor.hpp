// sensorwatch: the sensor monitor. It connects as client MONITOR_CLIENT_ID
// (by default "123456"), subscribes to the three result topics of the
// gateway GATEWAY_ADDRESS (by default 546C0E83455C) and prints one line on
// standard output for every report that arrives, until its link to the
// broker is down; then it says so on standard error and exits with 1.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <span>
#include <string_view>

#include "console.hpp"
#include "link.hpp"
#include "mqtt.hpp"
#include "options.hpp"
#include "packet_stream.hpp"
#include "program_settings.hpp"
#include "report.hpp"

inline constexpr std::int32_t LOOP_PAUSE_MS = 10;
inline constexpr const char* CLIENT_ID = MONITOR_CLIENT_ID;

// What start_session learnt from the broker's first packet.
inline constexpr std::int32_t SESSION_NO_CONNACK = -2;     // something else, or nothing
inline constexpr std::int32_t SESSION_NO_RETURN_CODE = -1; // a CONNACK too short to carry one

// The exit status when the link to the broker is down.
inline constexpr int EXIT_LINK_DOWN = 1;
// The exit status when standard output no longer takes the lines.
inline constexpr int EXIT_OUTPUT_FAILED = 2;

// Standard output and standard error are written through console.hpp.

// The whole run of sensorwatch from its command line (UTF-8 on every
// platform); returns its exit status.
int run_monitor(int argc, char** argv);

// The program's stretches, in order, all on the one packet buffer and the
// one stream.

// Opens the link, sends the CONNECT (with the options' client identifier
// and login, the password cleared once it has gone) and reads the answer.
// Prints "Unable to connect, return code N" for a refusal. Returns the
// CONNACK's return code, SESSION_NO_RETURN_CODE or SESSION_NO_CONNACK.
std::int32_t start_session(PacketBuffer& buffer, PacketStream& stream, ProgramOptions& options);

// The client identifier the run connects as: the options', once
// start_session has run.
const char* monitor_client_id();

// The three SUBSCRIBE/SUBACK exchanges; prints "granted qos != 0, N" for a
// first granted entry other than 0. A report that arrives where a SUBACK is
// awaited is printed, and the exchange reads on for its SUBACK.
void subscribe_all(PacketBuffer& buffer, PacketStream& stream);

// PINGREQs that await their PINGRESP. One goes out when none awaits; while
// some do, one more goes out each half keep-alive, so that a broker that is
// busy sending hears from the monitor well inside the keep-alive.
struct PingState {
  std::int32_t unanswered = 0;
  std::chrono::steady_clock::time_point last_sent{};      // the latest PINGREQ
  std::chrono::steady_clock::time_point awaiting_since{}; // the oldest unanswered one
};

// One pass's reading: the next packet, or more when a PINGRESP is followed
// by bytes already waiting, since a PINGRESP is not a report and a report
// behind it should not wait a pass. Each PINGRESP read is noted in `ping`.
// The last read is returned.
StreamRead read_pass(PacketBuffer& buffer, PacketStream& stream, PingState& ping);

// The link's read as a ByteGetter: link_read, with its wait of a second;
// the context is not used. The stream's reads in start-up and in the
// default build's loop.
std::int32_t read_link(void* context, std::uint8_t* into, std::int32_t count);

// Reads, prints and pings until the link is down: the link saw the end of
// the stream or an error, never came up, the broker sent a malformed length
// field, or nothing at all has come from the broker for the keep-alive
// since a PINGREQ that awaits its answer, and nothing is waiting to be read
// either. Then one line on standard error, fitted to what start_session
// returned (`connack_outcome`) and to a standard output that held the monitor up
// past the keep-alive, and EXIT_LINK_DOWN. A report line that cannot be
// written ends it too, with EXIT_OUTPUT_FAILED.
int run_receive_loop(PacketBuffer& buffer, PacketStream& stream, std::int32_t connack_outcome);
