// sensorwatch logging in to a mosquitto that knows its clients by name
// and password, and whose ACL says what each may read.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "login_fixture.hpp"
#include "named_rows.hpp"
#include "program_fixture.hpp"

namespace {

using named_rows::PrintTo;

class MonitorLogin : public LoginMosquittoTest {
protected:
  MonitorLogin() : LoginMosquittoTest(GROUP_PORT) {}
};

TEST_F(MonitorLogin, TheRightLoginPrintsReports) {
  auto watch = start_subscribed_monitor(
      WATCH_PATH, at_broker(login_args(logins::GOOD.user, logins::GOOD.password)));
  ASSERT_FALSE(HasFailure());
  const ProgramResult sent =
      mosquitto_pub(GROUP_PORT, examples::LIGHT.topic, LIGHT_REPORT, client_login(logins::GOOD));
  ASSERT_EQ(sent.exit_code, 0) << sent.err;
  ASSERT_TRUE(watch->wait_out_contains(LIGHT_LINE, SOON)) << watch->out() << watch->err();
  EXPECT_EQ(watch->out(), LIGHT_LINE);
  EXPECT_EQ(watch->err(), "");
}

struct RefusedRow {
  const char* name;
  std::string user;
  std::string password;
};

class MonitorRefused : public MonitorLogin, public testing::WithParamInterface<RefusedRow> {};

// mosquitto answers a login it does not know with 5, not 4 (bad user name
// or password), whether the name or only the password is wrong.
TEST_P(MonitorRefused, ReturnCodeFiveLineAndExitOne) {
  const RefusedRow& row = GetParam();
  const ProgramResult result =
      run_program(WATCH_PATH, at_broker(login_args(row.user, row.password)), SOON);
  expect_exit_status(result, 1);
  EXPECT_EQ(result.out, "Unable to connect, return code 5\n");
  expect_one_err_line(result, "return code 5");
}

INSTANTIATE_TEST_SUITE_P(
    Logins, MonitorRefused,
    testing::Values(RefusedRow{"wrong_password", logins::GOOD.user, logins::WRONG_PASSWORD},
                    RefusedRow{"unknown_user", "nobody-here", logins::GOOD.password}),
    named_rows::row_name);

// mosquitto 2.0.11 grants QoS 0 to a subscription its ACL forbids (it
// does not answer 0x80) and then never delivers on it: the monitor sees a
// sound session that stays silent.
TEST_F(MonitorLogin, AUserTheAclForbidsToReadIsGrantedAndHearsNothing) {
  auto watch = start_subscribed_monitor(
      WATCH_PATH, at_broker(login_args(logins::NO_READ.user, logins::NO_READ.password)));
  ASSERT_FALSE(HasFailure());
  for (const examples::Report& report : examples::REPORTS) {
    const ProgramResult sent =
        mosquitto_pub(GROUP_PORT, report.topic, report.payload, client_login(logins::GOOD));
    ASSERT_EQ(sent.exit_code, 0) << sent.err;
  }
  // A subscriber the ACL lets read shows the reports were delivered to
  // whoever may have them.
  auto reader =
      start_subscriber(examples::LIGHT.topic, 1, "acl-reader", client_login(logins::NO_WRITE));
  ASSERT_EQ(
      mosquitto_pub(GROUP_PORT, examples::LIGHT.topic, LIGHT_REPORT, client_login(logins::GOOD))
          .exit_code,
      0);
  ASSERT_TRUE(reader->wait_exit(SOON)) << "the reader got nothing either";
  EXPECT_FALSE(watch->wait_exit(1s)) << watch->err();
  EXPECT_EQ(watch->out(), "");
  EXPECT_EQ(watch->out().find("granted qos"), std::string::npos);
  EXPECT_EQ(watch->err(), "");
}

// What a process shows any local user of its start: its command line and
// its environment.
std::string proc_file(pid_t pid, const char* name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct JournalFile {
  JournalFile()
      : path(std::filesystem::temp_directory_path() /
             ("sensortools-login-journal-" + std::to_string(getpid()))) {
    std::ofstream(path).close();
    struct stat status {};
    if (stat(path.c_str(), &status) == 0) {
      setenv("JOURNAL_STREAM",
             (std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino)).c_str(), 1);
    }
  }
  ~JournalFile() {
    unsetenv("JOURNAL_STREAM");
    std::filesystem::remove(path);
  }
  std::string text() const {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  std::filesystem::path path;
};

struct NowhereRow {
  const char* name;
  std::string password; // the one in the file
  bool accepted;
  bool journal; // standard error is the journal
};

class MonitorPasswordNowhere : public MonitorLogin,
                               public testing::WithParamInterface<NowhereRow> {};

TEST_P(MonitorPasswordNowhere, NotInProcOutputOrJournal) {
  const NowhereRow& row = GetParam();
  std::unique_ptr<JournalFile> journal;
  ChildStreams streams;
  if (row.journal) {
    journal = std::make_unique<JournalFile>();
    streams.err_file = journal->path.string();
  }
  StartedProgram watch(WATCH_PATH, at_broker(login_args(logins::GOOD.user, row.password)), streams);
  ASSERT_TRUE(watch.started());
  std::string seen = proc_file(watch.pid(), "cmdline") + proc_file(watch.pid(), "environ");
  if (row.accepted) {
    for (const examples::Report& report : examples::REPORTS) {
      ASSERT_TRUE(wait_subscribed(examples::MONITOR_CLIENT_ID, report.topic)) << watch.err();
    }
    // Connected and past the CONNECT: what the process shows now too.
    seen += proc_file(watch.pid(), "cmdline") + proc_file(watch.pid(), "environ");
    EXPECT_NE(seen.find("--password-file"), std::string::npos) << "/proc was not read";
    broker().stop();
  }
  ASSERT_TRUE(watch.wait_exit(SOON));
  const ProgramResult result = watch.result();
  EXPECT_EQ(result.exit_code, 1);
  const std::string err = row.journal ? journal->text() : result.err;
  EXPECT_FALSE(err.empty()) << "no line to search";
  EXPECT_EQ(err.find("return code 5") == std::string::npos, row.accepted) << err;
  for (const std::string& where : {seen, result.out, err}) {
    EXPECT_EQ(where.find(row.password), std::string::npos) << where;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Runs, MonitorPasswordNowhere,
    testing::Values(NowhereRow{"refused", logins::WRONG_PASSWORD, false, false},
                    NowhereRow{"refused_journal", logins::WRONG_PASSWORD, false, true},
                    NowhereRow{"connected", logins::GOOD.password, true, false},
                    NowhereRow{"connected_journal", logins::GOOD.password, true, true}),
    named_rows::row_name);

} // namespace
