// sensorwatch against a broker that sends what no broker should: random
// bytes, lengths too long for the buffer or for MQTT itself, packets cut
// short. Whatever it sends, the monitor prints no report line made from
// those bytes and never dies; a report sent afterwards prints when the junk
// ended on a packet boundary; and the monitor exits with 1 when the broker
// then closes the connection.
#include "faults_fixture.hpp"
#include "mqtt_frame.hpp"
#include "named_rows.hpp"

namespace {

using named_rows::PrintTo;

// Time for the monitor to work through what it was sent.
constexpr auto QUIET = 3s;

// Whether `stream` is whole packets by MQTT's framing (header byte, a length
// field that ends after at most four bytes, the body it announces): only
// then does the byte after it start a packet. A reader that waits for every
// packet's announced bytes, however TCP cuts them, must take the bytes of a
// later report to complete one that was cut.
bool frames_whole(const Bytes& stream) {
  std::size_t at = 0;
  while (at < stream.size()) {
    // A malformed field counts its four bytes, as they came.
    const mqtt_frame::LengthField field = mqtt_frame::length_field_at(stream, at + 1);
    if (field.state == mqtt_frame::Field::OPEN) {
      return false;
    }
    at += 1 + field.bytes + field.value;
  }
  return at == stream.size();
}

struct HostileCase {
  const char* name;
  Bytes stream;
  bool instead_of_connack; // sent as the answer to the CONNECT, not in the loop
  Bytes rest = {};         // sent after a quiet spell: what completes a cut report
  std::string notice = {}; // what standard error holds before the closing line
};

Bytes padded(Bytes payload, std::size_t size) {
  payload.resize(size, 0x00);
  return payload;
}

// A whole packet with its last `count` bytes missing.
Bytes cut(const Bytes& packet, std::size_t count) {
  return {packet.begin(), packet.end() - static_cast<std::ptrdiff_t>(count)};
}

// Its last `count` bytes.
Bytes tail(const Bytes& packet, std::size_t count) {
  return {packet.end() - static_cast<std::ptrdiff_t>(count), packet.end()};
}

const Bytes WHOLE_LIGHT = publish(examples::LIGHT.topic, LIGHT_REPORT);

class HostileStream : public ScriptedBrokerTest, public testing::WithParamInterface<HostileCase> {
protected:
  // In the loop, nothing but the stream may follow it: a PINGRESP right
  // behind a cut packet would be read as its missing bytes, as it would by
  // any reader of a byte stream, and the test could not tell what to expect.
  void send_alone(const Bytes& stream) {
    broker_.answer_pings(false);
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(broker_.send(stream));
  }
};

TEST_P(HostileStream, NoLineFromTheBytesAndTheMonitorRunsOn) {
  const HostileCase& c = GetParam();
  if (c.instead_of_connack) {
    broker_.reply_once(CONNECT_TYPE, c.stream);
    broker_.reply_every(SUBSCRIBE_TYPE, suback(0));
  } else {
    script_good_broker();
  }
  start_watch();
  wait_for_loop();
  if (!c.instead_of_connack) {
    send_alone(c.stream);
  }
  std::this_thread::sleep_for(QUIET);
  ASSERT_FALSE(watch_->has_exited()) << watch_->err();
  EXPECT_EQ(report_lines(watch_->out()), std::vector<std::string>{}) << watch_->out();
  if (!c.rest.empty()) {
    ASSERT_TRUE(broker_.send(c.rest));
  }
  ASSERT_TRUE(broker_.send(WHOLE_LIGHT));
  // After junk at the CONNACK the subscriptions' SUBACKs follow it, and
  // they frame whole.
  const bool aligned = frames_whole(join({c.stream, c.rest}));
  // Otherwise every byte of the report goes to complete the junk's last
  // packet (or to the refused body it announced), and no line shows: with
  // these seeds, each such packet is waiting for more than the report holds
  // or takes it from its middle.
  const std::vector<std::string> expected(aligned ? (c.rest.empty() ? 1 : 2) : 0, LIGHT_LINE);
  if (aligned) {
    ASSERT_TRUE(watch_->wait_out_lines(expected.size(), SOON)) << watch_->out();
  } else {
    std::this_thread::sleep_for(QUIET);
  }

  const auto closed = Clock::now();
  ASSERT_TRUE(broker_.close_connection());
  ASSERT_TRUE(watch_->wait_exit(SOON));
  EXPECT_LT(Clock::now() - closed, 5s);
  ProgramResult result = watch_->result();
  EXPECT_TRUE(result.err.starts_with(c.notice)) << result.err;
  result.err.erase(0, c.notice.size());
  expect_monitor_gave_up(result, "closed the connection");
  EXPECT_EQ(report_lines(result.out), expected) << result.out;
  // Start-up may read status lines out of the junk; nothing else shows.
  for (const std::string& line : lines_of(result.out)) {
    EXPECT_TRUE(line.starts_with("Rx Mac: ") ||
                line.starts_with("Unable to connect, return code ") ||
                line.starts_with("granted qos != 0, "))
        << line;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Streams, HostileStream,
    testing::Values(
        HostileCase{"random_64_bytes", random_bytes(1, 64), false},
        HostileCase{"random_512_bytes", random_bytes(2, 512), false},
        HostileCase{"random_bytes_for_a_connack", random_bytes(3, 256), true},
        HostileCase{"random_bytes_after_a_report_header",
                    join({{0x30, 0x21, 0x00, 0x16}, random_bytes(4, 300)}), false},
        // One byte over the buffer: refused, its body read and dropped.
        HostileCase{"report_of_201_bytes",
                    publish(examples::LIGHT.topic, padded(LIGHT_REPORT, 174)),
                    false,
                    {},
                    "sensorwatch: PUBLISH on topic \"546C0E83455C/LIGHT/RES\" with a remaining "
                    "length of 198 bytes is longer than the 200-byte buffer; not shown\n"},
        HostileCase{"largest_remaining_length",
                    join({{0x30, 0xFF, 0xFF, 0xFF, 0x7F}, random_bytes(5, 64)}), false},
        // Five length bytes are malformed and end the monitor: see
        // MalformedLength in monitor_faults_test.cpp.
        HostileCase{"largest_remaining_length_for_a_connack", {0x20, 0xFF, 0xFF, 0xFF, 0x7F}, true},
        // A cut report is one whose rest is still to come: the rest,
        // seconds later, completes it.
        HostileCase{"report_header_only", cut(WHOLE_LIGHT, 34), false, tail(WHOLE_LIGHT, 34)},
        HostileCase{"report_without_its_body", cut(WHOLE_LIGHT, 33), false, tail(WHOLE_LIGHT, 33)},
        // A1 00 is a longer form of the length 33.
        HostileCase{"report_length_cut_in_its_middle",
                    {0x30, 0xA1},
                    false,
                    join({{0x00}, tail(WHOLE_LIGHT, 33)})},
        HostileCase{"report_cut_in_its_topic", cut(WHOLE_LIGHT, 20), false, tail(WHOLE_LIGHT, 20)},
        HostileCase{"report_without_its_last_byte", cut(WHOLE_LIGHT, 1), false,
                    tail(WHOLE_LIGHT, 1)}),
    named_rows::row_name);

// Half a report, then a reset: no line from the half, and the monitor
// says the connection failed.
TEST_F(HostileStream, AResetInTheMiddleOfAReportEndsTheMonitor) {
  script_good_broker();
  start_watch();
  wait_for_loop();
  send_alone(cut(WHOLE_LIGHT, 12));
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(broker_.reset_connection());
  ASSERT_TRUE(watch_->wait_exit(SOON));
  const ProgramResult result = watch_->result();
  expect_monitor_gave_up(result, "connection to the broker failed");
  EXPECT_EQ(result.out, "");
}

// A packet too long for the buffer is refused; were its body left on the
// connection and read as new packets, a report packet inside it (here in the
// payload of a PUBLISH on another topic) would print a line of its own.
TEST_F(HostileStream, NoLineFromAReportInsideARefusedPacket) {
  script_good_broker();
  start_watch();
  wait_for_loop();
  send_alone(publish("other/topic", padded(publish(examples::IO.topic, IO_REPORT), 190)));
  std::this_thread::sleep_for(QUIET);
  ASSERT_TRUE(broker_.send(WHOLE_LIGHT));
  ASSERT_TRUE(watch_->wait_out_contains(LIGHT_LINE, SOON)) << watch_->out();
  watch_->stop();
  EXPECT_EQ(report_lines(watch_->result().out), std::vector<std::string>{LIGHT_LINE});
}

} // namespace
