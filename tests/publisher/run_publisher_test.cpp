// The whole run in-process over a scripted link: what reaches standard
// output, the one line on standard error and the exit status, for failures
// that a real socket cannot be made to show on cue (a send that fails or
// takes only part of a packet) and for runs where several things fail.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "examples.hpp"
#include "named_rows.hpp"
#include "publisher.hpp"
#include "scripted_link.hpp"

namespace {

// The exit statuses as the manual page gives them, not the code's constants.
constexpr int STATUS_DELIVERED = 0;
// --help and --version.
constexpr int STATUS_ANSWERED = 0;
constexpr int STATUS_NOT_DELIVERED = 1;
// Kept apart from a failed delivery, so a caller can tell a wrong command line from a broker that
// did not take the command.
constexpr int STATUS_USAGE = 2;

using named_rows::PrintTo;

// A CONNACK: packet type 0x20, two bytes to follow, the flags, and the return code, where 0 means
// accepted.
const LinkBytes CONNACK_ACCEPTED{0x20, 0x02, 0x00, 0x00};
const LinkBytes CONNACK_REFUSED_5{0x20, 0x02, 0x00, 0x05};
// The spellings are mixed on purpose: bare digits, lower and upper case, and a 0x prefix.
// SIX_VALUES is their echo in decimal.
const std::vector<std::string> SIX_BYTES{"1", "2", "a0", "FF", "0x10", "7"};
// The echo puts no line end between the topic and the first value, so the expected output is the
// topic joined directly to this text, as in "demo/cmd1".
const std::string SIX_VALUES = "1\n2\n160\n255\n16\n7\n";
// Only the first part of the usage line; tests that compare the whole line add the rest.
const std::string USAGE = "usage: sensorpoke TOPIC B1 B2 B3 B4 B5 B6 [B7 [B8]]";

// What one run left behind. The status starts at -1, which no test here expects, so an outcome
// that was never filled in cannot pass for a delivery.
struct RunOutcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Plays the script, then calls run_publisher in this process with "sensorpoke" as the program name
// before args. Afterwards link_record() tells what the run did with the link, which is why tests
// read it after this call and before the next one.
RunOutcome run_on_link(const LinkScript& script, const std::vector<std::string>& args) {
  play_link_script(script);
  std::vector<const char*> argv{"sensorpoke"};
  for (const std::string& arg : args) {
    // These pointers go into the strings of args, which outlive the call and are not changed
    // during it.
    argv.push_back(arg.c_str());
  }
  RunOutcome outcome;
  // Both captures must begin before the run and be collected after it; GoogleTest allows one
  // capture per stream at a time, so a run that left one open would break the next.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  outcome.status = run_publisher(static_cast<int>(argv.size()), argv.data());
  outcome.out = testing::internal::GetCapturedStdout();
  outcome.err = testing::internal::GetCapturedStderr();
  return outcome;
}

// Builds the arguments after the program name: the topic and byte_count byte texts.
std::vector<std::string> command(const std::string& topic, std::size_t byte_count = 6) {
  std::vector<std::string> args{topic};
  args.insert(args.end(), SIX_BYTES.begin(), SIX_BYTES.end());
  // The resize cuts or pads the six bytes. A count of 0 leaves the topic alone, 5 drops the last
  // byte, and 9 adds three times "1".
  args.resize(1 + byte_count, "1");
  return args;
}

// Exactly one line on standard error, holding `phrase`.
void expect_one_line_with(const std::string& err, const std::string& phrase) {
  EXPECT_NE(err.find(phrase), std::string::npos) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  // With the count of line ends at one, a line end in last place means there is no unfinished text
  // after the line. The check for empty comes first because back() needs at least one character.
  EXPECT_TRUE(!err.empty() && err.back() == '\n') << err;
}

const LinkBytes PINGREQ{0xC0, 0x00};
const LinkBytes PINGRESP{0xD0, 0x00};

// Runs the broker proves delivered by its PINGRESP, whatever comes before
// that answer or however the connection ends after it.
struct DeliveredCase {
  const char* name;
  LinkBytes ping_answer; // what the broker sends after the PINGREQ
  LinkEnding ending = LINK_ENDED_CLEANLY;
};

class PublisherDelivered : public testing::TestWithParam<DeliveredCase> {};

TEST_P(PublisherDelivered, SendsConnectPublishAndPingreqAndExitsZero) {
  const DeliveredCase& c = GetParam();
  LinkScript script;
  script.answer = CONNACK_ACCEPTED;
  script.ping_answer = c.ping_answer;
  script.ending = c.ending;
  const RunOutcome outcome = run_on_link(script, command("demo/cmd"));
  EXPECT_EQ(outcome.status, STATUS_DELIVERED);
  EXPECT_EQ(outcome.out, "demo/cmd" + SIX_VALUES);
  EXPECT_EQ(outcome.err, "");
  ASSERT_EQ(link_record().sent.size(), 3u);
  EXPECT_EQ(link_record().sent[0], examples::PUBLISHER_CONNECT);
  EXPECT_EQ(link_record().sent[1].size(), 18u);
  EXPECT_EQ(link_record().sent[2], PINGREQ);
  EXPECT_EQ(link_record().opens, 1);
  EXPECT_EQ(link_record().finishes, 1);
  EXPECT_EQ(link_record().closes, 1);
}

// 200 bytes of a PUBLISH body: more than the packet buffer holds.
LinkBytes with_long_packet_first(const LinkBytes& after) {
  LinkBytes bytes{0x30, 0xC8, 0x01};
  bytes.resize(bytes.size() + 200, 0x61);
  bytes.insert(bytes.end(), after.begin(), after.end());
  return bytes;
}

INSTANTIATE_TEST_SUITE_P(
    Runs, PublisherDelivered,
    testing::Values(DeliveredCase{"pingresp", PINGRESP},
                    DeliveredCase{"stray_publish_first",
                                  {0x30, 0x05, 0x00, 0x01, 0x74, 0x01, 0x02, 0xD0, 0x00}},
                    DeliveredCase{"packet_too_long_first", with_long_packet_first(PINGRESP)},
                    // The broker had read the PUBLISH; its end does not undo that.
                    DeliveredCase{"reset_after_the_pingresp", PINGRESP, LINK_ENDING_RESET},
                    DeliveredCase{"no_end_after_the_pingresp", PINGRESP, LINK_ENDING_NOT_IN_TIME}),
    named_rows::row_name);

// What the link reports for each send, in order, and the words that must appear in the error line.
struct SendCase {
  const char* name;
  std::vector<std::int32_t> send_results; // CONNECT, then PUBLISH
  const char* phrase;
};

class PublisherSendFailure : public testing::TestWithParam<SendCase> {};

// The broker's answer is an acceptance in each row, so the send is the one thing that can go wrong
// before the error line is written.
TEST_P(PublisherSendFailure, ExitsOneWithTheFailedSendNamed) {
  const SendCase& c = GetParam();
  LinkScript script;
  script.answer = CONNACK_ACCEPTED;
  script.send_results = c.send_results;
  const RunOutcome outcome = run_on_link(script, command("demo/cmd"));
  EXPECT_EQ(outcome.status, STATUS_NOT_DELIVERED);
  // Standard output stays as on a good run, and the run still goes on to
  // the PUBLISH after a failed CONNECT.
  EXPECT_EQ(outcome.out, "demo/cmd" + SIX_VALUES);
  expect_one_line_with(outcome.err, c.phrase);
  // The link records a packet even when its send is scripted to fail, so two entries show that
  // both sends were tried.
  EXPECT_EQ(link_record().sent.size(), 2u);
  EXPECT_EQ(link_record().closes, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Sends, PublisherSendFailure,
    testing::Values(SendCase{"connect_error", {-1}, "sending the CONNECT"},
                    SendCase{"connect_one_byte_short", {18}, "sending the CONNECT"},
                    SendCase{"connect_nothing_taken", {0}, "sending the CONNECT"},
                    // A send fails on a reset: the broker had gone.
                    SendCase{"publish_error",
                             {SEND_WHOLE, -1},
                             "the broker dropped the connection before it took the command (it "
                             "had ended the connection before the PUBLISH)"},
                    SendCase{"publish_one_byte_short", {SEND_WHOLE, 17}, "sending the PUBLISH"},
                    // The CONNECT failure comes first and is the one told.
                    SendCase{"both_fail", {-1, -1}, "sending the CONNECT"}),
    named_rows::row_name);

// A run in which one or more things go wrong. The phrase belongs to the failure that must be told,
// and the expected output is complete, with the "Error" line where there is one.
struct FirstFailureCase {
  const char* name;
  LinkScript script;
  std::vector<std::string> args;
  int status;
  std::string out;
  std::string phrase;
};

class PublisherFirstFailure : public testing::TestWithParam<FirstFailureCase> {};

// Since standard error must hold exactly one line, a later failure that was reported too would
// fail the row, even if the right phrase was there.
TEST_P(PublisherFirstFailure, TellsOnlyTheFirstFailure) {
  const FirstFailureCase& c = GetParam();
  const RunOutcome outcome = run_on_link(c.script, c.args);
  EXPECT_EQ(outcome.status, c.status);
  EXPECT_EQ(outcome.out, c.out);
  expect_one_line_with(outcome.err, c.phrase);
  // The link is closed once however the run failed, and also when the broker was not reachable at
  // all.
  EXPECT_EQ(link_record().closes, 1);
}

LinkScript unreachable() {
  LinkScript script;
  script.reachable = false;
  return script;
}

// An unreachable broker whose link tells `failure` of its open.
LinkScript unreachable_as(const char* host, const char* endpoint, const char* failure,
                          bool unresolved, bool beyond_host) {
  LinkScript script = unreachable();
  script.host = host;
  script.endpoint = endpoint;
  script.failure = failure;
  script.unresolved = unresolved;
  script.beyond_host = beyond_host;
  return script;
}

// The broker sends these bytes, and the link is then in the state given by after. An empty answer
// with LINK_UP is therefore a silent broker, and with LINK_CLOSED one that hung up without a word.
// An empty list of sends scripts no send result.
LinkScript answering(LinkBytes answer, LinkStatus after = LINK_UP,
                     std::vector<std::int32_t> sends = {}) {
  LinkScript script;
  script.answer = std::move(answer);
  script.after_answer = after;
  script.send_results = std::move(sends);
  return script;
}

// One byte more than the longest topic that fits the PUBLISH buffer, which is 189.
const std::string LONG_TOPIC(190, 't');

// The broker ends the connection (LINK_CLOSED, LINK_BROKEN), or stays
// silent (LINK_UP), after the PINGREQ instead of answering it.
LinkScript no_pingresp(LinkStatus after) {
  LinkScript script = answering(CONNACK_ACCEPTED, after);
  script.ping_answer = {};
  return script;
}

// The broker accepts, but the check before the PUBLISH finds the connection in this state.
LinkScript ended_at_check(LinkStatus status) {
  LinkScript script = answering(CONNACK_ACCEPTED);
  script.at_check = status;
  return script;
}

// Without the program name in front, because it is searched for within the line and not compared
// with the whole of it.
const std::string DROPPED = "the broker dropped the connection before it took the command";

INSTANTIATE_TEST_SUITE_P(
    Runs, PublisherFirstFailure,
    testing::Values(
        FirstFailureCase{"unreachable", unreachable(), command("demo/cmd"), STATUS_NOT_DELIVERED,
                         "Error\ndemo/cmd" + SIX_VALUES, "broker at 192.0.2.7:41234 not reachable"},
        // A literal that its one failed address repeats keeps the plain line;
        // a name adds each address and why; an IPv6 host is bracketed.
        FirstFailureCase{
            "unreachable_ipv6_literal",
            unreachable_as("::1", "[::1]:41234", "::1: Connection refused", false, false),
            command("demo/cmd"), STATUS_NOT_DELIVERED, "Error\ndemo/cmd" + SIX_VALUES,
            "sensorpoke: broker at [::1]:41234 not reachable\n"},
        FirstFailureCase{"unreachable_by_name",
                         unreachable_as("localhost", "localhost:41234",
                                        "::1: Connection refused; 127.0.0.1: no answer within 10 s",
                                        false, true),
                         command("demo/cmd"), STATUS_NOT_DELIVERED, "Error\ndemo/cmd" + SIX_VALUES,
                         "sensorpoke: broker at localhost:41234 not reachable (::1: Connection "
                         "refused; 127.0.0.1: no answer within 10 s)\n"},
        FirstFailureCase{"unresolved",
                         unreachable_as("nosuchhost.invalid", "nosuchhost.invalid:41234",
                                        "Name or service not known", true, true),
                         command("demo/cmd"), STATUS_NOT_DELIVERED, "Error\ndemo/cmd" + SIX_VALUES,
                         "sensorpoke: the broker's host nosuchhost.invalid does not resolve (Name "
                         "or service not known)\n"},
        FirstFailureCase{"unreachable_and_topic_too_long", unreachable(), command(LONG_TOPIC),
                         STATUS_NOT_DELIVERED, "Error\n" + LONG_TOPIC + SIX_VALUES,
                         "not reachable"},
        FirstFailureCase{"refused_and_topic_too_long", answering(CONNACK_REFUSED_5),
                         command(LONG_TOPIC), STATUS_NOT_DELIVERED, LONG_TOPIC + SIX_VALUES,
                         "refused the connection, return code 5 (not authorised)"},
        FirstFailureCase{"refused_with_unnamed_code", answering({0x20, 0x02, 0x00, 0x06}),
                         command("demo/cmd"), STATUS_NOT_DELIVERED, "demo/cmd" + SIX_VALUES,
                         "refused the connection, return code 6 (a code MQTT 3.1.1 does not "
                         "name)"},
        FirstFailureCase{"topic_too_long", answering(CONNACK_ACCEPTED), command(LONG_TOPIC),
                         STATUS_NOT_DELIVERED, LONG_TOPIC + SIX_VALUES,
                         "topic of 190 bytes is too long"},
        FirstFailureCase{"silent_and_publish_fails", answering({}, LINK_UP, {SEND_WHOLE, -1}),
                         command("demo/cmd"), STATUS_NOT_DELIVERED, "Error\ndemo/cmd" + SIX_VALUES,
                         "no answer from the broker in time"},
        FirstFailureCase{"closed_without_answer", answering({}, LINK_CLOSED), command("demo/cmd"),
                         STATUS_NOT_DELIVERED, "Error\ndemo/cmd" + SIX_VALUES,
                         "ended the connection without an answer"},
        FirstFailureCase{"reset_without_answer", answering({}, LINK_BROKEN), command("demo/cmd"),
                         STATUS_NOT_DELIVERED, "Error\ndemo/cmd" + SIX_VALUES,
                         "ended the connection without an answer"},
        FirstFailureCase{"answer_cut_short", answering({0x20, 0x02, 0x00}, LINK_CLOSED),
                         command("demo/cmd"), STATUS_NOT_DELIVERED, "Error\ndemo/cmd" + SIX_VALUES,
                         "ended before its announced length"},
        // A length field that runs past four bytes: no CONNACK at all.
        FirstFailureCase{"length_field_of_five_bytes",
                         answering({0x20, 0x82, 0x80, 0x80, 0x80, 0x00, 0x00}), command("demo/cmd"),
                         STATUS_NOT_DELIVERED, "Error\ndemo/cmd" + SIX_VALUES,
                         "the broker's answer is malformed (its remaining length runs past four "
                         "bytes)"},
        FirstFailureCase{"connack_without_code", answering({0x20, 0x00}), command("demo/cmd"),
                         STATUS_NOT_DELIVERED, "demo/cmd" + SIX_VALUES, "carries no return code"},
        // What came of the PINGREQ after the PUBLISH.
        FirstFailureCase{"reset_before_pingresp", no_pingresp(LINK_BROKEN), command("demo/cmd"),
                         STATUS_NOT_DELIVERED, "demo/cmd" + SIX_VALUES,
                         DROPPED + " (a reset after the PUBLISH)"},
        FirstFailureCase{"closed_before_pingresp", no_pingresp(LINK_CLOSED), command("demo/cmd"),
                         STATUS_NOT_DELIVERED, "demo/cmd" + SIX_VALUES,
                         DROPPED + " (it ended the connection before this end did)"},
        FirstFailureCase{"no_pingresp_in_time", no_pingresp(LINK_UP), command("demo/cmd"),
                         STATUS_NOT_DELIVERED, "demo/cmd" + SIX_VALUES,
                         "did not answer the PINGREQ within 10 s of the command, so whether it "
                         "took the command is not known"},
        FirstFailureCase{"pingreq_not_taken",
                         answering(CONNACK_ACCEPTED, LINK_UP, {SEND_WHOLE, SEND_WHOLE, 1}),
                         command("demo/cmd"), STATUS_NOT_DELIVERED, "demo/cmd" + SIX_VALUES,
                         "sending the PINGREQ to the broker failed"},
        FirstFailureCase{"ended_before_publish", ended_at_check(LINK_CLOSED), command("demo/cmd"),
                         STATUS_NOT_DELIVERED, "demo/cmd" + SIX_VALUES,
                         DROPPED + " (it had ended the connection before the PUBLISH)"},
        FirstFailureCase{"reset_before_publish", ended_at_check(LINK_BROKEN), command("demo/cmd"),
                         STATUS_NOT_DELIVERED, "demo/cmd" + SIX_VALUES,
                         DROPPED + " (it had ended the connection before the PUBLISH)"},
        FirstFailureCase{"another_client_id_mentioned", no_pingresp(LINK_BROKEN),
                         command("demo/cmd"), STATUS_NOT_DELIVERED, "demo/cmd" + SIX_VALUES,
                         "another client connected as \"pubme\" at the same moment"},
        // A topic no broker takes is told before how the connection ended.
        FirstFailureCase{"wildcard_and_reset", no_pingresp(LINK_BROKEN), command("a/#"),
                         STATUS_NOT_DELIVERED, "a/#" + SIX_VALUES,
                         "the topic holds the wildcard '#' (byte 3)"},
        FirstFailureCase{"empty_topic", answering(CONNACK_ACCEPTED), command(""),
                         STATUS_NOT_DELIVERED, SIX_VALUES, "the topic is empty"},
        FirstFailureCase{"not_utf8", answering(CONNACK_ACCEPTED), command("x\xFF\xFE"),
                         STATUS_NOT_DELIVERED, "x\xFF\xFE" + SIX_VALUES,
                         "not valid UTF-8 (from byte 2)"},
        // Nothing is sent for a topic that is too long, so no broker drops it.
        FirstFailureCase{"too_long_with_wildcard", answering(CONNACK_ACCEPTED),
                         command(std::string(190, '+')), STATUS_NOT_DELIVERED,
                         std::string(190, '+') + SIX_VALUES, "topic of 190 bytes is too long"},
        // A refusal comes before everything that follows it.
        FirstFailureCase{"refused_then_reset",
                         [] {
                           LinkScript script = no_pingresp(LINK_BROKEN);
                           script.answer = CONNACK_REFUSED_5;
                           return script;
                         }(),
                         command("demo/cmd"), STATUS_NOT_DELIVERED, "demo/cmd" + SIX_VALUES,
                         "refused the connection, return code 5"}),
    named_rows::row_name);

// The end of the connection is awaited after the PINGRESP, for the run's
// whole bound; the check for an early end comes before the PUBLISH.
TEST(PublisherRun, ChecksBeforeThePublishAndAwaitsTheEndAfterIt) {
  const RunOutcome outcome = run_on_link(answering(CONNACK_ACCEPTED), command("demo/cmd"));
  EXPECT_EQ(outcome.status, STATUS_DELIVERED) << outcome.err;
  EXPECT_EQ(link_record().sent_before_check, 1u);
  EXPECT_EQ(link_record().sent.size(), 3u);
  EXPECT_EQ(link_record().finishes, 1);
  EXPECT_EQ(link_record().finish_wait_ms, 2000);
  EXPECT_EQ(link_record().closes, 1);
}

// A command line that is not a command never opens the link: a
// connection under the client identifier could cost another run its
// command.
TEST(PublisherRun, ArgumentsThatAreNoCommandNeverOpenTheLink) {
  // The byte counts 0, 5 and 9 lie outside the six to eight that a command takes: none at all, one
  // too few and one too many.
  const std::vector<std::vector<std::string>> lines{command("demo/cmd", 0),
                                                    command("demo/cmd", 5),
                                                    command("demo/cmd", 9),
                                                    {"--help"},
                                                    {"--version"}};
  for (const std::vector<std::string>& args : lines) {
    SCOPED_TRACE(args.front() + " and " + std::to_string(args.size() - 1) + " more");
    // The script would accept the connection, so the zero counts below come from the run's own
    // choice and not from a link that could not be opened.
    const RunOutcome outcome = run_on_link(answering(CONNACK_ACCEPTED), args);
    // The leading dashes tell the two questions from the faulty commands. For the questions the
    // text on standard output is not compared here, only the status and the silent standard error.
    if (args.front().starts_with("--")) {
      EXPECT_EQ(outcome.status, STATUS_ANSWERED);
      EXPECT_EQ(outcome.err, "");
    } else {
      EXPECT_EQ(outcome.status, STATUS_USAGE);
      EXPECT_EQ(outcome.out, "");
      EXPECT_EQ(outcome.err, USAGE + " (each byte as hexadecimal text)\n");
    }
    EXPECT_EQ(link_record().opens, 0);
    EXPECT_EQ(link_record().sent.size(), 0u);
    // A link that was not opened is not closed either, unlike an open that failed, which is
    // followed by one close.
    EXPECT_EQ(link_record().closes, 0);
  }
}

// Under the journal each line on standard error carries its priority: a
// failure of the command, and the usage line, <3>.
TEST(PublisherRun, LinesForTheJournalCarryTheirPriority) {
  LinkScript script = no_pingresp(LINK_UP);
  script.error_is_journal = true;
  RunOutcome outcome = run_on_link(script, command("demo/cmd"));
  EXPECT_EQ(outcome.status, STATUS_NOT_DELIVERED);
  EXPECT_EQ(outcome.err, "<3>sensorpoke: the broker did not answer the PINGREQ within 10 s of the "
                         "command, so whether it took the command is not known\n");
  outcome = run_on_link(script, {"demo/cmd", "1"});
  EXPECT_EQ(outcome.status, STATUS_USAGE);
  EXPECT_EQ(outcome.err, "<3>" + USAGE + " (each byte as hexadecimal text)\n");
}

} // namespace
