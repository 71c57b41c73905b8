// The Windows build's sensorwatch.exe and sensorpoke.exe, run under Wine
// against a private mosquitto: the same lines, bytes and exit statuses as
// the Linux programs give.
//
// Wine runs in a prefix of this test's own, with a wineserver that the
// test starts (by its pid) and ends with `wineserver -k`, which stops every
// process of that prefix and nothing else.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "delayed_link.hpp"
#include "examples.hpp"
#include "fake_broker.hpp"
#include "full_accept_queue.hpp"
#include "iso_time.hpp"
#include "login_fixture.hpp"
#include "mosquitto_fixture.hpp"
#include "mqtt_bytes.hpp"
#include "named_rows.hpp"
#include "overlap.hpp"
#include "ping_cadence.hpp"
#include "run_program.hpp"
#include "scripted_tls_broker.hpp"
#include "test_port.hpp"
#include "tls_material.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr char ENV_PROGRAM[] = "/usr/bin/env";
const fs::path WINDOWS_BUILD = WINDOWS_BUILD_DIR;
// Built for the Windows build's test port (its port.txt), where nothing
// listens: only -p takes them to a broker.
const fs::path PROGRAMS = WINDOWS_BUILD / "test-programs" / "windows";
const std::string PREFIX = WORK_DIR "/wineprefix";
// A fresh prefix is built on Wine's first start: far slower than a run.
constexpr auto PREFIX_TIMEOUT = 300s;
constexpr auto RUN_TIMEOUT = 60s;
constexpr auto WAIT = 30s;

const std::string COMMAND_TOPIC = "546C0E83455C/LIGHT/REQ";
const std::string BROKER_TEXT = "127.0.0.1";
// The port of the test's own mosquitto, claimed for the test process.
const std::uint16_t WINDOWS_PORT = own_test_port();
const std::string PORT_TEXT = std::to_string(WINDOWS_PORT);
// Wine reads the Unix command line in the locale's encoding: UTF-8, as
// from a UTF-8 terminal, whatever the environment of the test run.
const std::vector<std::string> UTF8_LOCALE{"LC_ALL=C.UTF-8"};

std::vector<std::string> under_wine(const std::vector<std::string>& command) {
  std::vector<std::string> words{"WINEPREFIX=" + PREFIX, "WINEDEBUG=-all"};
  words.insert(words.end(), command.begin(), command.end());
  return words;
}

std::vector<std::string> exe_in(const fs::path& dir, const std::string& name,
                                const std::vector<std::string>& args) {
  std::vector<std::string> command{WINE_LOADER, (dir / (name + ".exe")).string()};
  command.insert(command.end(), args.begin(), args.end());
  return under_wine(command);
}

std::vector<std::string> exe(const std::string& name, const std::vector<std::string>& args) {
  return exe_in(PROGRAMS, name, args);
}

// `args` after the options that point a program at the test's mosquitto.
std::vector<std::string> at_broker(const std::vector<std::string>& args = {}) {
  std::vector<std::string> words{"-h", BROKER_TEXT, "-p", PORT_TEXT};
  words.insert(words.end(), args.begin(), args.end());
  return words;
}

// A Windows console program's standard output is in text mode: each line
// ends in CR LF. The lines themselves are what is compared.
std::string without_carriage_returns(std::string text) {
  std::string lines;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) {
      lines += text[i];
    }
  }
  return lines;
}

// A run of one of the programs under Wine: its exit status, its standard
// output, and a part of its standard error.
struct ExpectedRun {
  const char* program;
  std::vector<std::string> args;
  int exit_code;
  std::string out;
  std::string err_holds;
};

void expect_run(const ExpectedRun& expected) {
  std::string command = expected.program;
  for (const std::string& arg : expected.args) {
    command += " " + arg;
  }
  SCOPED_TRACE(command);
  const auto run = run_program(ENV_PROGRAM, exe(expected.program, expected.args), RUN_TIMEOUT);
  EXPECT_EQ(run.exit_code, expected.exit_code) << run.err;
  EXPECT_EQ(without_carriage_returns(run.out), expected.out);
  EXPECT_NE(without_carriage_returns(run.err).find(expected.err_holds), std::string::npos)
      << run.err;
}

