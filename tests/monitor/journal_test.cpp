// Both real programs with standard error going to the journal, played by a
// file whose device and inode JOURNAL_STREAM names, as systemd names the
// journal's stream: every line there carries the journal's priority, <3>
// for a failure that ends the run and <4> for a warning that does not.
// Anywhere else (here: a pipe, while JOURNAL_STREAM still names the file)
// the lines are as they have always been.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "named_rows.hpp"
#include "program_fixture.hpp"

using namespace std::chrono_literals;

namespace {

using named_rows::PrintTo;

// A file standing in for the journal's stream, named in JOURNAL_STREAM
// while the case runs.
class JournalStandIn {
public:
  JournalStandIn()
      : path_(std::filesystem::temp_directory_path() /
              ("sensortools-journal-" + std::to_string(getpid()))) {
    std::ofstream(path_).close();
    struct stat status {};
    if (stat(path_.c_str(), &status) == 0) {
      const std::string named = std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
      setenv("JOURNAL_STREAM", named.c_str(), 1);
    }
  }
  ~JournalStandIn() {
    unsetenv("JOURNAL_STREAM");
    std::filesystem::remove(path_);
  }
  JournalStandIn(const JournalStandIn&) = delete;
  JournalStandIn& operator=(const JournalStandIn&) = delete;

