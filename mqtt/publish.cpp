#include "mqtt.hpp"
#include "wire.hpp"

namespace {

constexpr std::uint8_t PUBLISH_HEADER = 0x30; // QoS 0, no DUP, no RETAIN
constexpr std::size_t PACKET_ID_LENGTH = 2;

} // namespace

std::int32_t encode_publish(PacketView buffer, const PacketString& topic,
                            std::span<const std::uint8_t, PUBLISH_PAYLOAD_SIZE> payload) {
  std::uint8_t* cursor = wire::open_packet(
      buffer, PUBLISH_HEADER, string_length(topic) + STRING_LENGTH_BYTES + PUBLISH_PAYLOAD_SIZE);
  if (cursor == nullptr) {
    return RC_BUFFER_TOO_SHORT;
  }
  write_string(cursor, topic);
  wire::put_bytes(cursor, payload.data(), PUBLISH_PAYLOAD_SIZE);
  return wire::written(buffer, cursor);
}

std::int32_t decode_publish(ConstPacketView buffer, PublishView& out) {
  wire::Body body{};
  if (wire::packet_type_of(buffer) != PUBLISH || !wire::body_in_buffer(buffer, body)) {
    return 0;
  }
  if (body.end - body.start < 2) {
    return 0;
  }
  const std::int32_t qos = (buffer[0] >> 1) & 0x03;
  const std::uint16_t topic_length = big_endian_u16(buffer.data() + body.start);
  const std::size_t topic_start = body.start + STRING_LENGTH_BYTES;
  std::size_t payload_start = topic_start + topic_length;
  if (payload_start > body.end) {
    return 0;
  }
  if (qos > 0) {
    payload_start += PACKET_ID_LENGTH; // passed over, never acknowledged
    if (payload_start > body.end) {
      return 0;
    }
  }
  out.qos = qos;
  out.topic = buffer.data() + topic_start;
  out.topic_length = topic_length;
  out.payload = buffer.data() + payload_start;
  out.payload_length = static_cast<std::int32_t>(body.end - payload_start);
  return 1;
}