std::string read_first_line(const fs::path& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The port that the .exe files reach without -p, as the Windows build
// wrote it beside them.
const std::string BUILT_PORT_TEXT = read_first_line(PROGRAMS / "port.txt");

// Why this machine cannot run the cases, or empty.
std::string missing_reason() {
  if (WINDOWS_BUILD.empty()) {
    return "SENSORTOOLS_WINDOWS_BUILD is not set: configure with "
           "-DSENSORTOOLS_WINDOWS_BUILD=<Windows build folder> (scripts/test does)";
  }
  for (const char* name : {"sensorwatch.exe", "sensorpoke.exe"}) {
    if (!fs::exists(PROGRAMS / name)) {
      return std::string("no ") + name + " in " + PROGRAMS.string() +
             ": build the Windows build first (scripts/test does)";
    }
  }
  if (std::string(WINE_LOADER).empty() || std::string(WINE_SERVER).empty()) {
    return "Wine is not installed (wine64 and wineserver64 in /usr/lib/wine): scripts/install-deps "
           "installs the wine64 package";
  }
  if (!Mosquitto::available()) {
    return Mosquitto::missing_reason();
  }
  if (BUILT_PORT_TEXT.empty()) {
    return "no port.txt beside the .exe files in " + PROGRAMS.string() +
           ": build the Windows build again (scripts/test does)";
  }
  return {};
}

// Wine's server once for all cases; a private mosquitto for each.
class WindowsTest : public MosquittoTest {
protected:
  WindowsTest() : MosquittoTest(WINDOWS_PORT, WORK_DIR) {}

  static void SetUpTestSuite() {
    skip_reason_ = missing_reason();
    if (!skip_reason_.empty()) {
      return;
    }
    std::error_code ignored;
    fs::create_directories(PREFIX, ignored);
    server_ = std::make_unique<StartedProgram>(
        ENV_PROGRAM, under_wine({WINE_SERVER, "--foreground", "--persistent"}));
    const auto boot =
        run_program(ENV_PROGRAM, under_wine({WINE_LOADER, "wineboot", "--init"}), PREFIX_TIMEOUT);
    if (!server_->started() || server_->has_exited() || boot.exit_code != 0) {
      wine_failure_ = "Wine did not start in " + PREFIX + ": " + server_->err() + boot.err;
    }
  }

  static void TearDownTestSuite() {
    if (server_) {
      run_program(ENV_PROGRAM, under_wine({WINE_SERVER, "--kill"}), RUN_TIMEOUT);
      server_->stop();
      server_.reset();
    }
  }

  void SetUp() override {
    if (!skip_reason_.empty()) {
      GTEST_SKIP() << skip_reason_;
    }
    ASSERT_NE(WINDOWS_PORT, 0) << "no free port in the pool " << test_port_pool();
    ASSERT_EQ(wine_failure_, "");
    MosquittoTest::SetUp();
  }

  std::unique_ptr<StartedProgram> start_monitor() {
    return start_subscribed_monitor(ENV_PROGRAM, exe("sensorwatch", at_broker()), WAIT);
  }

  // Publishes the light example (mosquitto_pub given `client` too) and
  // expects the subscribed monitor to print its line and nothing on
  // standard error; stops the monitor.
  static void expect_light_line_from(StartedProgram& watch,
                                     const std::vector<std::string>& client = {}) {
    const auto sent =
        mosquitto_pub(WINDOWS_PORT, examples::LIGHT.topic, examples::LIGHT.payload, client);
    ASSERT_EQ(sent.exit_code, 0) << sent.err;
    EXPECT_TRUE(watch.wait_out_lines(1, WAIT)) << watch.err();
    watch.stop();
    EXPECT_EQ(without_carriage_returns(watch.out()), examples::LIGHT.line);
    EXPECT_EQ(watch.err(), "");
  }

  // Both programs of `build`, given `args` under the environment `env`:
  // the monitor (as client `id`) prints the light example, and sensorpoke's
  // command reaches a subscriber. `client` is what mosquitto_pub and
  // mosquitto_sub need to reach the same broker.
  struct ServedRun {
    fs::path build;
    std::vector<std::string> env;
    std::vector<std::string> args;
    std::string id;
    std::vector<std::string> client;
  };

  void expect_both_served(const ServedRun& row) {
    auto command = [&](const char* name, std::vector<std::string> args) {
      args.insert(args.begin(), row.args.begin(), row.args.end());
      auto words = exe_in(row.build, name, args);
      words.insert(words.begin(), row.env.begin(), row.env.end());
      return words;
    };
    {
      StartedProgram watch(ENV_PROGRAM, command("sensorwatch", {"-i", row.id}));
      ASSERT_TRUE(watch.started());
      for (const examples::Report& report : examples::REPORTS) {
        ASSERT_TRUE(wait_subscribed(row.id, report.topic, WAIT))
            << report.topic << " not subscribed:\n"
            << watch.err();
      }
      ASSERT_NO_FATAL_FAILURE(expect_light_line_from(watch, row.client));
    }
    std::vector<std::string> sub_options = row.client;
    sub_options.push_back("-N");
    auto listener = start_subscriber(COMMAND_TOPIC, 1, row.id + "-sub", sub_options);
    ASSERT_FALSE(HasFailure());
    const auto run =
        run_program(ENV_PROGRAM, command("sensorpoke", examples::worked_command_on(COMMAND_TOPIC)),
                    RUN_TIMEOUT);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(without_carriage_returns(run.out), examples::worked_echo_on(COMMAND_TOPIC));
    EXPECT_EQ(run.err, "");
    ASSERT_TRUE(listener->wait_exit(WAIT)) << "no command arrived; broker log:\n" << broker().log();
    EXPECT_EQ(listener->out(), examples::WORKED_PAYLOAD);
  }

private:
  static inline std::string skip_reason_;
  static inline std::string wine_failure_;
  static inline std::unique_ptr<StartedProgram> server_;
};

TEST_F(WindowsTest, MonitorPrintsAnExampleReport) {
  auto watch = start_monitor();
  ASSERT_FALSE(HasFailure());
  expect_light_line_from(*watch);
}

TEST_F(WindowsTest, MonitorExitsOneWhenTheBrokerStops) {
  auto watch = start_monitor();
  ASSERT_FALSE(HasFailure());
  broker().stop();
  ASSERT_TRUE(watch->wait_exit(WAIT)) << "still running after the broker stopped";
  const auto result = watch->result();
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_NE(result.err.find(BROKER_TEXT), std::string::npos) << result.err;
  EXPECT_NE(result.err.find(std::to_string(WINDOWS_PORT)), std::string::npos) << result.err;
}

// --json under Wine, the default and the keep-alive build: the light
// example as one JSON line, its time the host's UTC between the publish
// and the read.
TEST_F(WindowsTest, MonitorPrintsAReportAsAJsonLine) {
  const auto now_ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  // A client id of each build's own: the log's subscription lines of the
  // first run must not stand for the second's.
  const std::pair<fs::path, std::string> builds[] = {
      {WINDOWS_BUILD / "test-programs" / "windows", "jsonwindows"},
      {WINDOWS_BUILD / "test-programs" / "windows_keep_alive", "jsonkeepalive"}};
  for (const auto& [build, client_id] : builds) {
    SCOPED_TRACE(build.string());
    auto watch = std::make_unique<StartedProgram>(
        ENV_PROGRAM, exe_in(build, "sensorwatch", at_broker({"--json", "-i", client_id})));
    ASSERT_TRUE(watch->started());
    for (const examples::Report& report : examples::REPORTS) {
      ASSERT_TRUE(wait_subscribed(client_id, report.topic, WAIT)) << watch->err();
    }
    const std::int64_t before = now_ms();
    const auto sent = mosquitto_pub(WINDOWS_PORT, examples::LIGHT.topic, examples::LIGHT.payload);
    ASSERT_EQ(sent.exit_code, 0) << sent.err;
    EXPECT_TRUE(watch->wait_out_lines(1, WAIT)) << watch->err();
    const std::int64_t after = now_ms();
    watch->stop();
    EXPECT_EQ(watch->err(), "");
    const std::string line = without_carriage_returns(watch->out());
    const std::string head = R"({"time":")";
    ASSERT_GT(line.size(), head.size() + 24) << line;
    ASSERT_EQ(line.substr(0, head.size()), head) << line;
    const std::int64_t time = parse_iso_time(line.substr(head.size(), 24));
    EXPECT_GE(time, before) << line;
    EXPECT_LE(time, after) << line;
    EXPECT_EQ(line.substr(head.size() + 24),
              R"(","gateway":"546C0E83455C","node":"0a00ff123456","kind":"light","status":1,)"
              R"("light":300})"
              "\n");
  }
}

TEST_F(WindowsTest, PublisherCommandIsReceived) {
  auto listener = start_subscriber(COMMAND_TOPIC, 1, "windows-sub", {"-N"});
  ASSERT_FALSE(HasFailure());
  const auto run = run_program(
      ENV_PROGRAM, exe("sensorpoke", at_broker(examples::worked_command_on(COMMAND_TOPIC))),
      RUN_TIMEOUT);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(without_carriage_returns(run.out), examples::worked_echo_on(COMMAND_TOPIC));
  EXPECT_EQ(run.err, "");
  ASSERT_TRUE(listener->wait_exit(WAIT)) << "nothing received";
  EXPECT_EQ(listener->out(), examples::WORKED_PAYLOAD);
}

// A topic beyond ASCII reaches the broker as UTF-8, as MQTT wants it (a
// narrow Windows command line would give the ANSI code page's E9 for é,
// and the broker would drop the client).
TEST_F(WindowsTest, PublisherSendsANonAsciiTopicAsUtf8) {
  const std::string topic = "t/\xC3\xA9";
  auto listener =
      start_mosquitto_sub(WINDOWS_PORT, topic, 1, {"-i", "windows-utf8", "-F", "%t %x"});
  ASSERT_TRUE(broker().wait_log_contains("windows-utf8 0 " + topic, WAIT)) << broker().log();
  // Wine reads the Unix command line in the locale's encoding: UTF-8, as
  // from a UTF-8 terminal, whatever the environment of the test run.
  auto command = exe("sensorpoke", at_broker({topic, "1", "2", "3", "4", "5", "6"}));
  command.insert(command.begin(), "LC_ALL=C.UTF-8");
  const auto run = run_program(ENV_PROGRAM, command, RUN_TIMEOUT);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.err, "");
  // The echo shows the topic as the console's code page can.
  EXPECT_TRUE(without_carriage_returns(run.out).ends_with("1\n2\n3\n4\n5\n6\n")) << run.out;
  ASSERT_TRUE(listener->wait_exit(WAIT)) << "nothing received; broker log:\n" << broker().log();
  EXPECT_EQ(listener->out(), topic + " 010203040506\n");
}

