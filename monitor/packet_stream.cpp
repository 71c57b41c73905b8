// The monitor's one way in for every packet, in every phase.
//
// TCP may cut the broker's stream anywhere, so a packet is assembled in the
// packet buffer across as many reads as its bytes take; the stream keeps
// where it stands between calls, and no call waits longer than one read of
// the link. A packet too long for the buffer is refused and its body
// dropped, however long its bytes take to come, so that nothing inside it is
// ever read as a packet of its own; a refused PUBLISH first keeps the start
// of its body, so that its topic can be told.
#include <algorithm>

#include "packet_stream.hpp"

namespace {

StreamRead outcome(StreamState state, std::int32_t type = 0, std::int32_t announced = 0) {
  return {state, type, announced};
}

// One read of the link into `into`; notes when the broker was last heard.
std::int32_t take(PacketStream& stream, std::uint8_t* into, std::int32_t count) {
  const std::int32_t received = stream.source.get(stream.source.context, into, count);
  if (received > 0) {
    stream.last_heard = std::chrono::steady_clock::now();
  }
  return received;
}

// How many of a refused body's first bytes to keep: a PUBLISH's topic
// length and its topic, as far as the buffer holds them; nothing of any
// other packet.
std::int32_t head_wanted(const PacketStream& stream, ConstPacketView buffer) {
  if (stream.refused_type != PUBLISH) {
    return 0;
  }
  const std::int32_t room = std::min(stream.refused_length, PACKET_BUFFER_SIZE);
  if (stream.head < STRING_LENGTH_BYTES) {
    return std::min(STRING_LENGTH_BYTES, room);
  }
  return std::min(STRING_LENGTH_BYTES + big_endian_u16(buffer.data()), room);
}

// Gathers a refused PUBLISH's first bytes at the buffer's start:
// STREAM_REFUSED_HEAD once they are all there.
StreamState gather_head(PacketStream& stream, PacketView buffer) {
  StreamState found = STREAM_QUIET;
  for (;;) {
    const std::int32_t wanted = head_wanted(stream, buffer);
    if (stream.head >= wanted) {
      stream.head = -1;
      return STREAM_REFUSED_HEAD;
    }
    const std::int32_t received = take(stream, buffer.data() + stream.head, wanted - stream.head);
    if (received == 0) {
      return found;
    }
    stream.head += received;
    stream.drop_left -= received;
    found = STREAM_PENDING;
  }
}

// Drops what has come of a refused body, in the buffer's steps: the first
// step waits as any read does, the others take only bytes already waiting,
// so that a body is gone as soon as its last byte is. Says what the reads
// found; the drop has finished when drop_left is 0.
StreamState drop_refused_body(PacketStream& stream, PacketView buffer) {
  if (stream.head >= 0) {
    return gather_head(stream, buffer);
  }
  bool first = true;
  while (stream.drop_left > 0 && (first || stream.waiting())) {
    const std::int32_t received =
        take(stream, buffer.data(), std::min(stream.drop_left, PACKET_BUFFER_SIZE));
    if (received == 0) {
      return first ? STREAM_QUIET : STREAM_PENDING;
    }
    stream.drop_left -= received;
    first = false;
  }
  return STREAM_PENDING;
}

// The codec's view of the packet so far. A length field just completed is
// stored in its shortest form, as the codec's reader leaves it, before any
// of the body is read.
FrameCheck frame_so_far(PacketStream& stream, PacketView buffer) {
  FrameCheck frame = check_frame(
      std::span<const std::uint8_t>(buffer).first(static_cast<std::size_t>(stream.have)));
  if (frame.size > 0 && stream.have == frame.header) {
    stream.have = 1 + encode_remaining_length(buffer.data() + 1, frame.remaining);
    frame = check_frame(
        std::span<const std::uint8_t>(buffer).first(static_cast<std::size_t>(stream.have)));
  }
  return frame;
}

StreamRead refuse(PacketStream& stream, const FrameCheck& frame) {
  stream.have = 0;
  stream.drop_left = frame.remaining;
  stream.refused_type = frame.type;
  stream.refused_length = frame.remaining;
  // Only a PUBLISH has a topic to tell.
  stream.head = frame.type == PUBLISH ? 0 : -1;
  return outcome(STREAM_REFUSED, frame.type, frame.remaining);
}

} // namespace

// Two questions to the link of one shape, told apart by their names.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
PacketStream make_packet_stream(ByteSource source, bool (*waiting)(), bool (*up)()) {
  PacketStream stream{};
  stream.source = source;
  stream.waiting = waiting;
  stream.up = up;
  stream.last_heard = std::chrono::steady_clock::now();
  return stream;
}

StreamRead read_stream(PacketStream& stream, PacketView buffer) {
  if (stream.malformed) {
    return outcome(STREAM_MALFORMED);
  }
  if (stream.drop_left > 0) {
    const StreamState dropped = drop_refused_body(stream, buffer);
    if (dropped == STREAM_REFUSED_HEAD) {
      return outcome(dropped, stream.refused_type, stream.refused_length);
    }
    if (stream.drop_left > 0) {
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
  FrameCheck frame = frame_so_far(stream, buffer);
  while (frame.state == FRAME_NEED_MORE && frame.size == 0) {
    if (take(stream, buffer.data() + stream.have, 1) == 0) {
      return outcome(STREAM_QUIET);
    }
    ++stream.have;
    frame = frame_so_far(stream, buffer);
  }
  if (frame.state == FRAME_MALFORMED) {
    // Nothing after it can be framed.
    stream.malformed = true;
    return outcome(STREAM_MALFORMED, frame.type);
  }
  if (frame.state == FRAME_REFUSED) {
    return refuse(stream, frame);
  }
  if (frame.state == FRAME_NEED_MORE) {
    const std::int32_t received =
        take(stream, buffer.data() + stream.have, frame.size - stream.have);
    stream.have += received;
    if (stream.have < frame.size) {
      return outcome(received == 0 ? STREAM_QUIET : STREAM_PENDING);
    }
  }
  stream.have = 0;
  return outcome(STREAM_PACKET, frame.type, frame.remaining);
}

StreamRead read_answer(PacketStream& stream, PacketView buffer) {
  const auto give_up_at = std::chrono::steady_clock::now() + ANSWER_READ_LIMIT;
  for (;;) {
    const StreamRead read = read_stream(stream, buffer);
    // A quiet read ends the wait only between packets: once a packet's
    // header byte is in, its rest is waited for across any gaps, unless the
    // link has gone.
    const bool quiet_between_packets =
        read.state == STREAM_QUIET && (stream.have == 0 || !stream.up());
    if (read.state == STREAM_PACKET || read.state == STREAM_REFUSED_HEAD ||
        read.state == STREAM_MALFORMED || quiet_between_packets ||
        std::chrono::steady_clock::now() >= give_up_at) {
      return read;
    }
  }
}
