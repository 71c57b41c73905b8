// sensorwatch's way in: the broker's stream, read packet by packet in
// every phase over the codec's framer (check_frame). It knows nothing of
// pings or reports.
#pragma once

#include <chrono>
#include <cstdint>

#include "mqtt.hpp"

// The keep-alive the monitor's CONNECT asks for; it bounds every wait.
inline constexpr std::uint16_t KEEP_ALIVE_SECONDS = 20;

// The broker's stream, read packet by packet in every phase.

// Where the reading of the stream stands between calls. The packet being
// assembled lies in the packet buffer; a refused packet's body is dropped
// before anything else is read, a refused PUBLISH's first bytes (its topic)
// kept at the buffer's start on the way. After a malformed length field
// nothing more is read.
struct PacketStream {
  ByteSource source{};                                // the link's reads in the program
  bool (*waiting)() = nullptr;                        // link_bytes_waiting in the program
  bool (*up)() = nullptr;                             // whether the link still serves
  std::int32_t have = 0;                              // bytes of the packet in the buffer
  std::int32_t drop_left = 0;                         // refused body bytes still to drop
  std::int32_t refused_type = 0;                      // the refused packet's type
  std::int32_t refused_length = 0;                    // and its remaining length
  std::int32_t head = -1;                             // its first bytes kept so far; -1: none due
  bool malformed = false;                             // a length field ran past four bytes
  std::chrono::steady_clock::time_point last_heard{}; // the last byte from the broker
};

enum StreamState : std::int32_t {
  STREAM_QUIET = 0,        // the read's wait passed with nothing
  STREAM_PENDING = 1,      // bytes came; the packet, or the drop, goes on
  STREAM_REFUSED = 2,      // a packet too long for the buffer: its body is dropped
  STREAM_PACKET = 3,       // a whole packet is in the buffer
  STREAM_REFUSED_HEAD = 4, // a refused PUBLISH's first bytes are at the buffer's start
  STREAM_MALFORMED = 5,    // a length field with a fifth byte: the stream cannot go on
};

struct StreamRead {
  StreamState state;
  std::int32_t type;      // the packet type, for STREAM_PACKET and the refusals
  std::int32_t announced; // the remaining length, likewise
};

// An exchange waits no longer than this for its answer in all, however its
// bytes trickle in: the broker hears from the loop at least this often.
inline constexpr std::chrono::seconds ANSWER_READ_LIMIT{KEEP_ALIVE_SECONDS / 2};

PacketStream make_packet_stream(ByteSource source, bool (*waiting)(), bool (*up)());

// Takes the stream one step on: at most one read of the source for the
// header byte with the first length byte, one for each further length byte
// and one for the body, none of them repeated after a read that found
// nothing. A refused body is dropped in the buffer's steps, the first with
// the source's wait and the others while bytes are waiting.
StreamRead read_stream(PacketStream& stream, PacketView buffer);

// Reads on until a whole packet, a refused PUBLISH's first bytes or a
// malformed length is in the buffer, a read between packets finds nothing
// within its wait, the link is down, or ANSWER_READ_LIMIT has passed.
StreamRead read_answer(PacketStream& stream, PacketView buffer);