// The publisher's other exit statuses: 1 with no broker (after "Error"
// and the echo), 2 for a wrong argument count (nothing echoed).
TEST_F(WindowsTest, PublisherExitStatusesAsOnLinux) {
  expect_run({"sensorpoke", {COMMAND_TOPIC, "1", "2"}, 2, "", "usage: sensorpoke"});
  broker().stop();
  expect_run({"sensorpoke", at_broker({COMMAND_TOPIC, "1", "2", "3", "4", "5", "6"}), 1,
              "Error\n" + COMMAND_TOPIC + "1\n2\n3\n4\n5\n6\n",
              BROKER_TEXT + ":" + std::to_string(WINDOWS_PORT)});
}

// A connect that nothing answers (a full accept queue on the port, with
// mosquitto stopped) ends both programs after the link's bound of 10 s with
// their "not reachable" lines, as on Linux.
TEST_F(WindowsTest, UnansweredConnectEndsWithinTheBound) {
  broker().stop();
  const FullAcceptQueue queue(WINDOWS_PORT);
  ASSERT_TRUE(queue.full()) << "the accept queue on port " << WINDOWS_PORT << " did not fill";
  const std::string where = BROKER_TEXT + ":" + std::to_string(WINDOWS_PORT);
  struct Run {
    const char* name;
    std::vector<std::string> args;
    std::string out;
    std::string err;
  };
  const std::vector<Run> runs{
      {"sensorpoke", examples::worked_command_on(COMMAND_TOPIC),
       "Error\n" + examples::worked_echo_on(COMMAND_TOPIC),
       "sensorpoke: broker at " + where + " not reachable\n"},
      {"sensorwatch",
       {},
       "",
       "sensorwatch: could not connect to the broker at " + where + "; exiting\n"},
  };
  for (const Run& expected : runs) {
    SCOPED_TRACE(expected.name);
    // Generous: the bound is 10 s, the system's own SYN retries minutes.
    const auto run =
        run_program(ENV_PROGRAM, exe(expected.name, at_broker(expected.args)), RUN_TIMEOUT);
    EXPECT_EQ(run.exit_code, 1) << run.err;
    EXPECT_EQ(without_carriage_returns(run.out), expected.out);
    EXPECT_EQ(without_carriage_returns(run.err), expected.err);
  }
}

// Command lines that are no run answer as on Linux, from the wide entry
// of sensorpoke too, and neither program connects for them.
TEST_F(WindowsTest, CommandLinesThatAreNoRunNeverConnect) {
  const std::string broker_text = BROKER_TEXT + ":" + BUILT_PORT_TEXT;
  const ExpectedRun runs[] = {
      {"sensorwatch",
       {"--version"},
       0,
       "sensorwatch 1.0.0 (broker " + broker_text + ", gateway 546C0E83455C, client id 123456)\n",
       ""},
      {"sensorwatch", {"-h"}, 2, "", "sensorwatch: -h: needs a value; try sensorwatch --help\n"},
      {"sensorpoke",
       {"--version"},
       0,
       "sensorpoke 1.0.0 (broker " + broker_text + ", client id pubme)\n",
       ""},
      {"sensorpoke", {COMMAND_TOPIC}, 2, "", "usage: sensorpoke TOPIC"},
  };
  for (const ExpectedRun& expected : runs) {
    expect_run(expected);
  }
  // The usage, on standard output when asked for.
  const auto help = run_program(ENV_PROGRAM, exe("sensorpoke", {"--help"}), RUN_TIMEOUT);
  EXPECT_EQ(help.exit_code, 0) << help.err;
  EXPECT_TRUE(
      without_carriage_returns(help.out).starts_with("usage: sensorpoke [OPTIONS] [--] TOPIC"))
      << help.out;
  EXPECT_EQ(broker().log().find("New client connected"), std::string::npos) << broker().log();
}

// -h and -p take the build, whose own port nothing serves, to mosquitto
// on the test's port; without -p it reaches nothing, -h alone keeping the
// build's port.
TEST_F(WindowsTest, HostAndPortOptionsReachABrokerTheBuildDoesNotKnow) {
  const auto built_port = static_cast<std::uint16_t>(std::stoi(BUILT_PORT_TEXT));
  ASSERT_FALSE(port_accepts(built_port)) << "something serves port " << built_port;
  const struct {
    std::vector<std::string> options;
    std::string where;
  } unaided_rows[] = {{{}, BROKER_TEXT + ":" + BUILT_PORT_TEXT},
                      {{"-h", "::1"}, "[::1]:" + BUILT_PORT_TEXT}};
  for (const auto& row : unaided_rows) {
    SCOPED_TRACE(row.where);
    auto args = row.options;
    const auto command = examples::worked_command_on(COMMAND_TOPIC);
    args.insert(args.end(), command.begin(), command.end());
    const auto unaided = run_program(ENV_PROGRAM, exe("sensorpoke", args), RUN_TIMEOUT);
    EXPECT_EQ(unaided.exit_code, 1) << unaided.err;
    EXPECT_NE(unaided.err.find(row.where), std::string::npos) << unaided.err;
  }
  const ServedRun rows[] = {
      {PROGRAMS, {}, {"-h", BROKER_TEXT, "-p", PORT_TEXT}, "hostandport", {}},
      {PROGRAMS, {}, {"-p", PORT_TEXT}, "portalone", {}},
  };
  for (const ServedRun& row : rows) {
    SCOPED_TRACE(row.id);
    expect_both_served(row);
  }
}

// mosquitto listening on ::1 alone.
class WindowsIpv6Test : public WindowsTest {
protected:
  void configure(Mosquitto& broker) override { broker.listen_on("::1"); }
};

TEST_F(WindowsIpv6Test, BothProgramsReachItByItsAddress) {
  // mosquitto_pub's and mosquitto_sub's second -h is the one they take.
  const std::vector<std::string> client{"-h", "::1"};
  const ServedRun rows[] = {
      {PROGRAMS, {}, {"-h", "::1", "-p", PORT_TEXT}, "ipv6andport", client},
  };
  for (const ServedRun& row : rows) {
    SCOPED_TRACE(row.id);
    expect_both_served(row);
  }
}

// A user name beyond ASCII: mosquitto_passwd keeps it as the UTF-8 it was
// given, so only a CONNECT that carries UTF-8 matches it.
const MosquittoLogin UMLAUT_LOGIN{"j\xC3\xBCrg", "Umlaut-quokka-secret", "readwrite"};

// mosquitto with logins (tests/support/login_fixture.hpp), and password
// files for the programs in its folder.
class WindowsLoginTest : public WindowsTest {
protected:
  void configure(Mosquitto& broker) override {
    ASSERT_TRUE(broker.require_logins({logins::GOOD, UMLAUT_LOGIN})) << "mosquitto_passwd failed";
  }

