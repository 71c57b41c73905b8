// The MQTT 3.1.1 packet codec: encoders and decoders over one fixed packet
// buffer, and the packet reader that pulls a packet through a ByteGetter.
//
// The codec keeps no state, allocates nothing and prints nothing: every
// outcome is its integer result.
#pragma once

#include <array>
#include <cstdint>
#include <span>

inline constexpr std::int32_t PACKET_BUFFER_SIZE = 200;
inline constexpr std::int32_t PUBLISH_PAYLOAD_SIZE = 6;

using PacketBuffer = std::array<std::uint8_t, PACKET_BUFFER_SIZE>;
using PacketView = std::span<std::uint8_t, PACKET_BUFFER_SIZE>;
using ConstPacketView = std::span<const std::uint8_t, PACKET_BUFFER_SIZE>;

// Control packet types, the high four bits of a packet's first byte.
enum PacketType : std::int32_t {
  CONNECT = 1,
  CONNACK = 2,
  PUBLISH = 3,
  SUBSCRIBE = 8,
  SUBACK = 9,
  PINGREQ = 12,
  PINGRESP = 13,
};

inline constexpr std::int32_t RC_FAILURE = -1;
inline constexpr std::int32_t RC_BUFFER_TOO_SHORT = -2;
// encode_connect: a protocol level the encoder cannot write (only 3 and 4).
inline constexpr std::int32_t RC_BAD_PROTOCOL_LEVEL = -3;

// Places 0 to count bytes at the start of buffer and says how many; 0 when
// nothing arrived within its wait or there is no connection.
using ByteGetter = std::int32_t (*)(std::uint8_t* buffer, std::int32_t count);

// A text in one of two forms: NUL-terminated `text`, or counted
// (`length`, `data`). The unused form's fields are zero.
struct PacketString {
  const char* text;
  std::int32_t length;
  const std::uint8_t* data;
};

struct WillOptions {
  std::array<char, 4> tag; // "MQTW"
  std::int32_t struct_version;
  PacketString topic;
  PacketString message;
  std::uint8_t retained;
  std::int8_t qos;
};

struct ConnectOptions {
  std::array<char, 4> tag; // "MQTC"
  std::int32_t struct_version;
  std::uint8_t protocol_level; // 4: MQTT 3.1.1, 3: MQTT 3.1
  PacketString client_id;
  std::uint16_t keep_alive;
  std::uint8_t clean_session;
  std::uint8_t will_flag;
  WillOptions will;
  PacketString username; // present when text or data is set
  PacketString password; // present when text or data is set
};

// Framing shared by every packet.
std::int32_t packet_length(std::int32_t remaining_length);
std::int32_t encode_remaining_length(std::uint8_t* out, std::int32_t value);
std::int32_t decode_remaining_length(ByteGetter getter, std::int32_t& value);
std::int32_t decode_remaining_length_in_buffer(const std::uint8_t* first, std::int32_t& value);
std::int32_t string_length(const PacketString& string);
void write_string(std::uint8_t*& cursor, const PacketString& string);

// Reads one whole packet into buffer; the packet type or RC_FAILURE.
std::int32_t read_packet(PacketView buffer, ByteGetter getter);

// Session packets.

// The options both programs connect with: MQTT 3.1.1, clean session, the
// client identifier in its text form, no will, no user name, no password.
ConnectOptions session_connect_options(const char* client_id, std::uint16_t keep_alive);
std::int32_t connect_length(const ConnectOptions& options);
std::int32_t encode_connect(PacketView buffer, const ConnectOptions& options);
std::int32_t decode_connack(ConstPacketView buffer, std::uint8_t& return_code);
std::int32_t encode_pingreq(PacketView buffer);

// Subscription packets.
std::int32_t encode_subscribe(PacketView buffer, const PacketString& topic_filter,
                              std::int32_t requested_qos);
std::int32_t decode_suback(ConstPacketView buffer, std::uint16_t& packet_id,
                           std::int32_t& granted_count, std::span<std::int32_t> granted_qos);

// PUBLISH packets. decode_publish's pointers point into buffer.
std::int32_t encode_publish(PacketView buffer, const PacketString& topic,
                            std::span<const std::uint8_t, PUBLISH_PAYLOAD_SIZE> payload);

struct PublishView {
  std::int32_t qos;
  const std::uint8_t* topic;
  std::int32_t topic_length;
  const std::uint8_t* payload;
  std::int32_t payload_length;
};
std::int32_t decode_publish(ConstPacketView buffer, PublishView& out);
