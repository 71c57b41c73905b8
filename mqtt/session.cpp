#include "mqtt.hpp"
#include "wire.hpp"

namespace {

constexpr std::uint8_t CONNECT_HEADER = 0x10;
constexpr std::uint8_t PINGREQ_HEADER = 0xC0;
constexpr std::int32_t LEVEL_3_HEADER_LENGTH = 12; // 00 06 "MQIsdp" level flags keep-alive
constexpr std::int32_t LEVEL_4_HEADER_LENGTH = 10; // 00 04 "MQTT" level flags keep-alive

constexpr std::uint8_t FLAG_USERNAME = 0x80;
constexpr std::uint8_t FLAG_PASSWORD = 0x40;
constexpr std::uint8_t FLAG_WILL_RETAIN = 0x20;
constexpr std::uint8_t FLAG_WILL = 0x04;
constexpr std::uint8_t FLAG_CLEAN_SESSION = 0x02;

// Presence goes by pointer, not length: an empty text still sets its flag and is sent as 00 00,
// while two null pointers leave the field out.
bool is_present(const PacketString& string) {
  return string.text != nullptr || string.data != nullptr;
}

std::int32_t field_length(const PacketString& string) {
  return 2 + string_length(string);
}

std::uint8_t connect_flags(const ConnectOptions& options) {
  std::uint8_t flags = 0;
  if (is_present(options.username)) {
    flags |= FLAG_USERNAME;
  }
  if (is_present(options.password)) {
    flags |= FLAG_PASSWORD;
  }
  if (options.will_flag != 0) {
    flags |= FLAG_WILL;
    flags |= static_cast<std::uint8_t>((options.will.retained & 0x01) * FLAG_WILL_RETAIN);
    // QoS takes bits 3 and 4, so 2 becomes 0x10. Without a will, these bits and the retain bit
    // stay 0.
    flags |= static_cast<std::uint8_t>((options.will.qos & 0x03) << 3);
  }
  flags |= static_cast<std::uint8_t>((options.clean_session & 0x01) * FLAG_CLEAN_SESSION);
  return flags;
}

void write_protocol(std::uint8_t*& cursor, std::uint8_t level) {
  if (level == 4) {
    wire::put_u16(cursor, 4);
    wire::put_bytes(cursor, "MQTT", 4);
  } else {
    wire::put_u16(cursor, 6);
    wire::put_bytes(cursor, "MQIsdp", 6);
  }
  *cursor++ = level;
}

} // namespace

ConnectOptions session_connect_options(const char* client_id, std::uint16_t keep_alive) {
  // Zeroing everything leaves the user name and password with null pointers, which is_present
  // reads as absent.
  ConnectOptions options{};
  options.tag = {'M', 'Q', 'T', 'C'};
  options.struct_version = 0;
  options.protocol_level = 4;
  // Only the pointer is kept, so the text must outlive the encoding.
  options.client_id = PacketString{client_id, 0, nullptr};
  options.keep_alive = keep_alive;
  options.clean_session = 1;
  options.will_flag = 0;
  options.will.tag = {'M', 'Q', 'T', 'W'};
  options.will.struct_version = 0;
  return options;
}

// At level 4, a client identifier of 10 bytes and nothing optional give 10 + 2 + 10 = 22.
std::int32_t connect_length(const ConnectOptions& options) {
  std::int32_t length = 0;
  if (options.protocol_level == 3) {
    length = LEVEL_3_HEADER_LENGTH;
  } else if (options.protocol_level == 4) {
    length = LEVEL_4_HEADER_LENGTH;
  }
  length += field_length(options.client_id);
  if (options.will_flag != 0) {
    length += field_length(options.will.topic) + field_length(options.will.message);
  }
  if (is_present(options.username)) {
    length += field_length(options.username);
  }
  if (is_present(options.password)) {
    length += field_length(options.password);
  }
  return length;
}

std::int32_t encode_connect(PacketView buffer, const ConnectOptions& options) {
  // Any other level would be written as level 3 but counted as neither.
  if (options.protocol_level != 3 && options.protocol_level != 4) {
    return RC_BAD_PROTOCOL_LEVEL;
  }
  std::uint8_t* cursor = wire::open_packet(buffer, CONNECT_HEADER, connect_length(options));
  if (cursor == nullptr) {
    return RC_BUFFER_TOO_SHORT;
  }
  write_protocol(cursor, options.protocol_level);
  const std::uint8_t flags = connect_flags(options);
  *cursor++ = flags;
  wire::put_u16(cursor, options.keep_alive);
  write_string(cursor, options.client_id);
  if (options.will_flag != 0) {
    write_string(cursor, options.will.topic);
    write_string(cursor, options.will.message);
  }
  if ((flags & FLAG_USERNAME) != 0) {
    write_string(cursor, options.username);
  }
  if ((flags & FLAG_PASSWORD) != 0) {
    write_string(cursor, options.password);
  }
  return wire::written(buffer, cursor);
}

std::int32_t decode_connack(ConstPacketView buffer, std::uint8_t& return_code) {
  wire::Body body{};
  if (wire::packet_type_of(buffer) != CONNACK || !wire::body_in_buffer(buffer, body)) {
    return 0;
  }
  // The bytes 20 02 00 05 put the body at 2 to 4 and yield 5; in a shorter body the return code
  // would lie outside the packet.
  if (body.end - body.start < 2) {
    return 0;
  }
  // The first byte holds the acknowledge flags (session present); not used.
  return_code = buffer[body.start + 1];
  return 1;
}

std::int32_t encode_pingreq(PacketView buffer) {
  return wire::written(buffer, wire::open_packet(buffer, PINGREQ_HEADER, 0));
}

const char* connack_return_code_meaning(std::int32_t return_code) {
  switch (return_code) {
  case 1:
    return "unacceptable protocol version";
  case 2:
    return "identifier rejected";
  case 3:
    return "server unavailable";
  case 4:
    return "bad user name or password";
  case 5:
    return "not authorised";
  default:
    return "";
  }
}
