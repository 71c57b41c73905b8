// sensorpoke logging in to a mosquitto that knows its clients by name and
// password, and whose ACL says what each may write.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "login_fixture.hpp"
#include "named_rows.hpp"
#include "sensorpoke_support.hpp"

using namespace std::chrono_literals;

namespace {

using named_rows::PrintTo;

const std::string REQUEST_TOPIC = "546C0E83455C/LIGHT/REQ";
const std::vector<std::string> COMMAND{REQUEST_TOPIC, "1", "2", "3", "4", "5", "6"};

struct PokeLoginRow {
  const char* name;
  MosquittoLogin login; // user and the password in the file
  int status;
  std::string err_phrase; // "" for an empty standard error
  bool arrives;
};

class PokeLogin : public LoginMosquittoTest, public testing::WithParamInterface<PokeLoginRow> {
protected:
  PokeLogin() : LoginMosquittoTest(GROUP_PORT) {}
};

// A user the ACL forbids to write is let in and its PUBLISH dropped without
// a word: exit 0 cannot tell that case from delivery (the manual says so).
TEST_P(PokeLogin, StatusAndWhatTheSubscriberSees) {
  const PokeLoginRow& row = GetParam();
  auto sub = start_subscriber(REQUEST_TOPIC, 1, "login-listener", client_login(logins::GOOD));
  ASSERT_FALSE(HasFailure());
  std::vector<std::string> args = login_args(row.login.user, row.login.password);
  args.insert(args.end(), COMMAND.begin(), COMMAND.end());
  const ProgramResult poke = run_sensorpoke(args);
  ASSERT_TRUE(poke.exited());
  EXPECT_EQ(poke.exit_code, row.status) << poke.err;
  if (row.err_phrase.empty()) {
    EXPECT_EQ(poke.err, "");
  } else {
    EXPECT_NE(poke.err.find(row.err_phrase), std::string::npos) << poke.err;
  }
  EXPECT_EQ(poke.out.find(row.login.password), std::string::npos) << poke.out;
  EXPECT_EQ(poke.err.find(row.login.password), std::string::npos) << poke.err;
  if (row.arrives) {
    ASSERT_TRUE(sub->wait_exit(SOON)) << "no message arrived";
    EXPECT_EQ(sub->result().out, std::string("\x01\x02\x03\x04\x05\x06\n"));
  } else {
    // The subscriber is live: a message from the allowed user reaches it
    // after the dropped one, and is the only one it sees.
    ASSERT_EQ(
        mosquitto_pub(GROUP_PORT, REQUEST_TOPIC, {0x0A}, client_login(logins::GOOD)).exit_code, 0);
    ASSERT_TRUE(sub->wait_exit(SOON));
    EXPECT_EQ(sub->result().out, "\n\n");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Logins, PokeLogin,
    testing::Values(PokeLoginRow{"right_login", logins::GOOD, 0, "", true},
                    PokeLoginRow{"wrong_password",
                                 {logins::GOOD.user, logins::WRONG_PASSWORD, ""},
                                 1,
                                 "return code 5 (not authorised)",
                                 false},
                    PokeLoginRow{"acl_forbids_writing", logins::NO_WRITE, 0, "", false}),
    named_rows::row_name);

} // namespace
