// Start-up and subscriptions. Each step runs whatever the one before it
// achieved: a refusal is one line on standard output and the next step
// follows; whether the link is down is judged by the receive loop.
#include <array>
#include <cstdio>

#include "link.hpp"
#include "monitor.hpp"

namespace {

constexpr std::int32_t REQUESTED_QOS = 0;

std::int32_t connack_outcome(std::int32_t packet_type, const PacketBuffer& buffer) {
  if (packet_type != CONNACK) {
    return SESSION_NO_CONNACK;
  }
  std::uint8_t return_code = 0;
  if (decode_connack(buffer, return_code) != 1) {
    return SESSION_NO_RETURN_CODE;
  }
  return return_code;
}

// A status line, formatted into it by snprintf, on standard output.
using StatusLine = std::array<char, 64>;
void write_status(const StatusLine& line, int length) {
  if (length > 0) {
    write_output(line.data(), static_cast<std::size_t>(length));
  }
}

// A start-up line as JSON, for a run that writes its reports so: one
// format on standard output for whoever reads it.
void write_json_event(const char* event, const char* field, std::int32_t value) {
  std::array<char, REPORT_LINE_SIZE> line{};
  const std::int32_t length = format_json_event(event, field, value, wall_clock_ms(), line);
  write_output(line.data(), static_cast<std::size_t>(length));
}

// The packet type of the next whole packet, or RC_FAILURE when none came
// in time or the stream cannot go on. A refused packet is not an answer:
// its body is dropped (a PUBLISH told on standard error) and the reading
// goes on. A report is shown as the loop would show it, and the reading
// goes on too when `past_reports` is set.
std::int32_t read_answer_type(PacketBuffer& buffer, PacketStream& stream, bool past_reports) {
  for (;;) {
    const StreamRead read = read_answer(stream, buffer);
    if (read.state == STREAM_REFUSED_HEAD) {
      show_refused(buffer, read.announced);
      continue;
    }
    if (read.state == STREAM_REFUSED) {
      continue;
    }
    if (read.state != STREAM_PACKET) {
      return RC_FAILURE;
    }
    if (read.type != PUBLISH || !past_reports) {
      return read.type;
    }
    show_publish(buffer);
  }
}

void subscribe_row(PacketBuffer& buffer, PacketStream& stream, const char* filter) {
  // Built apart from the packet buffer, which may hold the start of a packet
  // still arriving.
  PacketBuffer outgoing{};
  link_send(outgoing.data(),
            encode_subscribe(outgoing, PacketString{filter, 0, nullptr}, REQUESTED_QOS));
  if (read_answer_type(buffer, stream, true) != SUBACK) {
    return; // whatever else came is dropped
  }
  std::uint16_t packet_id = 0;
  std::int32_t granted_count = 0;
  std::array<std::int32_t, 1> granted{0};
  const std::int32_t decoded = decode_suback(buffer, packet_id, granted_count, granted);
  // RC_FAILURE means more entries than room: the first one is kept.
  const bool has_entry = (decoded == 1 && granted_count >= 1) || decoded == RC_FAILURE;
  if (has_entry && granted[0] != 0 && report_style() == ReportStyle::JSON) {
    write_json_event("subscription_refused", "granted_qos", granted[0]);
  } else if (has_entry && granted[0] != 0) {
    StatusLine line{};
    write_status(line,
                 std::snprintf(line.data(), line.size(), "granted qos != 0, %d\n", granted[0]));
  }
}

// The CONNECT, built apart from the packet buffer and cleared once it has
// gone, as the password it may carry is.
void send_connect(ProgramOptions& options) {
  PacketBuffer connect{};
  link_send(connect.data(),
            encode_connect(connect, login_connect_options(options, KEEP_ALIVE_SECONDS)));
  clear_secret(connect);
  clear_secret(options.password.bytes);
  options.password.length = 0;
}

} // namespace

namespace {
// The identifier this run connected as, for the lines that name it.
const char* run_client_id = CLIENT_ID;
} // namespace

const char* monitor_client_id() {
  return run_client_id;
}

std::int32_t start_session(PacketBuffer& buffer, PacketStream& stream, ProgramOptions& options) {
  run_client_id = options.client_id;
  link_open();
  send_connect(options);
  // Nothing is subscribed yet, so a PUBLISH here is dropped like any other
  // packet that is not a CONNACK.
  const std::int32_t type = read_answer_type(buffer, stream, false);
  const std::int32_t outcome = connack_outcome(type, buffer);
  const bool refused = outcome != 0 && outcome != SESSION_NO_CONNACK;
  if (refused && report_style() == ReportStyle::JSON) {
    write_json_event("refused", "return_code", outcome);
  } else if (refused) {
    StatusLine line{};
    write_status(line, std::snprintf(line.data(), line.size(),
                                     "Unable to connect, return code %d\n", outcome));
  }
  return outcome;
}

void subscribe_all(PacketBuffer& buffer, PacketStream& stream) {
  for (std::int32_t row = 0; row < REPORT_TOPIC_COUNT; ++row) {
    subscribe_row(buffer, stream, report_topic(row));
  }
}
