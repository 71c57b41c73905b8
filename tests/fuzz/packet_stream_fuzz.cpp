// The monitor's stream reader on any bytes a broker could send, cut by any
// pattern of reads and waits: what comes out must be exactly what MQTT's
// framing makes of the stream, whole packets in order (their length field in
// the shortest form) and a refusal for each packet too long for the buffer,
// whose body never comes out as packets (a refused PUBLISH's first bytes
// kept as they came), and a stop at a length field that runs past four
// bytes; and the reader never has the getter write outside the packet
// buffer.
//
// Input: byte 0 is n; bytes 1 to n steer the getter's calls in turn (0: a
// wait in which nothing came, k: at most k bytes); the rest is the stream.
// When the steering bytes run out, every call gets all it asks for.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "fuzz_check.hpp"
#include "monitor.hpp"
#include "mqtt.hpp"
#include "mqtt_frame.hpp"
#include "steered_stream.hpp"

namespace {

// The stream being played, for the reader's question whether bytes are
// waiting, which is a plain function without a context.
const SteeredStream* played = nullptr;

bool steered_waiting() {
  return played->next_byte < played->data.size();
}

// What the framing of MQTT makes of a stream: each whole packet, or a
// refusal (type and announced length) for one too long for the buffer.
struct Framed {
  bool refused;
  std::int32_t type;
  std::int32_t announced;
  std::vector<std::uint8_t> bytes; // a whole packet, its length field shortest
  std::size_t body_start;          // where its body starts in the stream
};

struct Framing {
  std::vector<Framed> packets;
  bool malformed = false; // it stops at a length field of more than four bytes
};

Framing frame(std::span<const std::uint8_t> data) {
  Framing framing;
  std::vector<Framed>& out = framing.packets;
  std::size_t at = 0;
  while (at < data.size()) {
    const mqtt_frame::LengthField length = mqtt_frame::length_field_at(data, at + 1);
    if (length.state == mqtt_frame::Field::OPEN) {
      return framing; // the length field never completes
    }
    if (length.state == mqtt_frame::Field::MALFORMED) {
      framing.malformed = true;
      return framing;
    }
    const auto value = static_cast<std::int64_t>(length.value);
    const std::size_t field = length.bytes;
    std::size_t shortest = 1;
    for (std::int64_t v = value; v >= 128; v /= 128) {
      ++shortest;
    }
    const auto type = static_cast<std::int32_t>(data[at] >> 4);
    const auto announced = static_cast<std::int32_t>(value);
    const std::size_t body_start = at + 1 + field;
    if (static_cast<std::int64_t>(1 + shortest) + value > PACKET_BUFFER_SIZE) {
      out.push_back({true, type, announced, {}, body_start});
    } else {
      if (body_start + static_cast<std::size_t>(value) > data.size()) {
        return framing; // the body never completes
      }
      Framed packet{false, type, announced, {data[at]}, body_start};
      for (std::int64_t v = value;;) {
        const auto byte = static_cast<std::uint8_t>(v % 128);
        v /= 128;
        packet.bytes.push_back(v > 0 ? static_cast<std::uint8_t>(byte | 0x80) : byte);
        if (v == 0) {
          break;
        }
      }
      packet.bytes.insert(packet.bytes.end(),
                          data.begin() + static_cast<std::ptrdiff_t>(body_start),
                          data.begin() + static_cast<std::ptrdiff_t>(body_start) + value);
      out.push_back(packet);
    }
    at = body_start + static_cast<std::size_t>(value);
  }
  return framing;
}

// The first bytes a refused PUBLISH keeps: its topic's length and topic,
// as far as the buffer and the body hold them.
bool head_kept(const Framed& refused, std::span<const std::uint8_t> data,
               const PacketBuffer& buffer) {
  const std::size_t room = std::min(static_cast<std::size_t>(PACKET_BUFFER_SIZE),
                                    static_cast<std::size_t>(refused.announced));
  const std::size_t topic = std::size_t{buffer[0]} * 256 + buffer[1];
  const std::size_t kept = std::min(room, 2 + topic);
  return refused.body_start + kept <= data.size() &&
         std::equal(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(kept),
                    data.begin() + static_cast<std::ptrdiff_t>(refused.body_start));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const std::size_t steering = std::min<std::size_t>(data[0], size - 1);
  PacketBuffer buffer{};
  SteeredStream stream{std::span(data + 1, steering),
                       std::span(data + 1 + steering, size - 1 - steering),
                       0,
                       0,
                       buffer.data(),
                       buffer.data() + buffer.size(),
                       false};
  const Framing framing = frame(stream.data);
  const std::vector<Framed>& expected = framing.packets;
  bool stopped = false;
  played = &stream;
  PacketStream reader =
      make_packet_stream(ByteSource{steered_get, &stream}, steered_waiting, [] { return true; });
  std::size_t next = 0;
  // Every call either takes a steering byte or a stream byte, or finds
  // nothing left: this bounds the calls.
  const std::size_t bound = stream.steering.size() + stream.data.size() + 8;
  for (std::size_t call = 0; call < bound; ++call) {
    const StreamRead read = read_stream(reader, buffer);
    if (read.state == STREAM_PACKET || read.state == STREAM_REFUSED) {
      fuzz_check(next < expected.size(), "a packet came out that the stream does not frame");
      const Framed& want = expected[next++];
      fuzz_check(want.refused == (read.state == STREAM_REFUSED), "refused where it fits, or not");
      fuzz_check(read.type == want.type, "the packet type is not the header's");
      fuzz_check(read.announced == want.announced, "the announced length is not the field's");
      if (!want.refused) {
        fuzz_check(std::equal(want.bytes.begin(), want.bytes.end(), buffer.begin()),
                   "the packet in the buffer is not the bytes that came");
      }
    }
    if (read.state == STREAM_REFUSED_HEAD) {
      fuzz_check(next > 0 && expected[next - 1].refused && expected[next - 1].type == PUBLISH,
                 "first bytes kept of what is no refused PUBLISH");
      fuzz_check(read.announced == expected[next - 1].announced, "the kept head's length");
      fuzz_check(head_kept(expected[next - 1], stream.data, buffer),
                 "the kept head is not the body's first bytes");
    }
    if (read.state == STREAM_MALFORMED) {
      fuzz_check(framing.malformed && next == expected.size(), "malformed where it frames");
      stopped = true;
      break;
    }
    if (read.state == STREAM_QUIET && stream_exhausted(stream)) {
      break;
    }
  }
  fuzz_check(next == expected.size(), "a packet the stream frames never came out");
  fuzz_check(stopped == framing.malformed, "a malformed length went unseen");
  return 0;
}