  std::string path() const { return path_.string(); }
  std::string text() const {
    std::ifstream in(path_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  void clear() const { std::ofstream(path_, std::ios::trunc).close(); }

private:
  std::filesystem::path path_;
};

struct JournalCase {
  const char* name;
  bool monitor; // else sensorpoke
  std::vector<std::string> args;
  bool out_full; // standard output is /dev/full
  // Scripts the broker for the run, or drives it while the monitor runs.
  std::function<void(FakeBroker&)> script;
  std::string plain;   // standard error as it is anywhere but the journal
  std::string journal; // the same in the journal
};

const std::string CLOSED_LINE =
    "sensorwatch: the broker closed the connection (it was stopped, or another client connected "
    "as \"123456\", which closes an older session) at " +
    BROKER_TEXT + "; exiting\n";
const std::string SHORT_LINE =
    "sensorwatch: light report of 3 bytes is shorter than 9; not shown\n";
const std::string POKE_USAGE =
    "usage: sensorpoke TOPIC B1 B2 B3 B4 B5 B6 [B7 [B8]] (each byte as hexadecimal text)\n";
const std::string REFUSED_LINE =
    "sensorpoke: the broker refused the connection, return code 5 (not authorised)\n";
const std::string ECHO_LINE =
    "sensorpoke: the echo could not be written to standard output (No space left on device)\n";

void accept_all(FakeBroker& broker) {
  broker.reply_once(CONNECT_TYPE, connack(0));
  broker.reply_every(SUBSCRIBE_TYPE, suback({0x00}));
  broker.answer_pings(true);
}

// Once the latest connection's loop runs (it has pinged).
void wait_for_loop(FakeBroker& broker) {
  ASSERT_TRUE(broker.wait_for(
      [](const BrokerRecord& record) {
        return record.connected && !record.packets.empty() &&
               record.packets.back().connection == record.connections &&
               record.packets.back().type() == PINGREQ_TYPE;
      },
      SOON));
}

// Once the loop runs: a short report, the marker behind it, then the
// broker's end.
void short_report_then_close(FakeBroker& broker) {
  wait_for_loop(broker);
  ASSERT_TRUE(broker.send(publish(examples::LIGHT.topic, Bytes{1, 2, 3})));
  ASSERT_TRUE(broker.send(publish(examples::LIGHT.topic, MARKER_REPORT)));
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(broker.close_connection());
}

const std::string REFUSED_TOPIC_LINE =
    "sensorwatch: PUBLISH on topic \"546C0E83455C/LIGHT/RES\" with a remaining length of 250 "
    "bytes is longer than the 200-byte buffer; not shown\n";
const std::string REFUSED_UNNAMED_LINE =
    "sensorwatch: PUBLISH with a remaining length of 400 bytes is longer than the 200-byte "
    "buffer; not shown\n";
const std::string OUTPUT_LINE = "sensorwatch: standard output does not take the report lines (No "
                                "space left on device); exiting\n";

// Two PUBLISHes too long for the buffer, one whose first bytes hold its
// topic and one whose do not, the marker behind them, then the broker's
// end.
void refused_reports_then_close(FakeBroker& broker) {
  wait_for_loop(broker);
  Bytes named{0x30, 0xFA, 0x01, 0x00, 0x16};
  const std::string topic = "546C0E83455C/LIGHT/RES";
  named.insert(named.end(), topic.begin(), topic.end());
  named.resize(3 + 250, 0x00);
  Bytes unnamed{0x30, 0x90, 0x03, 0x01, 0x90};
  unnamed.resize(3 + 400, 'a');
  ASSERT_TRUE(broker.send(join({named, unnamed})));
  ASSERT_TRUE(broker.send(publish(examples::LIGHT.topic, MARKER_REPORT)));
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(broker.close_connection());
}

void report_once_looping(FakeBroker& broker) {
  wait_for_loop(broker);
  ASSERT_TRUE(broker.send(publish(examples::LIGHT.topic, examples::LIGHT.payload)));
}

class JournalLines : public ScriptedBrokerTest, public testing::WithParamInterface<JournalCase> {
protected:
  // Runs the case with standard error on `err_file` (a pipe when empty).
  ProgramResult run_case(const JournalCase& c, const std::string& err_file) {
    broker_.clear_replies(CONNECT_TYPE);
    if (c.monitor) {
      accept_all(broker_);
    }
    ChildStreams streams;
    streams.err_file = err_file;
    if (c.out_full) {
      streams.out_file = "/dev/full";
    }
    if (!c.monitor) {
      c.script(broker_);
      return run_program(POKE_PATH, at_broker(c.args), SOON, streams);
    }
    StartedProgram program(WATCH_PATH, at_broker(c.args), streams);
    if (!c.args.empty()) {
      EXPECT_TRUE(program.wait_exit(SOON));
      return program.result();
    }
    c.script(broker_);
    EXPECT_TRUE(program.wait_exit(SOON));
    return program.result();
  }
};

TEST_P(JournalLines, CarryTheirPriorityInTheJournalAndNowhereElse) {
  const JournalCase& c = GetParam();
  const JournalStandIn journal;
  const ProgramResult in_journal = run_case(c, journal.path());
  ASSERT_TRUE(in_journal.exited()) << in_journal.err;
  EXPECT_EQ(journal.text(), c.journal);

  ASSERT_TRUE(broker_.wait_for([](const BrokerRecord& record) { return !record.connected; }, SOON));
  journal.clear();
  const ProgramResult in_pipe = run_case(c, "");
  ASSERT_TRUE(in_pipe.exited());
  EXPECT_EQ(in_pipe.err, c.plain);
  EXPECT_EQ(in_pipe.exit_code, in_journal.exit_code);
  EXPECT_EQ(journal.text(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Programs, JournalLines,
    testing::Values(JournalCase{"monitor_short_report_then_closed",
                                true,
                                {},
                                false,
                                short_report_then_close,
                                SHORT_LINE + CLOSED_LINE,
                                "<4>" + SHORT_LINE + "<3>" + CLOSED_LINE},
                    // A notice of a refused report is a warning; the run goes on.
                    JournalCase{"monitor_refused_reports_then_closed",
                                true,
                                {},
                                false,
                                refused_reports_then_close,
                                REFUSED_TOPIC_LINE + REFUSED_UNNAMED_LINE + CLOSED_LINE,
                                "<4>" + REFUSED_TOPIC_LINE + "<4>" + REFUSED_UNNAMED_LINE + "<3>" +
                                    CLOSED_LINE},
                    JournalCase{"monitor_output_full",
                                true,
                                {},
                                true,
                                report_once_looping,
                                OUTPUT_LINE,
                                "<3>" + OUTPUT_LINE},
                    JournalCase{"monitor_usage",
                                true,
                                {"-v"},
                                false,
                                nullptr,
                                "sensorwatch: unknown option -v; try sensorwatch --help\n",
                                "<3>sensorwatch: unknown option -v; try sensorwatch --help\n"},
                    JournalCase{"poke_usage",
                                false,
                                {"demo/cmd"},
                                false,
                                [](FakeBroker&) {},
                                POKE_USAGE,
                                "<3>" + POKE_USAGE},
                    JournalCase{
                        "poke_refused", false, examples::WORKED_COMMAND, false,
                        [](FakeBroker& broker) { broker.reply_once(CONNECT_TYPE, connack(5)); },
                        REFUSED_LINE, "<3>" + REFUSED_LINE},
                    // Delivered, with the echo lost: a warning alone.
                    JournalCase{"poke_echo_lost", false, examples::WORKED_COMMAND, true,
                                [](FakeBroker& broker) {
                                  broker.reply_once(CONNECT_TYPE, connack(0));
                                  broker.answer_pings(true);
                                },
                                ECHO_LINE, "<4>" + ECHO_LINE}),
    named_rows::row_name);

// A JOURNAL_STREAM that names no file of standard error's, or is no
// "device:inode" at all, changes nothing.
TEST_F(ScriptedBrokerTest, AJournalStreamOfAnotherFileChangesNothing) {
  const JournalStandIn journal;
  const std::string named = std::getenv("JOURNAL_STREAM");
  for (const std::string& value :
       {named + "1", "1" + named, named + ":", std::string("junk"), std::string("")}) {
    SCOPED_TRACE(value);
    setenv("JOURNAL_STREAM", value.c_str(), 1);
    const ProgramResult result = run_program(WATCH_PATH, {"-v"}, SOON, [&] {
      ChildStreams streams;
      streams.err_file = journal.path();
      return streams;
    }());
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_EQ(journal.text(), "sensorwatch: unknown option -v; try sensorwatch --help\n");
    journal.clear();
  }
}

} // namespace
