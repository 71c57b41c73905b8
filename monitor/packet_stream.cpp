// The monitor's one way in for every packet, in every phase.
//
// TCP may cut the broker's stream anywhere, so a packet is assembled in the
// packet buffer across as many reads as its bytes take; the stream keeps
// where it stands between calls, and no call waits longer than one read of
// the link. A packet too long for the buffer is refused and its body
// dropped, however long its bytes take to come, so that nothing inside it is
// ever read as a packet of its own.
#include <algorithm>

#include "monitor.hpp"

namespace {

constexpr std::uint8_t CONTINUATION_BIT = 0x80;
constexpr std::int32_t MAX_LENGTH_BYTES = 4;

StreamRead outcome(StreamState state, std::int32_t type = 0, std::int32_t announced = 0) {
  return {state, type, announced};
}

// One read of the link into `into`; notes when the broker was last heard.
std::int32_t take(PacketStream& stream, std::uint8_t* into, std::int32_t count) {
  const std::int32_t received = stream.getter(into, count);
  if (received > 0) {
    stream.last_heard = std::chrono::steady_clock::now();
  }
  return received;
}

// Drops what it can of a refused body: STREAM_PACKET stands for "all of it
// is gone", the others for what the read found.
StreamState drop_refused_body(PacketStream& stream, PacketView buffer) {
  const std::int32_t received =
      take(stream, buffer.data(), std::min(stream.drop_left, PACKET_BUFFER_SIZE));
  stream.drop_left -= received;
  if (stream.drop_left == 0) {
    return STREAM_PACKET;
  }
  return received == 0 ? STREAM_QUIET : STREAM_PENDING;
}

bool length_field_complete(const PacketStream& stream, ConstPacketView buffer) {
  const std::int32_t length_bytes = stream.have - 1;
  if (length_bytes == 0) {
    return false;
  }
  // After four bytes the field ends, as the codec's reader ends it.
  return length_bytes == MAX_LENGTH_BYTES ||
         (buffer[static_cast<std::size_t>(stream.have - 1)] & CONTINUATION_BIT) == 0;
}

// Stores the completed length field in its shortest form, as the codec's
// reader leaves it, and starts the body or refuses the packet.
StreamRead finish_length_field(PacketStream& stream, PacketView buffer) {
  std::int32_t remaining = 0;
  decode_remaining_length_in_buffer(buffer.data() + 1, remaining);
  const std::int32_t header = 1 + encode_remaining_length(buffer.data() + 1, remaining);
  const std::int32_t type = buffer[0] >> 4;
  if (remaining > PACKET_BUFFER_SIZE - header) {
    stream.have = 0;
    stream.drop_left = remaining;
    return outcome(STREAM_REFUSED, type, remaining);
  }
  stream.have = header;
  stream.size = header + remaining;
  return outcome(STREAM_PENDING, type, remaining);
}

StreamRead read_body(PacketStream& stream, PacketView buffer) {
  const std::int32_t end = stream.size;
  if (stream.have < end) {
    const std::int32_t received = take(stream, buffer.data() + stream.have, end - stream.have);
    stream.have += received;
    if (stream.have < end) {
      return outcome(received == 0 ? STREAM_QUIET : STREAM_PENDING);
    }
  }
  std::int32_t announced = 0;
  decode_remaining_length_in_buffer(buffer.data() + 1, announced);
  stream.have = 0;
  stream.size = 0;
  return outcome(STREAM_PACKET, buffer[0] >> 4, announced);
}

} // namespace

PacketStream make_packet_stream(ByteGetter getter, bool (*waiting)()) {
  return {getter, waiting, 0, 0, 0, std::chrono::steady_clock::now()};
}

StreamRead read_stream(PacketStream& stream, PacketView buffer) {
  if (stream.drop_left > 0) {
    const StreamState dropped = drop_refused_body(stream, buffer);
    if (dropped != STREAM_PACKET) {
      return outcome(dropped);
    }
  }
  if (stream.have == 0) {
    // Every packet has a header byte and at least one length byte, so two
    // can be asked for at once without taking a byte of the next packet.
    const std::int32_t received = take(stream, buffer.data(), 2);
    if (received == 0) {
      return outcome(STREAM_QUIET);
    }
    stream.have = received;
  }
  while (stream.size == 0) {
    if (length_field_complete(stream, buffer)) {
      const StreamRead started = finish_length_field(stream, buffer);
      if (started.state == STREAM_REFUSED) {
        return started;
      }
      break;
    }
    if (take(stream, buffer.data() + stream.have, 1) == 0) {
      return outcome(STREAM_QUIET);
    }
    ++stream.have;
  }
  return read_body(stream, buffer);
}

StreamRead read_answer(PacketStream& stream, PacketView buffer) {
  const auto give_up_at = std::chrono::steady_clock::now() + ANSWER_READ_LIMIT;
  for (;;) {
    const StreamRead read = read_stream(stream, buffer);
    if (read.state == STREAM_PACKET || read.state == STREAM_QUIET ||
        std::chrono::steady_clock::now() >= give_up_at) {
      return read;
    }
  }
}

StreamRead read_pass(PacketBuffer& buffer, PacketStream& stream, PingState& ping) {
  StreamRead read = read_stream(stream, buffer);
  while (read.state == STREAM_PACKET && read.type == PINGRESP) {
    if (ping.unanswered > 0) {
      --ping.unanswered;
    }
    if (!stream.waiting()) {
      break;
    }
    read = read_stream(stream, buffer);
  }
  return read;
}
