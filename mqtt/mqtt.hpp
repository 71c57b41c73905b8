// The MQTT 3.1.1 packet codec: encoders and decoders over one fixed packet
// buffer, and the packet reader that pulls a packet through a ByteSource.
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

// The negative results. A decoder's 0 means "not this packet, or not whole
// inside the buffer", and leaves its outputs untouched.
inline constexpr std::int32_t RC_FAILURE = -1;
// An encoder's packet would not fit PACKET_BUFFER_SIZE; nothing written.
inline constexpr std::int32_t RC_BUFFER_TOO_SHORT = -2;
// encode_connect: a protocol level the encoder cannot write (only 3 and 4).
inline constexpr std::int32_t RC_BAD_PROTOCOL_LEVEL = -3;

// Places 0 to count bytes at the start of buffer and says how many; 0 when
// nothing arrived within its wait or there is no connection. `context` is
// the caller's own (a deadline, a tally of what came), handed back as given.
using ByteGetter = std::int32_t (*)(void* context, std::uint8_t* buffer, std::int32_t count);

// A getter and the context it is called with.
struct ByteSource {
  ByteGetter get;
  void* context;
};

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

// The whole packet's length for a remaining length: header byte, length
// field and body. The field is sized for remaining_length + 1, so at 127
// (and the like) it counts one byte more than encode_remaining_length
// writes; the encoders' size checks use it.
std::int32_t packet_length(std::int32_t remaining_length);
// Writes `value` (0 to 268435455) at `out` in its shortest form and returns
// how many bytes that took, 1 to 4.
std::int32_t encode_remaining_length(std::uint8_t* out, std::int32_t value);
// The one decoder of the length field: reads at most four bytes of
// `field` into `value` and returns the field's count of bytes, 1 to 4; 5
// when the fourth still says that more follow; 0 when `field` ends first.
// `value` is summed over the bytes read in every case.
std::int32_t decode_remaining_length(std::span<const std::uint8_t> field, std::int32_t& value);
// A string's length field, and a packet identifier: two bytes, high byte
// first.
inline constexpr std::int32_t STRING_LENGTH_BYTES = 2;
// The 16-bit number at `at`, high byte first.
inline std::uint16_t big_endian_u16(const std::uint8_t* at) {
  return static_cast<std::uint16_t>(at[0] * 256 + at[1]);
}
// The string's length in bytes, in whichever form it is.
std::int32_t string_length(const PacketString& string);
// Writes the string as a 16-bit length and its bytes, and moves `cursor`
// past them: the counted form when its length is above 0, else the text,
// else an empty string.
void write_string(std::uint8_t*& cursor, const PacketString& string);

// What the bytes a reader has of a packet so far, from its header byte on,
// make of it.
enum FrameState : std::int32_t {
  FRAME_NEED_MORE = 0, // more bytes: one more length byte while `size` is 0
  FRAME_WHOLE = 1,     // the whole packet is there, in its first `size` bytes
  FRAME_REFUSED = 2,   // it would not fit PACKET_BUFFER_SIZE with its field shortest
  FRAME_MALFORMED = 3, // a fourth length byte says that more follow
};

struct FrameCheck {
  FrameState state;
  std::int32_t type;      // the packet type, once the header byte is there
  std::int32_t header;    // header byte and length field as they came; 0 while open
  std::int32_t remaining; // the remaining length, once the field is complete
  std::int32_t size;      // header and body; 0 while the field is open
};

// The one framer of the codec: MQTT's length field (four bytes at most)
// and the buffer's limit over the bytes `have`, read nowhere past the
// field and the body. A packet is refused as read_packet refuses it, on
// its field's shortest form, whatever form came.
FrameCheck check_frame(std::span<const std::uint8_t> have);

// Reads one packet into buffer: its header byte, its length field (stored
// again in the shortest form, whatever form came) and its body. Returns the
// packet type (0 to 15) once the whole packet is in the buffer. RC_FAILURE
// when no header byte came, the body came short, or the body would not fit
// the buffer; that last body is left unread on the connection, for the
// caller to deal with, and the header in the buffer announces its length.
std::int32_t read_packet(PacketView buffer, ByteSource source);

// Every encoder below writes its packet from buffer[0] and returns its
// length in bytes, or RC_BUFFER_TOO_SHORT.

// Session packets.

// The options both programs connect with: MQTT 3.1.1, clean session, the
// client identifier in its text form, no will, no user name, no password.
ConnectOptions session_connect_options(const char* client_id, std::uint16_t keep_alive);
// The CONNECT's remaining length for these options.
std::int32_t connect_length(const ConnectOptions& options);
// Also RC_BAD_PROTOCOL_LEVEL, with nothing written.
std::int32_t encode_connect(PacketView buffer, const ConnectOptions& options);
// 1 with the return code when the buffer holds a CONNACK whose body (of at
// least two bytes) lies inside it; else 0.
std::int32_t decode_connack(ConstPacketView buffer, std::uint8_t& return_code);
// What a CONNACK's return code means, in MQTT 3.1.1's words, for a line
// to a person: "not authorised" for 5 and the like; "" for 0 and for codes
// the standard does not name.
const char* connack_return_code_meaning(std::int32_t return_code);
// Always 2 bytes.
std::int32_t encode_pingreq(PacketView buffer);

// Subscription packets.

// One filter, packet identifier 1; the low byte of requested_qos is sent.
std::int32_t encode_subscribe(PacketView buffer, const PacketString& topic_filter,
                              std::int32_t requested_qos);
// For a SUBACK inside the buffer, with at least its packet identifier: 1
// with the identifier and every granted entry, each a signed byte (a
// refusal, 0x80, is -128), and their count; RC_FAILURE when there are more
// entries than granted_qos holds, with the identifier and granted_qos
// filled (the count is its size). Else 0.
std::int32_t decode_suback(ConstPacketView buffer, std::uint16_t& packet_id,
                           std::int32_t& granted_count, std::span<std::int32_t> granted_qos);

// PUBLISH packets.

// QoS 0, no DUP, no RETAIN, the six payload bytes.
std::int32_t encode_publish(PacketView buffer, const PacketString& topic,
                            std::span<const std::uint8_t, PUBLISH_PAYLOAD_SIZE> payload);

struct PublishView {
  std::int32_t qos;
  const std::uint8_t* topic;
  std::int32_t topic_length;
  const std::uint8_t* payload;
  std::int32_t payload_length;
};
// 1 for a PUBLISH inside the buffer whose body holds its topic (and its
// packet identifier at QoS 1 and 2, passed over): the payload is the rest
// of the body. Else 0. The pointers point into `buffer` and stay valid
// until the buffer is written again (the next read or encode).
std::int32_t decode_publish(ConstPacketView buffer, PublishView& out);

// UTF-8 strings.

// The length of the well-formed UTF-8 sequence at the start of `bytes`
// (not empty), 0 when it is not one: no overlong forms, no surrogates,
// nothing above U+10FFFF.
std::size_t utf8_sequence_length(std::span<const std::uint8_t> bytes);
// Whether `text` is well-formed UTF-8 without U+0000, as MQTT's strings
// must be.
bool is_mqtt_utf8_string(std::span<const std::uint8_t> text);
