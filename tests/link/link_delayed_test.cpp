// link_finish's verdict where the connection's TCP state is what tells it:
// the link on one side of a delayed path, the peer on the other, 50 ms
// each way, so that each order of the two ends is made on cue. Over
// loopback every segment is answered at once, and a peer whose end
// crosses ours cannot be made.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <thread>
#include <vector>

#include "delayed_link.hpp"
#include "link.hpp"
#include "loopback.hpp"
#include "named_rows.hpp"

namespace {

using named_rows::PrintTo;
using namespace std::chrono_literals;

constexpr std::uint16_t TEST_PORT = LINK_TEST_PORT;
constexpr auto ONE_WAY = 50ms;
constexpr auto PEER_WAIT = 3000ms;
const std::array<std::uint8_t, 2> PING{0xC0, 0x00};

enum class PeerEnd {
  IN_ANSWER,        // reads all, closes once the link's end has come
  RESET_IN_ANSWER,  // reads all, resets once the link's end has come
  CROSSING,         // closes as the link's ping and end leave: they meet a closed socket
  BEFORE_WITH_BYTES // sends two bytes and closes; both there before the link's end goes out
};

struct DelayedCase {
  const char* name;
  PeerEnd end;
  LinkEnding ending;
};

class LinkDelayed : public testing::TestWithParam<DelayedCase> {
protected:
  void SetUp() override {
    if (const std::string missing = DelayedLink::missing_reason(); !missing.empty()) {
      GTEST_SKIP() << missing;
    }
    path_ = std::make_unique<DelayedLink>("pubdl", ONE_WAY);
    ASSERT_EQ(path_->failure(), "");
    ASSERT_TRUE(path_->enter_broker_side());
    listener_ = std::make_unique<LoopbackListener>(TEST_PORT);
    ASSERT_TRUE(listener_->is_listening());
    // The link's socket is made on the client side; a socket keeps the
    // side it was made on.
    std::thread client([this] {
      if (path_->enter_client_side()) {
        link_open();
      }
    });
    client.join();
    ASSERT_EQ(link_status(), LINK_UP);
    peer_ = listener_->accept(PEER_WAIT);
    ASSERT_TRUE(peer_.is_open());
  }

  void TearDown() override {
    link_close();
    peer_.close();
    listener_.reset();
    path_.reset();
  }

  std::unique_ptr<DelayedLink> path_;
  std::unique_ptr<LoopbackListener> listener_;
  LoopbackConnection peer_;
};

TEST_P(LinkDelayed, FinishTellsTheOrderOfTheEnds) {
  const DelayedCase& c = GetParam();
  if (c.end == PeerEnd::BEFORE_WITH_BYTES) {
    ASSERT_EQ(link_send(PING.data(), 2), 2);
    std::array<std::uint8_t, 8> chunk{};
    ASSERT_EQ(peer_.receive(chunk, PEER_WAIT), 2);
    ASSERT_TRUE(peer_.send(std::array<std::uint8_t, 2>{0xD0, 0x00}));
    peer_.close();
    // The bytes and the end reach the link a one-way delay later.
    std::this_thread::sleep_for(ONE_WAY * 3);
  } else if (c.end == PeerEnd::CROSSING) {
    peer_.close();
    ASSERT_EQ(link_send(PING.data(), 2), 2);
  } else {
    ASSERT_EQ(link_send(PING.data(), 2), 2);
  }
  std::thread peer([this, &c] {
    if (c.end != PeerEnd::IN_ANSWER && c.end != PeerEnd::RESET_IN_ANSWER) {
      return;
    }
    std::vector<std::uint8_t> received;
    std::array<std::uint8_t, 8> chunk{};
    for (int got = 0; (got = peer_.receive(chunk, PEER_WAIT)) > 0;) {
      received.insert(received.end(), chunk.begin(), chunk.begin() + got);
    }
    EXPECT_EQ(received, (std::vector<std::uint8_t>{0xC0, 0x00}));
    if (c.end == PeerEnd::IN_ANSWER) {
      peer_.close();
    } else {
      peer_.reset();
    }
  });
  const LinkEnding ending = link_finish(3000);
  peer.join();
  EXPECT_TRUE(link_read_tcp_state());
  EXPECT_EQ(ending, c.ending);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, LinkDelayed,
    testing::Values(DelayedCase{"closed_in_answer", PeerEnd::IN_ANSWER, LINK_ENDED_CLEANLY},
                    DelayedCase{"reset_in_answer", PeerEnd::RESET_IN_ANSWER, LINK_ENDING_RESET},
                    // The peer's end arrives while the link's is unacknowledged
                    // (CLOSING), and the reset for the ping follows a round trip
                    // later, within the watch.
                    DelayedCase{"end_crossing_the_links", PeerEnd::CROSSING, LINK_ENDING_RESET},
                    DelayedCase{"ended_first_behind_bytes", PeerEnd::BEFORE_WITH_BYTES,
                                LINK_ENDING_PEER_FIRST}),
    named_rows::row_name);

} // namespace