  // A file holding `password` on its first line; its Unix path.
  std::string password_file(const std::string& password) {
    const auto path = broker().folder() / ("password-" + std::to_string(files_++));
    std::ofstream(path) << password << "\n";
    return path.string();
  }

  // The same file as Windows names it: Wine's drive Z: is the Unix root.
  static std::string on_drive_z(std::string path) {
    std::replace(path.begin(), path.end(), '/', '\\');
    return "Z:" + path;
  }

  static std::vector<std::string> client_login(const MosquittoLogin& login) {
    return {"-u", login.user, "-P", login.password};
  }

private:
  int files_ = 0;
};

// The password file by its Unix path (Wine takes a path from the root to
// be on the current drive, Z:) and by its drive path; a user name in UTF-8
// from a UTF-8 command line, which mosquitto logs as it received it.
TEST_F(WindowsLoginTest, TheRightLoginPrintsReportsAndDeliversCommands) {
  const auto good = client_login(logins::GOOD);
  const ServedRun rows[] = {
      {PROGRAMS,
       {},
       at_broker(
           {"-u", logins::GOOD.user, "--password-file", password_file(logins::GOOD.password)}),
       "unixpath",
       good},
      {PROGRAMS,
       {},
       at_broker({"-u", logins::GOOD.user, "--password-file",
                  on_drive_z(password_file(logins::GOOD.password))}),
       "drivepath",
       good},
      {PROGRAMS, UTF8_LOCALE,
       at_broker(
           {"-u", UMLAUT_LOGIN.user, "--password-file", password_file(UMLAUT_LOGIN.password)}),
       "umlaut", good},
  };
  for (const ServedRun& row : rows) {
    SCOPED_TRACE(row.id);
    expect_both_served(row);
  }
  // mosquitto names the user of each login in its log.
  EXPECT_NE(broker().log().find("as umlaut (p2, c1, k20, u'" + UMLAUT_LOGIN.user + "')"),
            std::string::npos)
      << broker().log();
  EXPECT_NE(broker().log().find("as pubme (p2, c1, k20, u'" + UMLAUT_LOGIN.user + "')"),
            std::string::npos)
      << broker().log();
}

// mosquitto refuses a wrong password with 5 (not 4): the monitor's line on
// standard output, the closing line on standard error and exit 1;
// sensorpoke's echo (its command is still sent) and exit 1.
TEST_F(WindowsLoginTest, AWrongPasswordIsRefused) {
  const std::vector<std::string> login = at_broker(
      {"-u", logins::GOOD.user, "--password-file", password_file(logins::WRONG_PASSWORD)});
  auto with_command = login;
  const auto command = examples::worked_command_on(COMMAND_TOPIC);
  with_command.insert(with_command.end(), command.begin(), command.end());
  const ExpectedRun runs[] = {
      {"sensorwatch", login, 1, "Unable to connect, return code 5\n",
       "sensorwatch: the broker closed the connection after refusing it with return code 5 "
       "(not authorised) at " +
           BROKER_TEXT + ":" + PORT_TEXT + "; exiting\n"},
      {"sensorpoke", with_command, 1, examples::worked_echo_on(COMMAND_TOPIC),
       "return code 5 (not authorised)"},
  };
  for (const ExpectedRun& expected : runs) {
    expect_run(expected);
  }
  EXPECT_EQ(broker().log().find(logins::WRONG_PASSWORD), std::string::npos);
}

// The keep-alive build (test-programs/windows_keep_alive): a report from
// mosquitto printed as it arrives, and against a scripted broker on the
// same port, mosquitto stopped, one PINGREQ per keep-alive (20 s) in which
// it sent nothing: two in the 45 s after its last SUBSCRIBE.
TEST_F(WindowsTest, KeepAliveMonitorPrintsAndPingsOncePerKeepAlive) {
  const fs::path quiet = WINDOWS_BUILD / "test-programs" / "windows_keep_alive";
  const std::string where = BROKER_TEXT + ":" + BUILT_PORT_TEXT;
  const auto version =
      run_program(ENV_PROGRAM, exe_in(quiet, "sensorwatch", {"--version"}), RUN_TIMEOUT);
  EXPECT_EQ(without_carriage_returns(version.out),
            "sensorwatch 1.0.0 (broker " + where +
                ", gateway 546C0E83455C, client id 123456, pings keep-alive)\n");
  {
    auto watch =
        start_subscribed_monitor(ENV_PROGRAM, exe_in(quiet, "sensorwatch", at_broker()), WAIT);
    ASSERT_FALSE(HasFailure());
    ASSERT_NO_FATAL_FAILURE(expect_light_line_from(*watch));
  }
  broker().stop();
  FakeBroker fake(WINDOWS_PORT);
  ASSERT_TRUE(fake.is_listening());
  fake.reply_once(CONNECT_TYPE, mqtt_bytes::connack(0));
  fake.reply_every(SUBSCRIBE_TYPE, mqtt_bytes::suback(0));
  fake.answer_pings(true);
  auto watch =
      std::make_unique<StartedProgram>(ENV_PROGRAM, exe_in(quiet, "sensorwatch", at_broker()));
  ASSERT_TRUE(fake.wait_packet_type(SUBSCRIBE_TYPE, 3, WAIT)) << watch->err();
  const auto subscribed = fake.record().of_type(SUBSCRIBE_TYPE).back().time;
  std::this_thread::sleep_until(subscribed + 45s);
  const auto pings = fake.record().of_type(PINGREQ_TYPE);
  EXPECT_FALSE(watch->has_exited()) << watch->err();
  watch->stop();
  expect_two_pings_a_keep_alive_apart(subscribed, pings);
}

// The Windows build reads packets whole however TCP cuts them, and drops a
// packet too long for its buffer whole, as the Linux build does: against a
// scripted broker on the same port, with mosquitto stopped meanwhile.
TEST_F(WindowsTest, MonitorReadsSplitAndRefusedPacketsWhole) {
  broker().stop();
  FakeBroker fake(WINDOWS_PORT);
  ASSERT_TRUE(fake.is_listening());
  fake.reply_once(CONNECT_TYPE, mqtt_bytes::connack(0));
  fake.reply_every(SUBSCRIBE_TYPE, mqtt_bytes::suback(0));
  auto watch = std::make_unique<StartedProgram>(ENV_PROGRAM, exe("sensorwatch", at_broker()));
  ASSERT_TRUE(fake.wait_packet_type(PINGREQ_TYPE, 1, WAIT)) << watch->err();
  // No PINGRESP may land between the parts of a packet.
  const auto report = mqtt_bytes::publish(examples::LIGHT.topic, examples::LIGHT.payload);
  std::size_t lines = 0;
  for (const auto gap : {5ms, 1500ms}) {
    for (const std::size_t at :
         {std::size_t{1}, std::size_t{2}, std::size_t{20}, report.size() - 1}) {
      ASSERT_TRUE(fake.send(Bytes(report.begin(), report.begin() + static_cast<long>(at))));
      std::this_thread::sleep_for(gap);
      ASSERT_TRUE(fake.send(Bytes(report.begin() + static_cast<long>(at), report.end())));
      ASSERT_TRUE(watch->wait_out_lines(++lines, WAIT)) << "split at " << at << "\n"
                                                        << watch->out();
    }
  }
  // A PUBLISH of 240 bytes on another topic whose payload starts with a
  // whole IO report: nothing of it shows.
  auto inner = mqtt_bytes::publish(examples::IO.topic, examples::LIGHT.payload);
  inner.resize(220, 0x00);
  ASSERT_TRUE(fake.send(mqtt_bytes::publish("other/topic", inner)));
  ASSERT_TRUE(fake.send(report));
  ASSERT_TRUE(watch->wait_out_lines(++lines, WAIT)) << watch->out();
  watch->stop();
  std::string expected;
  for (std::size_t i = 0; i < lines; ++i) {
    expected += examples::LIGHT.line;
  }
  EXPECT_EQ(without_carriage_returns(watch->out()), expected);
}

