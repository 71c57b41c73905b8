// Topics that are well-formed UTF-8 and still no topic name a broker takes
// a command on: a control character (the carriage return that a file with
// Windows line endings leaves above all), a non-character, a leading '$'.
// The command still goes out byte for byte as given, and the run exits 1
// with one line naming the rule and the byte; against the scripted broker
// and against mosquitto, which drops such a command.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "named_rows.hpp"
#include "sensorpoke_support.hpp"

using namespace std::chrono_literals;

namespace {

using named_rows::PrintTo;

struct TopicRow {
  const char* name;
  std::string topic;
  std::string err; // the whole of standard error
};

const std::string DROPS = ", which a topic name must not: the broker will drop the command\n";

const std::vector<TopicRow> ROWS{
    {"carriage_return", "cmd/a\r",
     "sensorpoke: the topic holds a carriage return (byte 6), as a file with Windows line endings "
     "leaves" +
         DROPS},
    {"line_feed", "cmd\n/a",
     "sensorpoke: the topic holds the control character U+000A (byte 4)" + DROPS},
    {"delete",
     "\x7F"
     "cmd",
     "sensorpoke: the topic holds the control character U+007F (byte 1)" + DROPS},
    {"next_line", "cmd/\xC2\x85",
     "sensorpoke: the topic holds the control character U+0085 (byte 5)" + DROPS},
    {"noncharacter_fdd0", "c/\xEF\xB7\x90/d",
     "sensorpoke: the topic holds the non-character U+FDD0 (from byte 3)" + DROPS},
    {"noncharacter_fffe", "c/\xEF\xBF\xBE",
     "sensorpoke: the topic holds the non-character U+FFFE (from byte 3)" + DROPS},
    {"leading_dollar", "$SYS/cmd",
     "sensorpoke: the topic starts with '$' (byte 1), which only the broker's own topics do: the "
     "broker will drop the command\n"},
};

std::vector<std::string> command_on(const std::string& topic) {
  return {topic, "1", "2", "3", "4", "5", "6"};
}

std::string echo_on(const std::string& topic) {
  return topic + "1\n2\n3\n4\n5\n6\n";
}

class SensorpokeTopicRule : public ScriptedBrokerTest,
                            public testing::WithParamInterface<TopicRow> {};

TEST_P(SensorpokeTopicRule, GoesOutUnchangedAndExitsOneWithItsLine) {
  const TopicRow& row = GetParam();
  broker_.reply_once(CONNECT_TYPE, connack(0));
  const ProgramResult result = run_sensorpoke(command_on(row.topic));
  expect_exit_status(result, 1);
  EXPECT_EQ(result.out, echo_on(row.topic));
  EXPECT_EQ(result.err, row.err);
  ASSERT_TRUE(broker_.wait_client_end(5s));
  const BrokerRecord record = broker_.record();
  EXPECT_EQ(record.bytes, join({examples::PUBLISHER_CONNECT,
                                publish(row.topic, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06})}));
  EXPECT_EQ(record.client_ends, 1);
}

INSTANTIATE_TEST_SUITE_P(Topics, SensorpokeTopicRule, testing::ValuesIn(ROWS),
                         named_rows::row_name);

class SensorpokeTopicRuleMosquitto : public GroupMosquittoTest,
                                     public testing::WithParamInterface<TopicRow> {};

TEST_P(SensorpokeTopicRuleMosquitto, ExitsOneWithItsLine) {
  const TopicRow& row = GetParam();
  const ProgramResult result = run_sensorpoke(command_on(row.topic));
  expect_exit_status(result, 1);
  EXPECT_EQ(result.out, echo_on(row.topic));
  EXPECT_EQ(result.err, row.err);
}

INSTANTIATE_TEST_SUITE_P(Topics, SensorpokeTopicRuleMosquitto, testing::ValuesIn(ROWS),
                         named_rows::row_name);

} // namespace
