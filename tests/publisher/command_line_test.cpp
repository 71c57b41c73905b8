// Both real programs given command lines: --help and --version answer on
// standard output; a command line that cannot run is one line on standard
// error and status 2, and none of these connects, so that asking a program
// about itself (or mistyping it) never takes the session of a monitor or a
// command that runs under the same client identifier. The options that
// run reach the broker as the exact CONNECT (and SUBSCRIBE, PUBLISH) bytes
// that MQTT 3.1.1 lays out, written out here byte for byte.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "named_rows.hpp"
#include "program_fixture.hpp"

using namespace std::chrono_literals;

namespace {

using named_rows::PrintTo;

const std::string PORT = std::to_string(GROUP_PORT);
const std::string DEFAULT_PORT = std::to_string(GROUP_TEST_DEFAULT_PORT);

const std::string OPTION_HELP_HEAD =
    "Options (each before any other argument):\n"
    "  -h HOST               the broker's host name or address (default 127.0.0.1)\n"
    "  -p PORT               the broker's port (default " +
    DEFAULT_PORT + ")\n";
const std::string OPTION_HELP_TAIL =
    "  -u USER               log in as USER (default: no login)\n"
    "  --password-file FILE  the password, the first line of FILE (default: the file\n"
    "                        password in $CREDENTIALS_DIRECTORY, when there is one)\n"
    "  --cafile FILE         TLS, the broker's certificate verified against the\n"
    "                        authorities in FILE (PEM); the port then defaults to 8883\n"
    "  --capath DIR          TLS, against the authorities in DIR (as c_rehash names them)\n"
    "  --tls                 TLS, against the system's authorities\n"
    "  --cert FILE, --key FILE  with TLS: a client certificate and its key (PEM), for\n"
    "                        a broker that asks for one (the key's default: the file\n"
    "                        key in $CREDENTIALS_DIRECTORY, when there is one)\n"
    "  --help, --version     this text, or the version and the build's settings\n";

const std::string WATCH_HELP =
    "usage: sensorwatch [OPTIONS]\n"
    "Prints one line for each report of a sensor gateway that the MQTT broker\n"
    "forwards to it, until it is stopped or the connection ends.\n" +
    OPTION_HELP_HEAD +
    "  -i CLIENT_ID          the client identifier, 1 to 23 of 0-9 a-z A-Z (default 123456)\n"
    "  -g GATEWAY            the gateway's address, twelve of 0-9 A-F (default 546C0E83455C)\n"
    "  --json                one JSON object a line, with the time, for each report\n"
    "  --time                the UTC time before each report line\n" +
    OPTION_HELP_TAIL + "Manual: man sensorwatch (sensorwatch.1.html in the Windows zip).\n";
const std::string WATCH_VERSION = "sensorwatch 1.0.0 (broker " + DEFAULT_BROKER_TEXT +
                                  ", gateway 546C0E83455C, client id 123456)\n";

const std::string POKE_USAGE =
    "usage: sensorpoke TOPIC B1 B2 B3 B4 B5 B6 [B7 [B8]] (each byte as hexadecimal text)\n";
const std::string POKE_HELP =
    "usage: sensorpoke [OPTIONS] [--] TOPIC B1 B2 B3 B4 B5 B6 [B7 [B8]]\n"
    "Publishes the bytes B1 to B6 (each as hexadecimal text) on TOPIC with QoS 0\n"
    "to the MQTT broker, echoes the topic and the bytes, and exits; B7 and B8\n"
    "are only echoed. A TOPIC that begins with '-' follows \"--\". Exit status 0:\n"
    "the broker took the command; 1: it did not, or whether it did is not known\n"
    "(a line on standard error says why); 2: a command line that cannot run.\n" +
    OPTION_HELP_HEAD +
    "  -i CLIENT_ID          the client identifier, 1 to 23 of 0-9 a-z A-Z (default pubme)\n" +
    OPTION_HELP_TAIL + "Manual: man sensorpoke (sensorpoke.1.html in the Windows zip).\n";
const std::string POKE_VERSION =
    "sensorpoke 1.0.0 (broker " + DEFAULT_BROKER_TEXT + ", client id pubme)\n";

const std::vector<std::string> SIX{"1", "2", "3", "4", "5", "6"};

std::vector<std::string> with(std::vector<std::string> head, const std::vector<std::string>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// Password files the rows name, laid out once for the whole process, in a
// folder of the process's own: cases run side by side, and one's laying out
// must not empty a file that another's program is reading.
const std::filesystem::path FILES =
    std::filesystem::path(GROUP_TEST_PROGRAMS_DIR) / "login-files" / std::to_string(getpid());
std::string file_of(const std::string& name) {
  return (FILES / name).string();
}

class LoginFiles : public testing::Environment {
public:
  void SetUp() override {
    std::filesystem::create_directories(FILES / "credentials");
    write("pw", "pw\n");
    write("pw-crlf", "pw\r\nsecond line\n");
    write("empty", "");
    write("blank-line", "\nafter\n");
    write("too-long", std::string(201, 'x') + "\n");
    write("credentials/password", "cred");
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(FILES, ignored);
  }
  static void write(const std::string& name, const std::string& text) {
    std::ofstream(FILES / name, std::ios::binary) << text;
  }
};
const testing::Environment* const login_files = testing::AddGlobalTestEnvironment(new LoginFiles);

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

std::string watch_refused(const std::string& what) {
  return "sensorwatch: " + what + "; try sensorwatch --help\n";
}
std::string poke_refused(const std::string& what) {
  return "sensorpoke: " + what + "; try sensorpoke --help\n";
}

INSTANTIATE_TEST_SUITE_P(
    Programs, CommandLine,
    testing::Values(
        ArgumentCase{"watch_help", &WATCH_PATH, {"--help"}, 0, WATCH_HELP, ""},
        ArgumentCase{"watch_version", &WATCH_PATH, {"--version"}, 0, WATCH_VERSION, ""},
        ArgumentCase{
            "watch_unknown_option", &WATCH_PATH, {"-x"}, 2, "", watch_refused("unknown option -x")},
        ArgumentCase{"watch_unknown_long_option",
                     &WATCH_PATH,
                     {"--broker", "10.0.0.1"},
                     2,
                     "",
                     watch_refused("unknown option --broker")},
        // A switch takes no value, not even as --json=VALUE.
        ArgumentCase{"watch_json_with_a_value",
                     &WATCH_PATH,
                     {"--json=1"},
                     2,
                     "",
                     watch_refused("unknown option --json=1")},
        ArgumentCase{"watch_stray_word",
                     &WATCH_PATH,
                     {"status"},
                     2,
                     "",
                     watch_refused("status: takes no arguments, only options")},
        ArgumentCase{"watch_word_after_options",
                     &WATCH_PATH,
                     {"-p", PORT, "--", "status"},
                     2,
                     "",
                     watch_refused("status: takes no arguments, only options")},
        // The manual says --help and --version stand alone; once, anything
        // after them went unread and the version was printed.
        ArgumentCase{"watch_help_and_more",
                     &WATCH_PATH,
                     {"--help", "now"},
                     2,
                     "",
                     "sensorwatch: --help takes no other arguments; try sensorwatch --help\n"},
        ArgumentCase{
            "watch_version_and_more",
            &WATCH_PATH,
            {"--version", "extra"},
            2,
            "",
            "sensorwatch: --version takes no other arguments; try sensorwatch --version\n"},
        ArgumentCase{"watch_option_then_help",
                     &WATCH_PATH,
                     {"-p", PORT, "--help"},
                     2,
                     "",
                     "sensorwatch: --help takes no other arguments; try sensorwatch --help\n"},
        ArgumentCase{"watch_host_without_value",
                     &WATCH_PATH,
                     {"-h"},
                     2,
                     "",
                     watch_refused("-h: needs a value")},
        ArgumentCase{"watch_empty_host",
                     &WATCH_PATH,
                     {"-h", ""},
                     2,
                     "",
                     watch_refused("-h: the host is empty")},
        ArgumentCase{"watch_port_zero",
                     &WATCH_PATH,
                     {"-p", "0"},
                     2,
                     "",
                     watch_refused("-p 0: the port must be a number from 1 to 65535")},
        ArgumentCase{"watch_port_past_65535",
                     &WATCH_PATH,
                     {"-p", "65536"},
                     2,
                     "",
                     watch_refused("-p 65536: the port must be a number from 1 to 65535")},
        ArgumentCase{"watch_port_signed",
                     &WATCH_PATH,
                     {"--port=+80"},
                     2,
                     "",
                     watch_refused("--port +80: the port must be a number from 1 to 65535")},
        ArgumentCase{"watch_port_name",
                     &WATCH_PATH,
                     {"-p", "mqtt"},
                     2,
                     "",
                     watch_refused("-p mqtt: the port must be a number from 1 to 65535")},
        ArgumentCase{"watch_empty_client_id",
                     &WATCH_PATH,
                     {"-i", ""},
                     2,
                     "",
                     watch_refused("-i : a client identifier is 1 to 23 characters 0-9, a-z, A-Z")},
        ArgumentCase{"watch_client_id_of_24",
                     &WATCH_PATH,
                     {"-i", std::string(24, 'a')},
                     2,
                     "",
                     watch_refused("-i " + std::string(24, 'a') +
                                   ": a client identifier is 1 to 23 characters 0-9, a-z, A-Z")},
        ArgumentCase{
            "watch_client_id_with_dash",
            &WATCH_PATH,
            {"-i", "watch-1"},
            2,
            "",
            watch_refused("-i watch-1: a client identifier is 1 to 23 characters 0-9, a-z, A-Z")},
        ArgumentCase{"watch_gateway_of_11",
                     &WATCH_PATH,
                     {"-g", "546C0E83455"},
                     2,
                     "",
                     watch_refused("-g 546C0E83455: a gateway is twelve characters 0-9, A-F")},
        ArgumentCase{"watch_gateway_not_hex",
                     &WATCH_PATH,
                     {"-g", "546C0E83455G"},
                     2,
                     "",
                     watch_refused("-g 546C0E83455G: a gateway is twelve characters 0-9, A-F")},
        ArgumentCase{"watch_user_not_utf8",
                     &WATCH_PATH,
                     {"-u", "\xC3("},
                     2,
                     "",
                     watch_refused("-u: the user name is not well-formed UTF-8")},
        // 10 + 2 + 6 + 2 + 178 = 198 bytes of body: 201 with its header.
        ArgumentCase{"watch_user_past_the_buffer",
                     &WATCH_PATH,
                     {"-u", std::string(178, 'u')},
                     2,
                     "",
                     watch_refused("-u: the user name, password and client identifier do not fit a "
                                   "200-byte CONNECT")},
        ArgumentCase{"watch_password_on_the_command_line",
                     &WATCH_PATH,
                     {"-u", "al", "-P", "pw"},
                     2,
                     "",
                     "sensorwatch: -P: a password on the command line can be read by every user "
                     "of this machine; put it in a file and give --password-file FILE\n"},
        ArgumentCase{"watch_password_without_user",
                     &WATCH_PATH,
                     {"--password-file", file_of("pw")},
                     2,
                     "",
                     watch_refused("a password needs a user name (-u USER), as MQTT sends one "
                                   "only with the other")},
        ArgumentCase{"watch_password_file_missing",
                     &WATCH_PATH,
                     {"-u", "al", "--password-file", file_of("none")},
                     2,
                     "",
                     watch_refused("--password-file " + file_of("none") +
                                   ": cannot be read (No such file or directory)")},
        ArgumentCase{
            "watch_password_file_empty",
            &WATCH_PATH,
            {"-u", "al", "--password-file", file_of("empty")},
            2,
            "",
            watch_refused("--password-file " + file_of("empty") + ": its first line is empty")},
        ArgumentCase{"watch_password_first_line_blank",
                     &WATCH_PATH,
                     {"-u", "al", "--password-file", file_of("blank-line")},
                     2,
                     "",
                     watch_refused("--password-file " + file_of("blank-line") +
                                   ": its first line is empty")},
        ArgumentCase{"watch_password_too_long",
                     &WATCH_PATH,
                     {"-u", "al", "--password-file", file_of("too-long")},
                     2,
                     "",
                     watch_refused("--password-file " + file_of("too-long") +
                                   ": the password is too long for a 200-byte packet")},
        ArgumentCase{"watch_password_file_a_folder",
                     &WATCH_PATH,
                     {"-u", "al", "--password-file", FILES.string()},
                     2,
                     "",
                     watch_refused("--password-file " + FILES.string() +
                                   ": cannot be read (Is a directory)")},
        // A client certificate comes with its key, and only over TLS.
        ArgumentCase{"watch_certificate_without_key",
                     &WATCH_PATH,
                     {"--tls", "--cert", file_of("pw")},
                     2,
                     "",
                     watch_refused("--cert: a client certificate needs its key (--key FILE)")},
        ArgumentCase{"watch_key_without_certificate",
                     &WATCH_PATH,
                     {"--cafile", file_of("pw"), "--key", file_of("pw")},
                     2,
                     "",
                     watch_refused("--key: a key needs its client certificate (--cert FILE)")},
        ArgumentCase{"watch_certificate_without_tls",
                     &WATCH_PATH,
                     {"--cert", file_of("pw"), "--key", file_of("pw")},
                     2,
                     "",
                     watch_refused("--cert: a client certificate goes only over TLS: give --cafile "
                                   "FILE, --capath DIR or --tls as well")},
        ArgumentCase{"watch_empty_cafile",
                     &WATCH_PATH,
                     {"--cafile="},
                     2,
                     "",
                     watch_refused("--cafile: the file name is empty")},
        ArgumentCase{"poke_capath_without_value",
                     &POKE_PATH,
                     {"--capath"},
                     2,
                     "",
                     poke_refused("--capath: needs a value")},
        ArgumentCase{"poke_certificate_without_tls", &POKE_PATH,
                     with({"--key", file_of("pw"), "--cert", file_of("pw"), "demo/cmd"}, SIX), 2,
                     "",
                     poke_refused("--cert: a client certificate goes only over TLS: give --cafile "
                                  "FILE, --capath DIR or --tls as well")},
        ArgumentCase{"poke_empty_key", &POKE_PATH,
                     with({"--tls", "--cert", file_of("pw"), "--key", "", "demo/cmd"}, SIX), 2, "",
                     poke_refused("--key: the file name is empty")},
        ArgumentCase{"poke_help", &POKE_PATH, {"--help"}, 0, POKE_HELP, ""},
        ArgumentCase{"poke_version", &POKE_PATH, {"--version"}, 0, POKE_VERSION, ""},
        // An option now, where it was once published as a topic.
        ArgumentCase{"poke_help_with_a_command", &POKE_PATH, with({"--help"}, SIX), 2, "",
                     "sensorpoke: --help takes no other arguments; try sensorpoke --help\n"},
        ArgumentCase{"poke_unknown_option", &POKE_PATH, with({"-x", "demo/cmd"}, SIX), 2, "",
                     poke_refused("unknown option -x")},
        ArgumentCase{"poke_dash_topic_without_end_of_options", &POKE_PATH,
                     with({"-odd/topic"}, SIX), 2, "", poke_refused("unknown option -odd/topic")},
        ArgumentCase{"poke_port_past_65535", &POKE_PATH, with({"-p", "99999", "demo/cmd"}, SIX), 2,
                     "", poke_refused("-p 99999: the port must be a number from 1 to 65535")},
        ArgumentCase{"poke_gateway_is_the_monitors", &POKE_PATH,
                     with({"-g", "546C0E83455C", "demo/cmd"}, SIX), 2, "",
                     poke_refused("unknown option -g")},
        ArgumentCase{"poke_json_is_the_monitors", &POKE_PATH, with({"--json", "demo/cmd"}, SIX), 2,
                     "", poke_refused("unknown option --json")},
        ArgumentCase{"poke_time_is_the_monitors", &POKE_PATH, with({"--time", "demo/cmd"}, SIX), 2,
                     "", poke_refused("unknown option --time")},
        ArgumentCase{"poke_password_on_the_command_line", &POKE_PATH,
                     with({"-P", "pw", "demo/cmd"}, SIX), 2, "",
                     "sensorpoke: -P: a password on the command line can be read by every user "
                     "of this machine; put it in a file and give --password-file FILE\n"},
        ArgumentCase{"poke_stray_word", &POKE_PATH, {"demo/cmd"}, 2, "", POKE_USAGE},
        ArgumentCase{"poke_too_few_bytes",
                     &POKE_PATH,
                     {"demo/cmd", "1", "2", "3", "4", "5"},
                     2,
                     "",
                     POKE_USAGE},
        ArgumentCase{"poke_too_many_bytes", &POKE_PATH,
                     with({"demo/cmd"}, with(SIX, {"7", "8", "9"})), 2, "", POKE_USAGE},
        ArgumentCase{"poke_options_and_no_command", &POKE_PATH, {"-p", PORT}, 2, "", POKE_USAGE},
        ArgumentCase{"poke_none", &POKE_PATH, {}, 2, "", POKE_USAGE}),
    named_rows::row_name);

// --help and --version into an output that takes nothing fail as GNU's
// tools do, where they once exited 0 having printed nothing.
struct LostAnswerCase {
  const char* name;
  const std::string* program;
  const char* option;
  ChildStreams streams;
  std::string err;
};

class LostAnswer : public testing::TestWithParam<LostAnswerCase> {};

TEST_P(LostAnswer, IsALineAndStatusOne) {
  const LostAnswerCase& c = GetParam();
  const ProgramResult result = run_program(*c.program, {c.option}, SOON, c.streams);
  expect_exit_status(result, 1);
  EXPECT_EQ(result.err, c.err);
}

ChildStreams full_output() {
  ChildStreams streams;
  streams.out_file = "/dev/full";
  return streams;
}

INSTANTIATE_TEST_SUITE_P(
    Programs, LostAnswer,
    testing::Values(LostAnswerCase{"watch_help_full", &WATCH_PATH, "--help", full_output(),
                                   "sensorwatch: write error: No space left on device\n"},
                    LostAnswerCase{"watch_version_closed", &WATCH_PATH, "--version",
                                   closed_streams(false, true, false),
                                   "sensorwatch: write error: Bad file descriptor\n"},
                    LostAnswerCase{"poke_version_full", &POKE_PATH, "--version", full_output(),
                                   "sensorpoke: write error: No space left on device\n"},
                    LostAnswerCase{"poke_help_closed", &POKE_PATH, "--help",
                                   closed_streams(false, true, false),
                                   "sensorpoke: write error: Bad file descriptor\n"}),
    named_rows::row_name);

// Command lines that run, and the CONNECT each must send: fixed header
// 10, remaining length, "MQTT" level 4, the flags (user name 80, password
// 40, clean session 02), keep-alive 20, then the client identifier, the
// user name and the password, each behind its 16-bit length.
struct ConnectCase {
  const char* name;
  std::vector<std::string> args;
  Bytes connect;
  const char* credentials; // CREDENTIALS_DIRECTORY for the run, or nullptr
};

const Bytes CONNECT_HEAD{'M', 'Q', 'T', 'T', 0x04};

Bytes connect_packet(std::uint8_t remaining, std::uint8_t flags, const Bytes& payload) {
  Bytes packet{0x10, remaining, 0x00, 0x04};
  packet.insert(packet.end(), CONNECT_HEAD.begin(), CONNECT_HEAD.end());
  packet.insert(packet.end(), {flags, 0x00, 0x14});
  packet.insert(packet.end(), payload.begin(), payload.end());
  return packet;
}

// Sets CREDENTIALS_DIRECTORY for the programs this test starts.
class CredentialsVariable {
public:
  explicit CredentialsVariable(const char* folder) {
    if (folder != nullptr) {
      setenv("CREDENTIALS_DIRECTORY", folder, 1);
    }
  }
  ~CredentialsVariable() { unsetenv("CREDENTIALS_DIRECTORY"); }
  CredentialsVariable(const CredentialsVariable&) = delete;
  CredentialsVariable& operator=(const CredentialsVariable&) = delete;
};

const std::string CREDENTIALS = file_of("credentials");
const std::string NO_CREDENTIALS = file_of("nothing-here");

class MonitorConnect : public ScriptedBrokerTest,
                       public testing::WithParamInterface<ConnectCase> {};

TEST_P(MonitorConnect, SendsTheOptionsInItsConnect) {
  const ConnectCase& c = GetParam();
  const CredentialsVariable variable(c.credentials);
  script_good_broker();
  start_watch(c.args);
  wait_for_loop();
  EXPECT_EQ(broker_.record().packets.front().bytes, c.connect);
  watch_->stop();
  EXPECT_EQ(watch_->err(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Options, MonitorConnect,
    testing::Values(
        ConnectCase{"none", {}, examples::MONITOR_CONNECT, nullptr},
        ConnectCase{
            "broker_as_built", {"-h", "127.0.0.1", "-p", PORT}, examples::MONITOR_CONNECT, nullptr},
        ConnectCase{
            "port_with_leading_zero", {"-p", "0" + PORT}, examples::MONITOR_CONNECT, nullptr},
        ConnectCase{"client_id",
                    {"-i", "Watch7"},
                    connect_packet(0x12, 0x02, {0x00, 0x06, 'W', 'a', 't', 'c', 'h', '7'}),
                    nullptr},
        ConnectCase{"client_id_of_23",
                    {"--id=abcdefghijklmnopqrstuvw"},
                    connect_packet(0x23, 0x02,
                                   examples::around({0x00, 0x17}, "abcdefghijklmnopqrstuvw", {})),
                    nullptr},
        ConnectCase{
            "user_alone",
            {"-u", "al"},
            connect_packet(0x16, 0x82,
                           {0x00, 0x06, '1', '2', '3', '4', '5', '6', 0x00, 0x02, 'a', 'l'}),
            nullptr},
        // 10 + 2 + 6 + 2 + 177 = 197 bytes of body: the whole buffer's 200
        // with its header and two length bytes.
        ConnectCase{"user_filling_the_buffer",
                    {"-u", std::string(177, 'u')},
                    join({{0x10, 0xC5, 0x01, 0x00, 0x04, 'M', 'Q', 'T', 'T', 0x04, 0x82, 0x00,
                           0x14, 0x00, 0x06, '1',  '2',  '3', '4', '5', '6', 0x00, 0xB1},
                          Bytes(177, 'u')}),
                    nullptr},
        ConnectCase{"user_in_utf8",
                    {"-u", "j\xC3\xBCrg"},
                    connect_packet(0x19, 0x82,
                                   {0x00, 0x06, '1', '2', '3', '4', '5', '6', 0x00, 0x05, 'j', 0xC3,
                                    0xBC, 'r', 'g'}),
                    nullptr},
        ConnectCase{"user_and_password_file",
                    {"-u", "al", "--password-file", file_of("pw")},
                    connect_packet(0x1A, 0xC2,
                                   {0x00, 0x06, '1', '2', '3', '4', '5', '6', 0x00, 0x02, 'a', 'l',
                                    0x00, 0x02, 'p', 'w'}),
                    nullptr},
        // The line end, CR LF too, is not part of the password, nor is
        // anything after the first line.
        ConnectCase{"password_file_with_crlf",
                    {"-u", "al", "--password-file=" + file_of("pw-crlf")},
                    connect_packet(0x1A, 0xC2,
                                   {0x00, 0x06, '1', '2', '3', '4', '5', '6', 0x00, 0x02, 'a', 'l',
                                    0x00, 0x02, 'p', 'w'}),
                    nullptr},
        ConnectCase{"password_from_the_credentials",
                    {"-u", "al"},
                    connect_packet(0x1C, 0xC2,
                                   {0x00, 0x06, '1', '2', '3', '4', '5', '6', 0x00, 0x02, 'a', 'l',
                                    0x00, 0x04, 'c', 'r', 'e', 'd'}),
                    CREDENTIALS.c_str()},
        ConnectCase{"password_file_over_the_credentials",
                    {"-u", "al", "--password-file", file_of("pw")},
                    connect_packet(0x1A, 0xC2,
                                   {0x00, 0x06, '1', '2', '3', '4', '5', '6', 0x00, 0x02, 'a', 'l',
                                    0x00, 0x02, 'p', 'w'}),
                    CREDENTIALS.c_str()},
        ConnectCase{"credentials_without_a_password",
                    {},
                    examples::MONITOR_CONNECT,
                    NO_CREDENTIALS.c_str()}),
    named_rows::row_name);

// -g: the three SUBSCRIBEs name the given gateway, upper-cased, and its
// reports print while the build's gateway's no longer match.
TEST_F(ScriptedBrokerTest, MonitorSubscribesToTheGatewayGiven) {
  script_good_broker();
  start_watch({"-g", "0a1b2c3d4e5f"});
  wait_for_loop();
  const auto subscribes = broker_.record().of_type(SUBSCRIBE_TYPE);
  ASSERT_EQ(subscribes.size(), 3U);
  EXPECT_EQ(subscribes[0].bytes, examples::around({0x82, 0x1B, 0x00, 0x01, 0x00, 0x16},
                                                  "0A1B2C3D4E5F/LIGHT/RES", {0x00}));
  EXPECT_EQ(subscribes[1].bytes, examples::around({0x82, 0x21, 0x00, 0x01, 0x00, 0x1C},
                                                  "0A1B2C3D4E5F/TEMPERATURE/RES", {0x00}));
  EXPECT_EQ(subscribes[2].bytes,
            examples::around({0x82, 0x18, 0x00, 0x01, 0x00, 0x13}, "0A1B2C3D4E5F/IO/RES", {0x00}));
  ASSERT_TRUE(broker_.send(publish("546C0E83455C/LIGHT/RES", LIGHT_REPORT)));
  ASSERT_TRUE(broker_.send(publish("0A1B2C3D4E5F/IO/RES", IO_REPORT)));
  ASSERT_TRUE(watch_->wait_out_contains(IO_LINE, SOON)) << watch_->out();
  EXPECT_EQ(watch_->out(), IO_LINE);
}

class PublisherConnect : public ScriptedBrokerTest,
                         public testing::WithParamInterface<ConnectCase> {};

TEST_P(PublisherConnect, SendsTheOptionsInItsConnect) {
  const ConnectCase& c = GetParam();
  const CredentialsVariable variable(c.credentials);
  broker_.reply_once(CONNECT_TYPE, connack(0));
  broker_.answer_pings(true);
  const ProgramResult result = run_program(POKE_PATH, at_broker(c.args), SOON);
  expect_exit_status(result, 0);
  EXPECT_EQ(result.err, "");
  const auto packets = broker_.record().packets;
  ASSERT_FALSE(packets.empty());
  EXPECT_EQ(packets.front().bytes, c.connect);
}

const Bytes POKE_ID{0x00, 0x05, 'p', 'u', 'b', 'm', 'e'};

INSTANTIATE_TEST_SUITE_P(
    Options, PublisherConnect,
    testing::Values(
        ConnectCase{"none", examples::WORKED_COMMAND, examples::PUBLISHER_CONNECT, nullptr},
        ConnectCase{"client_id", with({"-i", "cmd7"}, examples::WORKED_COMMAND),
                    connect_packet(0x10, 0x02, {0x00, 0x04, 'c', 'm', 'd', '7'}), nullptr},
        ConnectCase{"login",
                    with({"-u", "bob", "--password-file", file_of("pw"), "-p", PORT},
                         examples::WORKED_COMMAND),
                    connect_packet(0x1A, 0xC2,
                                   {0x00, 0x05, 'p', 'u', 'b', 'm', 'e', 0x00, 0x03, 'b', 'o', 'b',
                                    0x00, 0x02, 'p', 'w'}),
                    nullptr},
        ConnectCase{"password_from_the_credentials", with({"-u", "bob"}, examples::WORKED_COMMAND),
                    connect_packet(0x1C, 0xC2,
                                   {0x00, 0x05, 'p', 'u', 'b', 'm', 'e', 0x00, 0x03, 'b', 'o', 'b',
                                    0x00, 0x04, 'c', 'r', 'e', 'd'}),
                    CREDENTIALS.c_str()}),
    named_rows::row_name);

// "--" ends the options, so that a topic may begin with "-"; whatever
// follows the topic is a byte argument, even when it looks like an option.
TEST_F(ScriptedBrokerTest, PublisherTakesADashTopicAfterTheEndOfOptions) {
  broker_.reply_once(CONNECT_TYPE, connack(0));
  broker_.answer_pings(true);
  const ProgramResult result = run_program(
      POKE_PATH, at_broker({"-i", "cmd7", "--", "-odd/t", "1", "2", "3", "-4", "5", "6"}), SOON);
  expect_exit_status(result, 0);
  EXPECT_EQ(result.out, "-odd/t1\n2\n3\n252\n5\n6\n");
  const auto publishes = broker_.record().of_type(PUBLISH_TYPE);
  ASSERT_EQ(publishes.size(), 1U);
  EXPECT_EQ(publishes[0].bytes, (Bytes{0x30, 0x0E, 0x00, 0x06, '-', 'o', 'd', 'd', '/', 't', 0x01,
                                       0x02, 0x03, 0xFC, 0x05, 0x06}));
}

} // namespace