// Overlapping runs of sensorpoke.exe against mosquitto on "another host",
// 1 ms away each way (tests/support/delayed_link.hpp): a run whose command
// the broker dropped for a newer "pubme" must not exit 0. The broker's end
// then often reaches a run before the reset that its PUBLISH provokes; only
// the PINGRESP shows that the broker read the PUBLISH. How Windows itself
// reports a reset, Wine cannot show.
class WindowsDelayedTest : public WindowsTest {
protected:
  // Wine makes every socket in its wineserver, so the server runs on the
  // client side of the path: the programs' sockets are made there.
  static void SetUpTestSuite() {
    if (!DelayedLink::missing_reason().empty()) {
      return;
    }
    path_ = std::make_unique<DelayedLink>("pubwin", 1ms);
    if (path_->failure().empty() && path_->enter_client_side()) {
      WindowsTest::SetUpTestSuite();
    }
    path_->go_home();
  }

  static void TearDownTestSuite() {
    WindowsTest::TearDownTestSuite();
    path_.reset();
  }

  void SetUp() override {
    if (const std::string missing = DelayedLink::missing_reason(); !missing.empty()) {
      GTEST_SKIP() << missing;
    }
    ASSERT_EQ(path_->failure(), "");
    // mosquitto and its subscriber on the broker's side.
    ASSERT_TRUE(path_->enter_broker_side());
    WindowsTest::SetUp();
  }

  void TearDown() override {
    WindowsTest::TearDown();
    path_->go_home();
  }

  static inline std::unique_ptr<DelayedLink> path_;
};

TEST_F(WindowsDelayedTest, OverlappingRunsNeverExitZeroForALostCommand) {
  constexpr OverlapRounds ROUNDS{.rounds = 15, .per_round = 20};
  auto listener =
      start_subscriber(COMMAND_TOPIC, ROUNDS.runs(), "windows-delayed", OVERLAP_SUBSCRIBER_FORMAT);
  ASSERT_FALSE(HasFailure());
  std::vector<std::string> poke{ENV_PROGRAM};
  const auto words = exe("sensorpoke", at_broker());
  poke.insert(poke.end(), words.begin(), words.end());
  const std::string script =
      path_->client_side_script(WORK_DIR "/sensorpoke-exe-across-the-delay", poke);
  // One run alone first: the path works, and such a run is delivered.
  const auto alone = run_program(script, examples::worked_command_on(COMMAND_TOPIC), RUN_TIMEOUT);
  ASSERT_EQ(alone.exit_code, 0) << alone.err;
  expect_delayed_rounds_sound("sensorpoke.exe under Wine, mosquitto 1 ms away each way", script,
                              COMMAND_TOPIC, ROUNDS, *listener);
}

// The same on an uplink of 64 kbit/s whose queue the overlapping runs
// fill, so that round trips grow after the CONNECT. The limit stays for
// the suite's later cases on this path.
TEST_F(WindowsDelayedTest, OverlappingRunsOnAQueuedUplinkNeverExitZeroForALostCommand) {
  constexpr OverlapRounds ROUNDS{.rounds = 6, .per_round = 12};
  ASSERT_TRUE(path_->limit_uplink(64));
  auto listener =
      start_subscriber(COMMAND_TOPIC, ROUNDS.runs(), "windows-queued", OVERLAP_SUBSCRIBER_FORMAT);
  ASSERT_FALSE(HasFailure());
  std::vector<std::string> poke{ENV_PROGRAM};
  const auto words = exe("sensorpoke", at_broker());
  poke.insert(poke.end(), words.begin(), words.end());
  const std::string script =
      path_->client_side_script(WORK_DIR "/sensorpoke-exe-across-the-queue", poke);
  expect_delayed_rounds_sound(
      "sensorpoke.exe under Wine, mosquitto 1 ms away each way, a 64 kbit/s uplink", script,
      COMMAND_TOPIC, ROUNDS, *listener);
}

// ---- TLS: Schannel under Wine ----
//
// Wine's Schannel runs on GnuTLS and its crypt32 is Wine's own: the rows
// below show the program's handshake loop, its records and its own checks
// of the chain, the time and the name over Wine's crypt32; what Windows'
// own Schannel and chain engine decide differently they cannot show.
// Wine's GnuTLS writes a line of its own to standard error when the
// broker's version is refused ("GnuTLS error: ..."): the programs' lines
// are the ones that start with their names.

using named_rows::PrintTo;

// RSA keys: Wine's crypt32 refuses some valid ECDSA signatures.
const TlsMaterial& tls_material() {
  return TlsMaterial::shared_rsa();
}

// -h `host` and the test's port, TLS's words of a row, then `more`.
std::vector<std::string> tls_at(const std::string& host, const std::vector<std::string>& tls,
                                const std::vector<std::string>& more = {}) {
  std::vector<std::string> words{"-h", host, "-p", PORT_TEXT};
  for (const std::string& word : tls) {
    // An EC key, of the Linux cases' material.
    words.push_back(word.starts_with("@ec-key:") ? TlsMaterial::shared().key(word.substr(8))
                                                 : tls_material().resolve(word));
  }
  words.insert(words.end(), more.begin(), more.end());
  return words;
}

// mosquitto_pub's and mosquitto_sub's TLS words: the test authority and
// the client certificate, for listeners that ask for one.
std::vector<std::string> client_tls() {
  return {"--cafile", tls_material().ca(),         "--cert", tls_material().cert("client"),
          "--key",    tls_material().key("client")};
}

// The lines of standard error that a program wrote (those after its
// name), without Wine's own.
std::string program_lines(const std::string& program, const std::string& err) {
  std::string lines;
  std::size_t at = 0;
  const std::string text = without_carriage_returns(err);
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end == std::string::npos ? end : end - at + 1);
    if (line.starts_with(program + ": ")) {
      lines += line;
    }
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return lines;
}

// One outcome of TLS with mosquitto's listener.
struct WineTlsRow {
  const char* name;
  const char* served;       // the listener's certificate (TlsMaterial::cert); nullptr: plain
  bool require_certificate; // the listener wants a client certificate
  const char* host;         // -h
  std::vector<std::string> options;
  const char* failure; // the line's start after "failed: "; nullptr: the run succeeds
};

