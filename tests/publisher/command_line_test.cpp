// Both real programs given command lines that are no run: --help and
// --version answer on standard output, anything else that is no command
// gives the usage line on standard error, and none of them connects, so
// that asking a program about itself never takes the session of a monitor
// or a command that runs under the same client identifier.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "named_rows.hpp"
#include "program_fixture.hpp"

using namespace std::chrono_literals;

namespace {

using named_rows::PrintTo;

const std::string WATCH_HELP =
    "usage: sensorwatch [--help | --version]\n"
    "Prints one line for each report of the sensor gateway 546C0E83455C that\n"
    "the MQTT broker at " +
    BROKER_TEXT +
    " forwards to it as client 123456, until it\n"
    "is stopped or the connection ends. It takes no arguments: --help prints\n"
    "this text and --version the settings it was built with.\n"
    "Manual: man sensorwatch (sensorwatch.1.html in the Windows zip).\n";
const std::string WATCH_VERSION =
    "sensorwatch 1.0.0 (broker " + BROKER_TEXT + ", gateway 546C0E83455C, client id 123456)\n";
const std::string WATCH_USAGE = "usage: sensorwatch [--help | --version]\n";

const std::string POKE_USAGE =
    "usage: sensorpoke TOPIC B1 B2 B3 B4 B5 B6 [B7 [B8]] (each byte as hexadecimal text)\n";
const std::string POKE_HELP =
    POKE_USAGE + "Publishes the bytes B1 to B6 on TOPIC with QoS 0 to the MQTT broker at\n" +
    BROKER_TEXT +
    " as client pubme, echoes the topic and the bytes, and exits;\n"
    "B7 and B8 are only echoed. Exit status 0: the broker took the command;\n"
    "1: it did not, or whether it did is not known (a line on standard error\n"
    "says why); 2: a wrong number of arguments. --help prints this text and\n"
    "--version the settings it was built with.\n"
    "Manual: man sensorpoke (sensorpoke.1.html in the Windows zip).\n";
const std::string POKE_VERSION = "sensorpoke 1.0.0 (broker " + BROKER_TEXT + ", client id pubme)\n";

const std::vector<std::string> FIVE_BYTES{"demo/cmd", "1", "2", "3", "4", "5"};
const std::vector<std::string> NINE_BYTES{"demo/cmd", "1", "2", "3", "4", "5", "6", "7", "8", "9"};

struct ArgumentCase {
  const char* name;
  const std::string* program;
  std::vector<std::string> args;
  int status;
  std::string out;
  std::string err;
};

class CommandLine : public ScriptedBrokerTest, public testing::WithParamInterface<ArgumentCase> {};

TEST_P(CommandLine, AnswersWithoutConnecting) {
  const ArgumentCase& c = GetParam();
  script_good_broker();
  const ProgramResult result = run_program(*c.program, c.args, SOON);
  expect_exit_status(result, c.status);
  EXPECT_EQ(result.out, c.out);
  EXPECT_EQ(result.err, c.err);
  // A connection the program made would be waiting for the broker's
  // accept by now; give the broker's thread time to take it.
  std::this_thread::sleep_for(300ms);
  const BrokerRecord record = broker_.record();
  EXPECT_EQ(record.connections, 0);
  EXPECT_TRUE(record.bytes.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Programs, CommandLine,
    testing::Values(ArgumentCase{"watch_help", &WATCH_PATH, {"--help"}, 0, WATCH_HELP, ""},
                    ArgumentCase{"watch_version", &WATCH_PATH, {"--version"}, 0, WATCH_VERSION, ""},
                    ArgumentCase{"watch_unknown_option", &WATCH_PATH, {"-h"}, 2, "", WATCH_USAGE},
                    ArgumentCase{"watch_stray_word", &WATCH_PATH, {"status"}, 2, "", WATCH_USAGE},
                    ArgumentCase{
                        "watch_help_and_more", &WATCH_PATH, {"--help", "now"}, 2, "", WATCH_USAGE},
                    // Options the monitor never had: they once went unnoticed, and the
                    // monitor connected to its built-in broker all the same.
                    ArgumentCase{"watch_broker_options",
                                 &WATCH_PATH,
                                 {"--broker", "10.0.0.1", "-p", "1883"},
                                 2,
                                 "",
                                 WATCH_USAGE},
                    ArgumentCase{"poke_help", &POKE_PATH, {"--help"}, 0, POKE_HELP, ""},
                    ArgumentCase{"poke_version", &POKE_PATH, {"--version"}, 0, POKE_VERSION, ""},
                    ArgumentCase{"poke_unknown_option", &POKE_PATH, {"-h"}, 2, "", POKE_USAGE},
                    ArgumentCase{"poke_stray_word", &POKE_PATH, {"demo/cmd"}, 2, "", POKE_USAGE},
                    ArgumentCase{"poke_too_few_bytes", &POKE_PATH, FIVE_BYTES, 2, "", POKE_USAGE},
                    ArgumentCase{"poke_too_many_bytes", &POKE_PATH, NINE_BYTES, 2, "", POKE_USAGE},
                    ArgumentCase{"poke_none", &POKE_PATH, {}, 2, "", POKE_USAGE}),
    named_rows::row_name);

// With no arguments the monitor runs as it always has: it connects and
// subscribes.
TEST_F(ScriptedBrokerTest, MonitorWithoutArgumentsConnectsAndSubscribes) {
  script_good_broker();
  start_watch();
  wait_for_loop();
  EXPECT_EQ(broker_.record().packets.front().bytes, examples::MONITOR_CONNECT);
}

} // namespace
