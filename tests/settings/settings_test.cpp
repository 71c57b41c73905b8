// The programs built for another gateway and other client identifiers
// (tests/settings/CMakeLists.txt), against a private mosquitto on the
// monitor group's port: the
// monitor subscribes to that gateway's topics under its own identifier and
// prints a report published there, a second monitor built with a third
// identifier runs beside it without pushing it off, and the command goes
// out under the command's identifier.
#include <gtest/gtest.h>

#include <string>

#include "program_fixture.hpp"

using namespace std::chrono_literals;

namespace {

const std::string GATEWAY = SETTINGS_GATEWAY;
const std::string SETTINGS_WATCH_PATH = std::string(SETTINGS_PROGRAMS_DIR) + "/sensorwatch";
const std::string SETTINGS_POKE_PATH = std::string(SETTINGS_PROGRAMS_DIR) + "/sensorpoke";
const std::string SECOND_WATCH_PATH = std::string(SECOND_PROGRAMS_DIR) + "/sensorwatch";
const std::vector<std::string> TOPICS{GATEWAY + "/LIGHT/RES", GATEWAY + "/TEMPERATURE/RES",
                                      GATEWAY + "/IO/RES"};

class OtherSettings : public GroupMosquittoTest {
protected:
  // The monitor at `path`, once mosquitto has logged its three
  // subscriptions under `client_id`.
  std::unique_ptr<StartedProgram> start_monitor(const std::string& path,
                                                const std::string& client_id) {
    auto watch = std::make_unique<StartedProgram>(path, at_broker());
    EXPECT_TRUE(watch->started()) << path;
    for (const std::string& topic : TOPICS) {
      EXPECT_TRUE(wait_subscribed(client_id, topic)) << topic << "\n" << watch->err();
    }
    return watch;
  }
};

TEST_F(OtherSettings, MonitorsWatchTheBuiltInGatewayUnderTheirOwnIdentifiers) {
  auto first = start_monitor(SETTINGS_WATCH_PATH, SETTINGS_MONITOR_ID);
  auto second = start_monitor(SECOND_WATCH_PATH, SETTINGS_SECOND_MONITOR_ID);
  ASSERT_FALSE(HasFailure()) << broker().log();
  EXPECT_NE(broker().log().find(" as " SETTINGS_MONITOR_ID " "), std::string::npos);
  EXPECT_NE(broker().log().find(" as " SETTINGS_SECOND_MONITOR_ID " "), std::string::npos);

  // A report of the default gateway is no report of this one.
  ASSERT_EQ(mosquitto_pub(GROUP_PORT, examples::LIGHT.topic, examples::LIGHT.payload).exit_code, 0);
  for (std::size_t i = 0; i < examples::REPORTS.size(); ++i) {
    const ProgramResult sent = mosquitto_pub(GROUP_PORT, TOPICS[i], examples::REPORTS[i].payload);
    ASSERT_EQ(sent.exit_code, 0) << sent.err;
  }
  const std::string expected =
      examples::LIGHT.line + examples::TEMPERATURE.line + examples::IO.line;
  for (StartedProgram* watch : {first.get(), second.get()}) {
    EXPECT_TRUE(watch->wait_out_lines(examples::REPORTS.size(), SOON)) << watch->out();
    EXPECT_EQ(watch->out(), expected);
  }
  // Neither pushed the other off: both are still connected and say
  // nothing on standard error.
  EXPECT_FALSE(first->has_exited()) << first->err();
  EXPECT_FALSE(second->has_exited()) << second->err();
  EXPECT_EQ(first->err(), "");
  EXPECT_EQ(second->err(), "");
}

TEST_F(OtherSettings, CommandGoesOutUnderTheCommandsIdentifier) {
  auto sub = start_subscriber("demo/cmd", 1, "checker");
  ASSERT_FALSE(HasFailure());
  const ProgramResult poke =
      run_program(SETTINGS_POKE_PATH, at_broker(examples::WORKED_COMMAND), SOON);
  EXPECT_EQ(poke.exit_code, 0) << poke.err;
  EXPECT_EQ(poke.out, examples::WORKED_ECHO);
  ASSERT_TRUE(sub->wait_exit(SOON)) << sub->err();
  EXPECT_EQ(sub->result().out, examples::WORKED_PAYLOAD + "\n");
  EXPECT_NE(broker().log().find(" as " SETTINGS_COMMAND_ID " "), std::string::npos)
      << broker().log();
}

TEST(OtherSettingsVersion, NamesTheSettingsTheProgramsWereBuiltWith) {
  const ProgramResult watch = run_program(SETTINGS_WATCH_PATH, {"--version"}, SOON);
  EXPECT_EQ(watch.exit_code, 0);
  EXPECT_EQ(watch.out, "sensorwatch 1.0.0 (broker " + DEFAULT_BROKER_TEXT +
                           ", gateway 0A1B2C3D4E5F, client id watchA1)\n");
  const ProgramResult poke = run_program(SETTINGS_POKE_PATH, {"--version"}, SOON);
  EXPECT_EQ(poke.exit_code, 0);
  EXPECT_EQ(poke.out, "sensorpoke 1.0.0 (broker " + DEFAULT_BROKER_TEXT + ", client id pokeB2)\n");
}

} // namespace