const WineTlsRow WINE_TLS_ROWS[] = {
    {"TrustedByFileAtAnAddress", "server", false, "127.0.0.1", {"--cafile", "@ca"}, nullptr},
    {"TrustedByFileByName", "server", false, "localhost", {"--cafile", "@ca"}, nullptr},
    {"UnknownAuthority",
     "stranger",
     false,
     "127.0.0.1",
     {"--cafile", "@ca"},
     "the broker's certificate is not trusted (unable to get local issuer certificate): give the "
     "certificate of the authority that signed it with --cafile or --capath"},
    // The system's store of Wine's prefix does not hold the test authority.
    {"NotInTheSystemStore",
     "server",
     false,
     "127.0.0.1",
     {"--tls"},
     "the broker's certificate is not trusted ("},
    // The file's authority, not the broker's, trusted nowhere else.
    {"AnotherAuthorityInTheFile",
     "server",
     false,
     "127.0.0.1",
     {"--cafile", "@other-ca"},
     "the broker's certificate is not trusted ("},
    {"NameMismatchByAddress",
     "elsewhere",
     false,
     "127.0.0.1",
     {"--cafile", "@ca"},
     "the broker's certificate is not for 127.0.0.1 (a name mismatch): give -h a name or address "
     "that the certificate holds"},
    {"NameMismatchByName",
     "elsewhere",
     false,
     "localhost",
     {"--cafile", "@ca"},
     "the broker's certificate is not for localhost (a name mismatch): give -h a name or address "
     "that the certificate holds"},
    {"Expired",
     "expired",
     false,
     "127.0.0.1",
     {"--cafile", "@ca"},
     "the broker's certificate has expired (on 2020-12-31 00:00:00 UTC): the broker needs a new "
     "one"},
    {"ClientCertificateRequiredAndMissing",
     "server",
     true,
     "127.0.0.1",
     {"--cafile", "@ca"},
     "the broker requires a client certificate: give --cert FILE and --key FILE"},
    {"PlainListener",
     nullptr,
     false,
     "127.0.0.1",
     {"--cafile", "@ca"},
     "the broker ended the connection during the TLS handshake (is the port its TLS port?)"},
    {"CafileMissing",
     "server",
     false,
     "127.0.0.1",
     {"--cafile", "/nonexistent/ca.pem"},
     "--cafile /nonexistent/ca.pem cannot be used (No such file or directory)"},
    {"CafileWithoutCertificates",
     "server",
     false,
     "127.0.0.1",
     {"--cafile", "@key:server"},
     "--cafile "},
    {"ClientCertificateRequiredAndGiven",
     "server",
     true,
     "127.0.0.1",
     {"--cafile", "@ca", "--cert", "@cert:client", "--key", "@key:client"},
     nullptr},
    {"ClientCertificateOfAnotherAuthority",
     "server",
     true,
     "127.0.0.1",
     {"--cafile", "@ca", "--cert", "@cert:foreign", "--key", "@key:foreign"},
     "the broker did not accept the client certificate of --cert ("},
    {"KeyNotTheCertificates",
     "server",
     true,
     "127.0.0.1",
     {"--cafile", "@ca", "--cert", "@cert:client", "--key", "@key:server"},
     "--key "},
    // This build takes RSA keys only.
    {"EcKey",
     "server",
     true,
     "127.0.0.1",
     {"--cafile", "@ca", "--cert", "@cert:client", "--key", "@ec-key:client"},
     "--key "},
};

class WindowsTlsTest : public WindowsTest, public testing::WithParamInterface<WineTlsRow> {
protected:
  void SetUp() override {
    ASSERT_TRUE(tls_material().made()) << tls_material().failure();
    WindowsTest::SetUp();
  }

  void configure(Mosquitto& broker) override {
    const WineTlsRow& row = GetParam();
    if (row.served != nullptr) {
      broker.use_tls({tls_material().ca(), tls_material().cert(row.served),
                      tls_material().key(row.served), row.require_certificate, ""});
    }
  }

  // A failed run: exit 1, the one line of the program's, nothing of MQTT
  // at the broker (so no password reached it).
  void expect_failed(const char* program, const ProgramResult& run) {
    const WineTlsRow& row = GetParam();
    EXPECT_EQ(run.exit_code, 1) << run.err;
    const std::string lines = program_lines(program, run.err);
    const std::string line = std::string(program) + ": TLS with the broker at " + row.host + ":" +
                             PORT_TEXT + " failed: " + row.failure;
    EXPECT_TRUE(lines.starts_with(line)) << run.err << "\nnot starting with\n" << line;
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << run.err;
    EXPECT_EQ(broker().log().find(" as pubme"), std::string::npos) << broker().log();
    EXPECT_EQ(broker().log().find(" as 123456"), std::string::npos) << broker().log();
  }
};

TEST_P(WindowsTlsTest, BothPrograms) {
  const WineTlsRow& row = GetParam();
  if (row.failure == nullptr) {
    expect_both_served({PROGRAMS, {}, tls_at(row.host, row.options), "tls", client_tls()});
    return;
  }
  const auto poke = run_program(
      ENV_PROGRAM,
      exe("sensorpoke", tls_at(row.host, row.options, examples::worked_command_on(COMMAND_TOPIC))),
      RUN_TIMEOUT);
  // Without a broker's answer the "Error" line comes first.
  EXPECT_EQ(without_carriage_returns(poke.out),
            "Error\n" + examples::worked_echo_on(COMMAND_TOPIC));
  expect_failed("sensorpoke", poke);
  const auto watch =
      run_program(ENV_PROGRAM, exe("sensorwatch", tls_at(row.host, row.options)), RUN_TIMEOUT);
  EXPECT_EQ(watch.out, "");
  expect_failed("sensorwatch", watch);
}

INSTANTIATE_TEST_SUITE_P(Mosquitto, WindowsTlsTest, testing::ValuesIn(WINE_TLS_ROWS),
                         named_rows::row_name);

// A folder of OpenSSL's hashed names means nothing to Windows: --capath is
// a command line this build cannot run, refused before anything connects
// (exit 2), with what to give instead.
TEST_F(WindowsTest, CapathIsRefusedWithWhatToGiveInstead) {
  ASSERT_TRUE(tls_material().made()) << tls_material().failure();
  for (const std::string program : {"sensorpoke", "sensorwatch"}) {
    std::vector<std::string> args{"--capath", tls_material().ca_folder()};
    if (program == "sensorpoke") {
      const std::vector<std::string> command = examples::worked_command_on(COMMAND_TOPIC);
      args.insert(args.end(), command.begin(), command.end());
    }
    const auto run = run_program(ENV_PROGRAM, exe(program, args), RUN_TIMEOUT);
    EXPECT_EQ(run.exit_code, 2) << program << ": " << run.err;
    EXPECT_EQ(program_lines(program, run.err),
              program +
                  ": --capath: this program takes its authorities from --cafile FILE, or from "
                  "the system's store with --tls; try " +
                  program + " --help\n");
    EXPECT_EQ(run.out, "") << program;
  }
}

// Runs started together as one client over TLS, the broker taking one
// session over from another: no run that exited 0 lost its command.
class WindowsTlsOverlapTest : public WindowsTest {
protected:
  void SetUp() override {
    ASSERT_TRUE(tls_material().made()) << tls_material().failure();
    WindowsTest::SetUp();
  }

  void configure(Mosquitto& broker) override {
    broker.use_tls({tls_material().ca(), tls_material().cert("server"),
                    tls_material().key("server"), false, ""});
  }
};

