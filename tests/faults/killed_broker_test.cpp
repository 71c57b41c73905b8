// Debian's mosquitto killed with SIGKILL in the middle of a run, then
// started again on the same port. The monitor cannot hear it any more: it
// says so and exits with 1 (a supervisor restarts it), and a new monitor
// works with the new broker. The publisher fails with 1 while the broker
// is gone and delivers again once it is back.
#include "faults_fixture.hpp"

namespace {

const std::string POKE_TOPIC = "546C0E83455C/LIGHT/REQ";
const std::vector<std::string> POKE_COMMAND = examples::worked_command_on(POKE_TOPIC);
const std::string POKE_ECHO = examples::worked_echo_on(POKE_TOPIC);

class KilledBroker : public GroupMosquittoTest {
protected:
  void publish_report(const std::string& topic, const Bytes& payload) {
    const ProgramResult sent = mosquitto_pub(GROUP_PORT, topic, payload);
    ASSERT_EQ(sent.exit_code, 0) << sent.err;
  }

  // sensorpoke's command, as a subscriber that was there before it sees it.
  void expect_poke_delivered() {
    auto sub = start_subscriber(POKE_TOPIC, 1, "killed-listener", {"-F", "%x"});
    ASSERT_FALSE(HasFailure());
    const ProgramResult poke = run_program(POKE_PATH, at_broker(POKE_COMMAND), 20s);
    expect_exit_status(poke, 0);
    EXPECT_EQ(poke.out, POKE_ECHO);
    EXPECT_EQ(poke.err, "");
    ASSERT_TRUE(sub->wait_exit(SOON)) << sub->err();
    EXPECT_EQ(sub->result().out, "0102a0ff1007\n");
  }
};

TEST_F(KilledBroker, TheMonitorExitsAndANewOneWorksWithTheRestartedBroker) {
  auto watch = start_subscribed_watch();
  ASSERT_FALSE(HasFailure());
  publish_report(examples::LIGHT.topic, LIGHT_REPORT);
  ASSERT_TRUE(watch->wait_out_contains(LIGHT_LINE, SOON)) << watch->out();

  const auto killed = Clock::now();
  broker().kill_now();
  ASSERT_TRUE(watch->wait_exit(SOON)) << watch->err();
  EXPECT_LT(Clock::now() - killed, 5s);
  const ProgramResult result = watch->result();
  expect_exit_status(result, 1);
  // The kernel ends a killed process's connection with FIN, or with RST
  // when data was still unread: either is the link going down.
  const bool said_why = result.err.find("closed the connection") != std::string::npos ||
                        result.err.find("connection to the broker failed") != std::string::npos;
  EXPECT_TRUE(said_why) << result.err;
  EXPECT_NE(result.err.find(BROKER_TEXT), std::string::npos) << result.err;
  EXPECT_EQ(lines_of(result.err).size(), 1U) << result.err;
  EXPECT_EQ(result.out, LIGHT_LINE);

  ASSERT_TRUE(broker().start()) << broker().log();
  auto again = start_subscribed_watch();
  publish_report(examples::IO.topic, IO_REPORT);
  ASSERT_TRUE(again->wait_out_contains(IO_LINE, SOON)) << again->out();
  again->stop();
  EXPECT_EQ(again->result().out, IO_LINE);
}

TEST_F(KilledBroker, ThePublisherFailsWhileTheBrokerIsDownAndDeliversAfterItsRestart) {
  expect_poke_delivered();
  broker().kill_now();

  const auto start = Clock::now();
  const ProgramResult down = run_program(POKE_PATH, at_broker(POKE_COMMAND), 20s);
  EXPECT_LT(Clock::now() - start, 5s);
  expect_exit_status(down, 1);
  EXPECT_EQ(down.out, "Error\n" + POKE_ECHO);
  expect_one_err_line(down, "not reachable");

  ASSERT_TRUE(broker().start()) << broker().log();
  expect_poke_delivered();
}

} // namespace
