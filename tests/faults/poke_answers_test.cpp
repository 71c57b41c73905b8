// sensorpoke against answers no broker should give. Whatever the answer,
// the run goes on to echo and publish, tells the one failure on standard
// error and exits with 1; "Error" shows exactly when the answer is not a
// CONNACK.
#include "faults_fixture.hpp"
#include "named_rows.hpp"

namespace {

using named_rows::PrintTo;

struct AnswerCase {
  const char* name;
  Bytes answer;
  bool says_error; // "Error" before the echo
  const char* err; // all of standard error
};

// Random bytes after a first byte of another packet type than CONNACK.
Bytes junk_answer(std::uint8_t first, std::uint32_t seed) {
  return join({{first}, random_bytes(seed, 300)});
}

class PokeAnswer : public ScriptedBrokerTest, public testing::WithParamInterface<AnswerCase> {};

TEST_P(PokeAnswer, EchoesPublishesAndExitsOne) {
  const AnswerCase& c = GetParam();
  broker_.reply_once(CONNECT_TYPE, c.answer);
  const auto start = Clock::now();
  const ProgramResult result = run_program(POKE_PATH, at_broker(examples::WORKED_COMMAND), 20s);
  EXPECT_LT(Clock::now() - start, 5s);
  expect_exit_status(result, 1);
  EXPECT_EQ(result.out, (c.says_error ? "Error\n" : "") + examples::WORKED_ECHO);
  EXPECT_EQ(result.err, c.err);
  // The PUBLISH still follows the CONNECT on the connection.
  ASSERT_TRUE(broker_.wait_packet_type(PUBLISH_TYPE, 1, SOON));
  EXPECT_EQ(broker_.record().of_type(PUBLISH_TYPE).front().bytes.size(), 18U);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, PokeAnswer,
    testing::Values(
        // The seeds' first bytes are the length field: 2E (46 bytes, read
        // whole), 27 (39 bytes) and C7 9B 3C (986567 bytes).
        AnswerCase{"junk_of_type_0", junk_answer(0x00, 11), true,
                   "sensorpoke: the broker's answer is not a CONNACK (packet type 0)\n"},
        AnswerCase{"junk_of_type_3", junk_answer(0x3F, 12), true,
                   "sensorpoke: the broker's answer is not a CONNACK (packet type 3)\n"},
        AnswerCase{"junk_of_type_15", junk_answer(0xF0, 13), true,
                   "sensorpoke: the broker's answer is too long (remaining length 986567, more "
                   "than a 200-byte packet holds)\n"},
        AnswerCase{"largest_remaining_length",
                   {0x20, 0xFF, 0xFF, 0xFF, 0x7F, 0x00, 0x00},
                   true,
                   "sensorpoke: the broker's answer is too long (remaining length 268435455, "
                   "more than a 200-byte packet holds)\n"},
        // The fourth length byte still says more follow: a malformed
        // answer, whatever the reader made of its field, and no CONNACK.
        AnswerCase{"five_length_bytes",
                   {0x20, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00},
                   true,
                   "sensorpoke: the broker's answer is malformed (its remaining length runs past "
                   "four bytes)\n"},
        AnswerCase{"five_length_bytes_making_a_connack",
                   {0x20, 0x82, 0x80, 0x80, 0x80, 0x00, 0x00},
                   true,
                   "sensorpoke: the broker's answer is malformed (its remaining length runs past "
                   "four bytes)\n"},
        AnswerCase{"connack_header_only",
                   {0x20},
                   false,
                   "sensorpoke: the broker's CONNACK carries no return code\n"}),
    named_rows::row_name);

// Half a CONNACK, then a reset: what had arrived is read as an answer cut
// short; the PUBLISH then cannot be delivered, and the first failure is the
// one told.
using PokeReset = ScriptedBrokerTest;

TEST_F(PokeReset, AConnackCutByAResetIsAnAnswerCutShort) {
  std::thread answer([this] {
    if (broker_.wait_packet_type(CONNECT_TYPE, 1, SOON)) {
      broker_.send({0x20, 0x02, 0x00});
      std::this_thread::sleep_for(300ms);
      broker_.reset_connection();
    }
  });
  const ProgramResult result = run_program(POKE_PATH, at_broker(examples::WORKED_COMMAND), 20s);
  answer.join();
  expect_exit_status(result, 1);
  EXPECT_EQ(result.out, "Error\n" + examples::WORKED_ECHO);
  EXPECT_EQ(result.err, "sensorpoke: the broker's answer ended before its announced length\n");
}

} // namespace
