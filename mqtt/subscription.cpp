#include "mqtt.hpp"
#include "wire.hpp"

namespace {

constexpr std::uint8_t SUBSCRIBE_HEADER = 0x82;
// Every request carries this same identifier, so the one in a SUBACK cannot tell two outstanding
// requests apart.
constexpr std::int32_t SUBSCRIBE_PACKET_ID = 1;

} // namespace

std::int32_t encode_subscribe(PacketView buffer, const PacketString& topic_filter,
                              std::int32_t requested_qos) {
  // Packet identifier, filter length and the requested QoS byte.
  std::uint8_t* cursor =
      wire::open_packet(buffer, SUBSCRIBE_HEADER, string_length(topic_filter) + 5);
  if (cursor == nullptr) {
    return RC_BUFFER_TOO_SHORT;
  }
  wire::put_u16(cursor, SUBSCRIBE_PACKET_ID);
  write_string(cursor, topic_filter);
  *cursor++ = static_cast<std::uint8_t>(requested_qos & 0xFF);
  return wire::written(buffer, cursor);
}

// The two outputs are references to different types: swapped, a call does
// not compile.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
std::int32_t decode_suback(ConstPacketView buffer, std::uint16_t& packet_id,
                           std::int32_t& granted_count, std::span<std::int32_t> granted_qos) {
  wire::Body body{};
  if (wire::packet_type_of(buffer) != SUBACK || !wire::body_in_buffer(buffer, body)) {
    return 0;
  }
  if (body.end - body.start < 2) {
    return 0;
  }
  packet_id = big_endian_u16(buffer.data() + body.start);
  const std::size_t entries = body.end - body.start - 2;
  const bool too_many = entries > granted_qos.size();
  const std::size_t kept = too_many ? granted_qos.size() : entries;
  for (std::size_t i = 0; i < kept; ++i) {
    // A refusal, 0x80, reads as -128.
    const std::int32_t entry = buffer[body.start + 2 + i];
    granted_qos[i] = entry < 0x80 ? entry : entry - 0x100;
  }
  granted_count = static_cast<std::int32_t>(kept);
  return too_many ? RC_FAILURE : 1;
}
