// How long each program waits for a broker that is slow to answer or does
// not answer at all. sensorpoke's CONNACK test gives each read of the
// answer a second, however many pieces the answer comes in. A connect that
// nothing answers (a full accept queue here; SYNs dropped by a firewall
// alike) ends after the link's own bound of 10 s, with each program's
// "not reachable" line, instead of the system's two minutes of SYN
// retries.
#include <cstdio>
#include <thread>
#include <vector>

#include "faults_fixture.hpp"
#include "full_accept_queue.hpp"
#include "named_rows.hpp"

namespace {

using named_rows::PrintTo;

struct SlowAnswerCase {
  const char* name;
  std::vector<Bytes> pieces; // the answer, piece by piece
  std::chrono::milliseconds gap;
  int status;
  std::string out;
  std::string err;
};

class PokeSlowAnswer : public ScriptedBrokerTest,
                       public testing::WithParamInterface<SlowAnswerCase> {};

TEST_P(PokeSlowAnswer, EachReadWaitsASecond) {
  const SlowAnswerCase& c = GetParam();
  broker_.answer_pings(true);
  std::thread answer([this, &c] {
    if (!broker_.wait_packet_type(CONNECT_TYPE, 1, SOON)) {
      return;
    }
    for (std::size_t i = 0; i < c.pieces.size(); ++i) {
      if (i > 0) {
        std::this_thread::sleep_for(c.gap);
      }
      broker_.send(c.pieces[i]);
    }
  });
  const ProgramResult result = run_program(POKE_PATH, at_broker(examples::WORKED_COMMAND), 20s);
  answer.join();
  expect_exit_status(result, c.status);
  EXPECT_EQ(result.out, c.out);
  EXPECT_EQ(result.err, c.err);
  ASSERT_TRUE(broker_.wait_client_end(SOON));
  // A run that has not failed by then proves its PUBLISH by a PINGREQ.
  const Bytes proof = c.status == 0 ? examples::PINGREQ : Bytes{};
  EXPECT_EQ(broker_.record().bytes,
            join({examples::PUBLISHER_CONNECT, examples::WORKED_PUBLISH, proof}));
}

INSTANTIATE_TEST_SUITE_P(
    Answers, PokeSlowAnswer,
    testing::Values(
        // 1.2 s for the whole answer, never more than 0.6 s between pieces.
        SlowAnswerCase{"three_pieces_0_6_s_apart",
                       {{0x20}, {0x02}, {0x00, 0x00}},
                       600ms,
                       0,
                       examples::WORKED_ECHO,
                       ""},
        SlowAnswerCase{"rest_after_1_5_s",
                       {{0x20, 0x02}, {0x00, 0x00}},
                       1500ms,
                       1,
                       "Error\n" + examples::WORKED_ECHO,
                       "sensorpoke: the broker's answer did not reach its announced length in "
                       "time\n"}),
    named_rows::row_name);

struct UnansweredCase {
  const char* name;
  const std::string* path;
  std::vector<std::string> args;
  std::string out;
  std::string err;
};

class UnansweredConnect : public testing::TestWithParam<UnansweredCase> {};

TEST_P(UnansweredConnect, EndsWithinTheBoundAsNotReachable) {
  const UnansweredCase& c = GetParam();
  const FullAcceptQueue queue(GROUP_PORT);
  ASSERT_TRUE(queue.full()) << "the accept queue on port " << GROUP_PORT << " did not fill";
  const auto start = Clock::now();
  // Generous: the bound is 10 s, the system's own SYN retries two minutes.
  const ProgramResult result = run_program(*c.path, at_broker(c.args), 40s);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  std::printf("%s gave up on the unanswered connect after %lld ms\n", c.name,
              static_cast<long long>(took.count()));
  expect_exit_status(result, 1);
  EXPECT_EQ(result.out, c.out);
  EXPECT_EQ(result.err, c.err);
}

INSTANTIATE_TEST_SUITE_P(
    Programs, UnansweredConnect,
    testing::Values(UnansweredCase{"sensorpoke", &POKE_PATH, examples::WORKED_COMMAND,
                                   "Error\n" + examples::WORKED_ECHO,
                                   "sensorpoke: broker at " + BROKER_TEXT + " not reachable\n"},
                    UnansweredCase{"sensorwatch",
                                   &WATCH_PATH,
                                   {},
                                   "",
                                   "sensorwatch: could not connect to the broker at " +
                                       BROKER_TEXT + "; exiting\n"}),
    named_rows::row_name);

} // namespace
