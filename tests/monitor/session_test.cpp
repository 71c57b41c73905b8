// Start-up and the subscription exchanges of the real program, against the
// fake broker: the bytes on the wire and the status lines.
#include "named_rows.hpp"
#include "program_fixture.hpp"

namespace {

using named_rows::PrintTo;

// Client "123456", keep-alive 20 s; then one SUBSCRIBE per result topic,
// LIGHT, TEMPERATURE, IO, each packet identifier 1 and QoS 0: the bytes as
// written out by hand in examples.hpp.
const Bytes& CONNECT_BYTES = examples::MONITOR_CONNECT;
const auto& SUBSCRIBE_BYTES = examples::MONITOR_SUBSCRIBES;

void expect_session_packets(const BrokerRecord& record) {
  ASSERT_GE(record.packets.size(), 1 + SUBSCRIBE_BYTES.size());
  EXPECT_EQ(record.packets[0].bytes, CONNECT_BYTES);
  for (std::size_t row = 0; row < SUBSCRIBE_BYTES.size(); ++row) {
    EXPECT_EQ(record.packets[row + 1].bytes, SUBSCRIBE_BYTES[row]) << "subscription " << row;
  }
}

using SessionBytes = ScriptedBrokerTest;

// The whole conversation, with a QoS 1 report on the way: CONNECT, the
// SUBSCRIBEs in order, then only PINGREQs, never a PUBACK or a
// DISCONNECT.
TEST_F(SessionBytes, ConnectSubscriptionsThenOnlyPings) {
  script_good_broker();
  start_watch();
  wait_for_loop();
  ASSERT_TRUE(broker_.send(publish(examples::IO.topic, IO_REPORT, 1)));
  ASSERT_TRUE(watch_->wait_out_contains(IO_LINE, SOON)) << watch_->out();
  ASSERT_TRUE(broker_.wait_packet_type(PINGREQ_TYPE, 5, SOON));
  watch_->stop();
  const BrokerRecord record = broker_.record();
  expect_session_packets(record);
  for (std::size_t i = 1 + SUBSCRIBE_BYTES.size(); i < record.packets.size(); ++i) {
    EXPECT_EQ(record.packets[i].bytes, examples::PINGREQ) << "packet " << i;
  }
  EXPECT_EQ(record.count(PUBACK_TYPE), 0);
  EXPECT_EQ(record.count(DISCONNECT_TYPE), 0);
  EXPECT_FALSE(record.framing_broken);
  EXPECT_EQ(watch_->out(), IO_LINE);
  EXPECT_EQ(watch_->err(), "");
}

struct ConnackCase {
  const char* name;
  std::vector<Bytes> on_connect;   // the reply to CONNECT, none when empty
  std::vector<Bytes> on_subscribe; // replies to the SUBSCRIBEs, in order
  std::string out;                 // all of standard output
};

class ConnackOutcome : public ScriptedBrokerTest,
                       public testing::WithParamInterface<ConnackCase> {};

const std::vector<Bytes> GRANT_ALL(3, suback({0}));

TEST_P(ConnackOutcome, PrintsOnlyARefusalAndSubscribesAnyway) {
  const ConnackCase& c = GetParam();
  for (const auto& reply : c.on_connect) {
    broker_.reply_once(CONNECT_TYPE, reply);
  }
  for (const auto& reply : c.on_subscribe) {
    broker_.reply_once(SUBSCRIBE_TYPE, reply);
  }
  broker_.answer_pings(true);
  start_watch();
  wait_for_loop();
  if (!c.out.empty()) {
    // Seen while the program runs: the line was flushed at once.
    EXPECT_TRUE(watch_->wait_out_contains(c.out, SOON)) << watch_->out();
  }
  // A few passes of the loop: any late SUBACK has been read by now.
  ASSERT_TRUE(broker_.wait_packet_type(PINGREQ_TYPE, 3, SOON));
  EXPECT_FALSE(watch_->has_exited()) << watch_->err();
  watch_->stop();
  EXPECT_EQ(watch_->out(), c.out);
  expect_session_packets(broker_.record());
}

INSTANTIATE_TEST_SUITE_P(
    Connack, ConnackOutcome,
    testing::Values(
        ConnackCase{"accepted", {connack(0)}, GRANT_ALL, ""},
        ConnackCase{"refused_5", {connack(5)}, GRANT_ALL, "Unable to connect, return code 5\n"},
        ConnackCase{
            "code_80_unsigned", {connack(0x80)}, GRANT_ALL, "Unable to connect, return code 128\n"},
        ConnackCase{
            "code_ff_unsigned", {connack(0xFF)}, GRANT_ALL, "Unable to connect, return code 255\n"},
        ConnackCase{"session_present", {connack(0, 0x01)}, GRANT_ALL, ""},
        ConnackCase{
            "no_return_code", {{0x20, 0x00}}, GRANT_ALL, "Unable to connect, return code -1\n"},
        ConnackCase{
            "only_flags", {{0x20, 0x01, 0x00}}, GRANT_ALL, "Unable to connect, return code -1\n"},
        // A refusing SUBACK where the CONNACK belongs: dropped unexamined.
        ConnackCase{"first_packet_not_connack", {suback({0x80})}, GRANT_ALL, ""},
        // Nothing is subscribed yet: a report there is dropped, not shown.
        ConnackCase{
            "report_before_connack", {publish(examples::LIGHT.topic, LIGHT_REPORT)}, GRANT_ALL, ""},
        // No reply within the reader's wait; the refusal comes with the
        // first SUBACK, so the first exchange drops it and every SUBACK
        // is read one exchange late: the third by the loop.
        ConnackCase{"late_connack_dropped",
                    {},
                    {join({connack(5), suback({0x80})}), suback({0x01}), suback({0x02})},
                    "granted qos != 0, -128\ngranted qos != 0, 1\n"}),
    named_rows::row_name);

struct SubackCase {
  const char* name;
  std::vector<Bytes> on_subscribe;
  std::string out;
};

class SubackOutcome : public ScriptedBrokerTest, public testing::WithParamInterface<SubackCase> {};

TEST_P(SubackOutcome, ReportsAFirstEntryOtherThanZero) {
  const SubackCase& c = GetParam();
  broker_.reply_once(CONNECT_TYPE, connack(0));
  for (const auto& reply : c.on_subscribe) {
    broker_.reply_once(SUBSCRIBE_TYPE, reply);
  }
  broker_.answer_pings(true);
  start_watch();
  wait_for_loop();
  // The marker shows that any packet left over has been read and dropped.
  send_marker_and_wait();
  watch_->stop();
  EXPECT_EQ(watch_->out(), c.out + MARKER_LINE);
  expect_session_packets(broker_.record());
}

INSTANTIATE_TEST_SUITE_P(
    Suback, SubackOutcome,
    testing::Values(
        SubackCase{"all_granted", GRANT_ALL, ""},
        SubackCase{"refused_is_signed",
                   {suback({0x80}), suback({0}), suback({0})},
                   "granted qos != 0, -128\n"},
        SubackCase{"each_exchange_its_own_line",
                   {suback({0x01}), suback({0x80}), suback({0x02})},
                   "granted qos != 0, 1\ngranted qos != 0, -128\ngranted qos != 0, 2\n"},
        SubackCase{"no_entries_then_refusal",
                   {suback({0x80}), suback({}), suback({0})},
                   "granted qos != 0, -128\n"},
        // Only the first entry counts, whether or not it is the one refused.
        SubackCase{"two_entries_first_counts",
                   {suback({0x00, 0x80}), suback({0x01, 0x00}), suback({0})},
                   "granted qos != 0, 1\n"},
        // A retained report that comes where a SUBACK is awaited is shown
        // at once, and each exchange still gets its own SUBACK.
        SubackCase{"retained_report_before_a_suback_is_shown",
                   {join({suback({0x01}), publish(examples::LIGHT.topic, LIGHT_REPORT)}),
                    suback({0x02}), suback({0x80})},
                   "granted qos != 0, 1\n" + LIGHT_LINE +
                       "granted qos != 0, 2\ngranted qos != 0, -128\n"},
        // A packet too long for the buffer where a SUBACK is awaited is
        // dropped, and the exchange still waits for its own SUBACK.
        SubackCase{"refused_packet_before_the_suback",
                   {join({publish("other/topic", Bytes(240, 0x00)), suback({0x80})}),
                    suback({0x01}), suback({0x02})},
                   "granted qos != 0, -128\ngranted qos != 0, 1\ngranted qos != 0, 2\n"},
        SubackCase{
            "retained_reports_on_every_topic",
            {join({suback({0x00}), publish(examples::LIGHT.topic, LIGHT_REPORT)}),
             join({suback({0x00}), publish(examples::TEMPERATURE.topic, TEMPERATURE_REPORT)}),
             join({suback({0x80}), publish(examples::IO.topic, IO_REPORT)})},
            LIGHT_LINE + TEMPERATURE_LINE + "granted qos != 0, -128\n" + IO_LINE}),
    named_rows::row_name);

using SplitRetainedReport = ScriptedBrokerTest;

// A retained report cut in two around a silent second: its first part waits
// in the packet buffer while the next SUBSCRIBEs go out, and the report
// still prints whole once the rest comes. A SUBSCRIBE built in the packet
// buffer would overwrite that first part.
TEST_F(SplitRetainedReport, SurvivesTheNextSubscribes) {
  const Bytes report = publish(examples::LIGHT.topic, LIGHT_REPORT);
  const std::size_t first = 20;
  broker_.reply_once(CONNECT_TYPE, connack(0));
  broker_.reply_once(SUBSCRIBE_TYPE,
                     join({suback({0}), Bytes(report.begin(), report.begin() + first)}));
  broker_.answer_pings(true);
  start_watch();
  // The second exchange gives up on the cut packet (after its read's wait,
  // at the latest the answer limit of 10 s), then the third SUBSCRIBE goes
  // out.
  ASSERT_TRUE(broker_.wait_packet_type(SUBSCRIBE_TYPE, 3, 25s)) << watch_->err();
  ASSERT_TRUE(broker_.send(join({Bytes(report.begin() + first, report.end()), suback({0})})));
  ASSERT_TRUE(watch_->wait_out_contains(LIGHT_LINE, SOON)) << watch_->out();
  send_marker_and_wait();
  watch_->stop();
  EXPECT_EQ(watch_->out(), LIGHT_LINE + MARKER_LINE);
  expect_session_packets(broker_.record());
}

using PipeOutput = ScriptedBrokerTest;

// Every kind of line shows while the program still runs, with standard
// output a pipe: none waits in a buffer for a later flush or for the exit.
TEST_F(PipeOutput, EveryLineArrivesAtOnce) {
  broker_.reply_once(CONNECT_TYPE, connack(3));
  broker_.reply_once(SUBSCRIBE_TYPE, suback({0x80}));
  broker_.reply_every(SUBSCRIBE_TYPE, suback({0}));
  broker_.answer_pings(true);
  start_watch();
  ASSERT_TRUE(watch_->wait_out_contains("Unable to connect, return code 3\n", SOON));
  ASSERT_TRUE(watch_->wait_out_contains("granted qos != 0, -128\n", SOON));
  wait_for_loop();
  ASSERT_TRUE(broker_.send(publish(examples::TEMPERATURE.topic, TEMPERATURE_REPORT)));
  ASSERT_TRUE(watch_->wait_out_contains(TEMPERATURE_LINE, SOON));
  EXPECT_FALSE(watch_->has_exited());
  EXPECT_EQ(watch_->out(),
            "Unable to connect, return code 3\ngranted qos != 0, -128\n" + TEMPERATURE_LINE);
}

} // namespace
