// The line a run ends with when the broker dropped the connection before
// it took the command: how it was dropped, and a hint at why only where
// what was seen points to one. A reset before the PINGRESP means the
// broker threw bytes of ours away unread, as it does when another client
// connects with our name; an end in order, or an end before the PUBLISH,
// tells nothing of why.
#include <gtest/gtest.h>

#include <string>

#include "named_rows.hpp"
#include "publisher.hpp"
#include "scripted_link.hpp"

namespace {

using named_rows::PrintTo;

struct DropCase {
  const char* name;
  LinkStatus at_check;     // what link_check finds before the PUBLISH
  LinkStatus after_answer; // how the connection ends after the CONNACK, the PINGREQ unanswered
  std::string err;
};

const std::string DROPPED =
    "sensorpoke: the broker dropped the connection before it took the command (";

class DropHint : public testing::TestWithParam<DropCase> {};

TEST_P(DropHint, FitsWhatWasSeen) {
  const DropCase& c = GetParam();
  LinkScript script;
  script.answer = {0x20, 0x02, 0x00, 0x00};
  script.at_check = c.at_check;
  script.after_answer = c.after_answer;
  script.ping_answer = {};
  play_link_script(script);
  const char* argv[] = {"sensorpoke", "demo/cmd", "1", "2", "3", "4", "5", "6"};
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const int status = run_publisher(8, argv);
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, 1);
  EXPECT_EQ(out, "demo/cmd1\n2\n3\n4\n5\n6\n");
  EXPECT_EQ(err, c.err);
}

INSTANTIATE_TEST_SUITE_P(
    Drops, DropHint,
    testing::Values(
        DropCase{"reset_after_the_publish", LINK_UP, LINK_BROKEN,
                 DROPPED + "a reset after the PUBLISH); another client connected as \"pubme\" at "
                           "the same moment is the usual cause\n"},
        DropCase{"ended_before_ours", LINK_UP, LINK_CLOSED,
                 DROPPED + "it ended the connection before this end did)\n"},
        DropCase{"ended_before_the_publish", LINK_CLOSED, LINK_CLOSED,
                 DROPPED + "it had ended the connection before the PUBLISH)\n"},
        DropCase{"reset_before_the_publish", LINK_BROKEN, LINK_BROKEN,
                 DROPPED + "it had ended the connection before the PUBLISH)\n"}),
    named_rows::row_name);

} // namespace