TEST_F(WindowsTlsOverlapTest, NoRunThatExitedZeroLostItsCommand) {
  constexpr OverlapRounds ROUNDS{.rounds = 5, .per_round = 10};
  std::vector<std::string> extra = client_tls();
  extra.insert(extra.end(), OVERLAP_SUBSCRIBER_FORMAT.begin(), OVERLAP_SUBSCRIBER_FORMAT.end());
  auto listener = start_subscriber(COMMAND_TOPIC, ROUNDS.runs(), "windows-tls", extra);
  ASSERT_FALSE(HasFailure());
  // The runs as env starts them: Wine's words, the .exe, its options.
  std::vector<std::string> words = exe("sensorpoke", tls_at(BROKER_TEXT, {"--cafile", "@ca"}));
  const OverlapFigures figures = run_overlapping(ENV_PROGRAM, COMMAND_TOPIC, ROUNDS.rounds,
                                                 ROUNDS.per_round, *listener, words);
  std::printf("sensorpoke.exe under Wine over TLS, %d rounds of %d runs together: %s\n",
              ROUNDS.rounds, ROUNDS.per_round, describe(figures).c_str());
  EXPECT_EQ(figures.lost_but_zero, 0) << describe(figures);
  EXPECT_EQ(figures.other_endings, 0) << figures.first_other;
  EXPECT_GT(figures.exited_zero, 0) << describe(figures);
}

// The scripted TLS broker (scripted_tls_broker.hpp) on the test's port,
// with mosquitto stopped meanwhile.
class WindowsScriptedTlsTest : public WindowsTest {
protected:
  void SetUp() override {
    ASSERT_TRUE(tls_material().made()) << tls_material().failure();
    WindowsTest::SetUp();
    if (!IsSkipped()) {
      broker().stop();
    }
  }
};

// What sensorpoke.exe sent once TLS was up, with each certificate and
// TLS version of the scripted broker: the CONNECT with its password when
// the broker was verified, not one byte when it was not, and its line.
struct WineBeforeVerificationRow {
  const char* name;
  const char* served;
  const char* highest_version; // tls_broker.py --highest-version ("": its default)
  const char* failure;         // nullptr: verified
};

const WineBeforeVerificationRow WINE_BEFORE_VERIFICATION_ROWS[] = {
    {"Trusted", "server", "", nullptr},
    {"UnknownAuthority", "stranger", "", "the broker's certificate is not trusted ("},
    {"NameMismatch", "elsewhere", "",
     "the broker's certificate is not for 127.0.0.1 (a name mismatch)"},
    {"Expired", "expired", "", "the broker's certificate has expired (on 2020-12-31 00:00:00 UTC)"},
    {"OnlyTls11AtTheBroker", "server", "1.1",
     "the broker and this program have no TLS version in common ("},
    {"OnlyTls10AtTheBroker", "server", "1.0",
     "the broker and this program have no TLS version in common ("},
};

class WindowsPasswordBeforeVerification
    : public WindowsScriptedTlsTest,
      public testing::WithParamInterface<WineBeforeVerificationRow> {};

TEST_P(WindowsPasswordBeforeVerification, Sensorpoke) {
  const WineBeforeVerificationRow& row = GetParam();
  std::vector<std::string> options;
  if (*row.highest_version != '\0') {
    options = {"--highest-version", row.highest_version};
  }
  ScriptedTlsBroker scripted(tls_material(), WINDOWS_PORT, row.served, "joined", {}, options);
  ASSERT_TRUE(scripted.listening(WAIT)) << scripted.process().err();
  const fs::path password = broker().folder() / "tls-password";
  std::ofstream(password) << "never-before-verified\n";
  StartedProgram poke(ENV_PROGRAM,
                      exe("sensorpoke", tls_at(BROKER_TEXT,
                                               {"--cafile", "@ca", "-u", "tls-user",
                                                "--password-file", password.string()},
                                               examples::worked_command_on(COMMAND_TOPIC))));
  if (row.failure == nullptr) {
    // The scripted broker answers no PINGREQ: the CONNECT is waited for.
    const auto give_up = std::chrono::steady_clock::now() + WAIT;
    while (scripted.record().find("never-before-verified") == std::string::npos &&
           std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(20ms);
    }
    poke.stop();
    EXPECT_NE(scripted.record().find("never-before-verified"), std::string::npos);
    return;
  }
  ASSERT_TRUE(poke.wait_exit(RUN_TIMEOUT)) << poke.err();
  poke.stop();
  EXPECT_EQ(poke.result().exit_code, 1) << poke.err();
  const std::string lines = program_lines("sensorpoke", poke.err());
  const std::string line = "sensorpoke: TLS with the broker at " + BROKER_TEXT + ":" + PORT_TEXT +
                           " failed: " + row.failure;
  EXPECT_TRUE(lines.starts_with(line)) << poke.err() << "\nnot starting with\n" << line;
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << poke.err();
  // Schannel completes the handshake before the program's own checks, so
  // the broker's side may see a completed handshake and then the end; it
  // still decrypted nothing.
  EXPECT_TRUE(scripted.process().wait_exit(WAIT)) << scripted.process().out();
  EXPECT_EQ(scripted.record(), "");
}

INSTANTIATE_TEST_SUITE_P(ScriptedBroker, WindowsPasswordBeforeVerification,
                         testing::ValuesIn(WINE_BEFORE_VERIFICATION_ROWS), named_rows::row_name);

// TLS records cut the stream anywhere or join packets: each build of the
// monitor prints every report of it, the broker sending nothing after it
// (no PINGRESP either), so a monitor that waited on the socket while
// decrypted bytes were held would print nothing more.
struct WineRecordRow {
  const char* name;
  const char* records; // tls_broker.py --records
  const char* build;   // the folder of the .exe files
};

const WineRecordRow WINE_RECORD_ROWS[] = {
    {"ByteByByte", "split", "windows"},
    {"AllInOne", "joined", "windows"},
    {"ByteByByteKeepAlive", "split", "windows_keep_alive"},
    {"AllInOneKeepAlive", "joined", "windows_keep_alive"},
};

class WindowsTlsRecords : public WindowsScriptedTlsTest,
                          public testing::WithParamInterface<WineRecordRow> {};

TEST_P(WindowsTlsRecords, EveryReportPrints) {
  ScriptedTlsBroker scripted(tls_material(), WINDOWS_PORT, "server", GetParam().records,
                             scripted_tls::REPORT_STREAM);
  ASSERT_TRUE(scripted.listening(WAIT)) << scripted.process().err();
  StartedProgram watch(ENV_PROGRAM,
                       exe_in(WINDOWS_BUILD / "test-programs" / GetParam().build, "sensorwatch",
                              tls_at(BROKER_TEXT, {"--cafile", "@ca"})));
  EXPECT_TRUE(watch.wait_out_lines(3, WAIT)) << watch.out() << watch.err();
  EXPECT_TRUE(watch.wait_err_contains("not shown", WAIT)) << watch.err();
  watch.stop();
  EXPECT_EQ(without_carriage_returns(watch.out()), scripted_tls::REPORT_LINES);
  EXPECT_EQ(without_carriage_returns(watch.err()), scripted_tls::REFUSED_LINE);
}

INSTANTIATE_TEST_SUITE_P(ScriptedBroker, WindowsTlsRecords, testing::ValuesIn(WINE_RECORD_ROWS),
                         named_rows::row_name);

// The broker's ends over TLS (scripted_tls::END_ROWS).
class WindowsTlsEnd : public WindowsScriptedTlsTest,
                      public testing::WithParamInterface<scripted_tls::EndRow> {};

TEST_P(WindowsTlsEnd, EndsTheMonitorWithItsLine) {
  ScriptedTlsBroker scripted(tls_material(), WINDOWS_PORT, "server", "joined",
                             {mqtt_bytes::publish(examples::LIGHT.topic, examples::LIGHT.payload)},
                             {"--end", GetParam().end});
  ASSERT_TRUE(scripted.listening(WAIT)) << scripted.process().err();
  const auto watch = run_program(
      ENV_PROGRAM, exe("sensorwatch", tls_at(BROKER_TEXT, {"--cafile", "@ca"})), RUN_TIMEOUT);
  EXPECT_EQ(watch.exit_code, 1) << watch.err;
  EXPECT_EQ(without_carriage_returns(watch.out), examples::LIGHT.line);
  EXPECT_EQ(without_carriage_returns(watch.err), "sensorwatch: " + std::string(GetParam().reason) +
                                                     " at " + BROKER_TEXT + ":" + PORT_TEXT +
                                                     "; exiting\n");
}

INSTANTIATE_TEST_SUITE_P(ScriptedBroker, WindowsTlsEnd, testing::ValuesIn(scripted_tls::END_ROWS),
                         named_rows::row_name);

// sensorpoke.exe's end over TLS: the PINGRESP, then its close_notify
// before the TCP end; CONNECT, PUBLISH and PINGREQ and nothing after.
TEST_F(WindowsScriptedTlsTest, SensorpokeSendsCloseNotifyAfterThePingresp) {
  ScriptedTlsBroker scripted(tls_material(), WINDOWS_PORT, "server", "joined", {}, {"--pings"});
  ASSERT_TRUE(scripted.listening(WAIT)) << scripted.process().err();
  const auto poke =
      run_program(ENV_PROGRAM,
                  exe("sensorpoke", tls_at(BROKER_TEXT, {"--cafile", "@ca"},
                                           examples::worked_command_on(COMMAND_TOPIC))),
                  RUN_TIMEOUT);
  EXPECT_EQ(poke.exit_code, 0) << poke.err;
  EXPECT_EQ(poke.err, "");
  EXPECT_TRUE(scripted.process().wait_exit(WAIT));
  EXPECT_EQ(scripted.process().out(), "listening\nclosed with close_notify\n");
  const std::string record = scripted.record();
  ASSERT_GE(record.size(), 2U);
  EXPECT_EQ(static_cast<std::uint8_t>(record[0]) >> 4, CONNECT_TYPE);
  EXPECT_EQ(record.substr(record.size() - 2), std::string("\xC0\x00", 2));
}

// cmake --install of the Windows build puts both .exe files at the top of
// the prefix, beside the README and the licence.
TEST_F(WindowsTest, InstallPutsBothExeFilesAtTheTop) {
  const fs::path prefix = WORK_DIR "/install";
  std::error_code ignored;
  fs::remove_all(prefix, ignored);
  const auto run =
      run_program(CMAKE_PROGRAM, {"--install", WINDOWS_BUILD.string(), "--prefix", prefix.string()},
                  RUN_TIMEOUT);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  for (const char* file : {"sensorwatch.exe", "sensorpoke.exe", "README.md", "LICENSE.txt"}) {
    EXPECT_TRUE(fs::is_regular_file(prefix / file)) << file;
  }
  fs::remove_all(prefix, ignored);
}

// The Windows download, made by cpack in a Windows build for the build's
// test port (the windows_zip fixture), unpacked as a user would.
class WindowsZipTest : public WindowsTest {
protected:
  // The zip first, then Wine's checks and mosquitto (which unpacking needs
  // neither of).
  void SetUp() override {
    if (ZIP_BUILD.empty()) {
      GTEST_SKIP()
          << "no Windows zip build: MinGW-w64 was not found when this build was configured";
    }
    // The name carries the one setting that differs from its default.
    const auto zip =
        ZIP_BUILD / ("sensortools-1.0.0+port." + std::to_string(ZIP_PORT) + "-windows-x64.zip");
    ASSERT_TRUE(fs::exists(zip)) << zip << " is missing (the windows_zip fixture makes it)";
    std::error_code ignored;
    fs::remove_all(UNPACKED, ignored);
    fs::create_directories(UNPACKED);
    const auto run = run_program(
        CMAKE_PROGRAM,
        {"-E", "chdir", UNPACKED.string(), CMAKE_PROGRAM, "-E", "tar", "xf", zip.string()},
        RUN_TIMEOUT);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    WindowsTest::SetUp();
  }
  const fs::path ZIP_BUILD = ZIP_BUILD_DIR;
  const fs::path UNPACKED = WORK_DIR "/zip";
};

bool holds_utf16(const std::string& data, const std::string& text) {
  std::string wide;
  for (const char c : text) {
    wide += c;
    wide += '\0';
  }
  return data.find(wide) != std::string::npos;
}

std::uint32_t read_u32(const std::string& data, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4 && at + i < data.size(); ++i) {
    value |= static_cast<std::uint32_t>(static_cast<unsigned char>(data[at + i])) << (8 * i);
  }
  return value;
}

TEST_F(WindowsZipTest, HoldsBothProgramsAtItsTopWithTheirDocuments) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(UNPACKED)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names,
            (std::vector<std::string>{"LICENSE.txt", "README.md", "sensorpoke.1.html",
                                      "sensorpoke.exe", "sensorwatch.1.html", "sensorwatch.exe"}));
  EXPECT_NE(read_file(UNPACKED / "sensorwatch.1.html").find("id=\"CLIENT_IDENTIFIER\""),
            std::string::npos);
  for (const char* name : {"sensorwatch.exe", "sensorpoke.exe"}) {
    SCOPED_TRACE(name);
    const auto data = read_file(UNPACKED / name);
    // The version resource: what Explorer shows as the program's details.
    for (const char* text : {"ProductName", "sensortools", "ProductVersion", "1.0.0",
                             "FileDescription", "sensor gateway"}) {
      EXPECT_TRUE(holds_utf16(data, text)) << text;
    }
    // Stripped: the COFF header points at no symbol table.
    const auto header = read_u32(data, 0x3C);
    ASSERT_EQ(data.compare(header, 4, std::string("PE\0\0", 4)), 0);
    EXPECT_EQ(read_u32(data, header + 12), 0U) << "symbol table offset";
    EXPECT_EQ(read_u32(data, header + 16), 0U) << "symbol count";
  }
}

TEST_F(WindowsZipTest, ProgramsFromTheZipReachTheBroker) {
  auto watch =
      start_subscribed_monitor(ENV_PROGRAM, exe_in(UNPACKED, "sensorwatch", at_broker()), WAIT);
  auto listener = start_subscriber(COMMAND_TOPIC, 1, "zip-sub", {"-N"});
  ASSERT_FALSE(HasFailure());
  const auto run = run_program(
      ENV_PROGRAM,
      exe_in(UNPACKED, "sensorpoke", at_broker({COMMAND_TOPIC, "1", "2", "3", "4", "5", "6"})),
      RUN_TIMEOUT);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  ASSERT_TRUE(listener->wait_exit(WAIT)) << "nothing received";
  EXPECT_EQ(listener->out(), std::string("\x01\x02\x03\x04\x05\x06", 6));
  expect_light_line_from(*watch);
}

} // namespace
