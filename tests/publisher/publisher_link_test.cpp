// The publisher's whole run in-process over the real broker link of this
// platform (POSIX sockets, or Windows Sockets under Wine), against a peer
// on 127.0.0.1 that plays the broker: its PINGRESP decides the exit status,
// a reset is told from a close before it, and a CONNACK in two pieces is
// one answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "claimed_port.hpp"
#include "loopback.hpp"
#include "named_rows.hpp"
#include "publisher.hpp"

namespace {

// The exit statuses as the manual page gives them, not the code's constants.
constexpr int STATUS_DELIVERED = 0;
constexpr int STATUS_NOT_DELIVERED = 1;
// How long sensorpoke waits for the broker's end after the PUBLISH.
constexpr std::chrono::milliseconds FINISH_WAIT{2000};

using named_rows::PrintTo;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

const std::uint16_t PORT = claimed_port();
const std::string PORT_TEXT = std::to_string(PORT);
constexpr std::size_t CONNECT_SIZE = 19;
constexpr std::size_t PUBLISH_SIZE = 18; // of "demo/cmd"
constexpr std::size_t PINGREQ_SIZE = 2;
const Bytes CONNACK_ACCEPTED{0x20, 0x02, 0x00, 0x00};
const Bytes PINGRESP{0xD0, 0x00};
const std::string DROPPED = "the broker dropped the connection before it took the command";

enum class PeerEnd {
  IN_ANSWER,          // answers the PINGREQ, closes in order once the run has ended its stream
  RESET_AFTER_END,    // answers the PINGREQ, resets once the run has ended its stream
  NEVER,              // answers the PINGREQ, keeps its side open past the run's wait
  CLOSE_FOR_PING,     // closes in order instead of answering the PINGREQ
  RESET_FOR_PING,     // resets instead of answering the PINGREQ
  CLOSE_WITH_CONNACK, // drops the connection right after the CONNACK
};

struct PeerRecord {
  Bytes received;
  bool saw_end = false; // the run ended its stream
};

// Reads until `count` bytes are in, the stream ends or the wait is over.
void receive_until(LoopbackConnection& peer, PeerRecord& record, std::size_t count,
                   std::chrono::milliseconds wait) {
  const auto deadline = Clock::now() + wait;
  std::array<std::uint8_t, 256> chunk{};
  while (record.received.size() < count && Clock::now() < deadline) {
    const int got = peer.receive(chunk, 50ms);
    if (got == -1) {
      continue;
    }
    if (got <= 0) {
      record.saw_end = got == 0;
      return;
    }
    record.received.insert(record.received.end(), chunk.begin(), chunk.begin() + got);
  }
}

void play_broker(LoopbackListener& listener, PeerEnd end, std::size_t split, PeerRecord& record) {
  LoopbackConnection peer = listener.accept(10s);
  if (!peer.is_open()) {
    return;
  }
  receive_until(peer, record, CONNECT_SIZE, 10s);
  if (split == 0) {
    peer.send(CONNACK_ACCEPTED);
  } else {
    peer.send(std::span(CONNACK_ACCEPTED).first(split));
    std::this_thread::sleep_for(50ms);
    peer.send(std::span(CONNACK_ACCEPTED).subspan(split));
  }
  if (end == PeerEnd::CLOSE_WITH_CONNACK) {
    // Dropped, not half-closed: a peer that half-closes first would have
    // its kernel acknowledge a PUBLISH that arrived before the close, and
    // the run could not tell that from a delivery.
    peer.drop();
    return;
  }
  receive_until(peer, record, CONNECT_SIZE + PUBLISH_SIZE + PINGREQ_SIZE, 10s);
  if (end == PeerEnd::CLOSE_FOR_PING) {
    peer.close();
    return;
  }
  if (end == PeerEnd::RESET_FOR_PING) {
    peer.reset();
    return;
  }
  peer.send(PINGRESP);
  // Everything up to the run's end of stream.
  receive_until(peer, record, SIZE_MAX, 10s);
  if (end == PeerEnd::RESET_AFTER_END) {
    peer.reset();
  } else if (end == PeerEnd::NEVER) {
    std::this_thread::sleep_for(FINISH_WAIT + 500ms);
    peer.close();
  } else {
    peer.close();
  }
}

struct LinkRunCase {
  const char* name;
  PeerEnd end;
  std::size_t split; // 0: the CONNACK in one piece
  int status;
  std::string err_phrase; // empty: nothing on standard error
};

class PublisherOverLink : public testing::TestWithParam<LinkRunCase> {};

TEST_P(PublisherOverLink, ExitStatusFollowsThePingresp) {
  const LinkRunCase& c = GetParam();
  LoopbackListener listener(PORT);
  ASSERT_TRUE(listener.is_listening()) << "port " << PORT << " is taken";
  PeerRecord record;
  std::thread broker([&] { play_broker(listener, c.end, c.split, record); });

  const std::array<const char*, 10> argv{
      "sensorpoke", "-p", PORT_TEXT.c_str(), "demo/cmd", "1", "2", "a0", "FF", "0x10", "7"};
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const auto start = Clock::now();
  const int status = run_publisher(static_cast<int>(argv.size()), argv.data());
  const auto took = Clock::now() - start;
  std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  broker.join();

  EXPECT_EQ(status, c.status) << err;
  // The echo whatever the ending (a Windows console's lines end in CR LF).
  out.erase(std::remove(out.begin(), out.end(), '\r'), out.end());
  EXPECT_EQ(out, "demo/cmd1\n2\n160\n255\n16\n7\n");
  if (c.err_phrase.empty()) {
    EXPECT_EQ(err, "");
  } else {
    EXPECT_NE(err.find(c.err_phrase), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  }
  if (c.end == PeerEnd::NEVER) {
    EXPECT_GE(took, FINISH_WAIT - 100ms);
  }
  EXPECT_LT(took, FINISH_WAIT + 2s);
  if (c.end != PeerEnd::CLOSE_WITH_CONNACK) {
    EXPECT_EQ(record.received.size(), CONNECT_SIZE + PUBLISH_SIZE + PINGREQ_SIZE);
  }
  if (c.status == STATUS_DELIVERED) {
    EXPECT_TRUE(record.saw_end);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Ends, PublisherOverLink,
    testing::Values(
        LinkRunCase{"closed_in_answer", PeerEnd::IN_ANSWER, 0, STATUS_DELIVERED, ""},
        // The broker had read the PUBLISH; its end does not undo that.
        LinkRunCase{"reset_after_the_pingresp", PeerEnd::RESET_AFTER_END, 0, STATUS_DELIVERED, ""},
        LinkRunCase{"never_closes", PeerEnd::NEVER, 0, STATUS_DELIVERED, ""},
        LinkRunCase{"closed_for_the_ping", PeerEnd::CLOSE_FOR_PING, 0, STATUS_NOT_DELIVERED,
                    DROPPED + " (it ended the connection before this end did)"},
        LinkRunCase{"reset_for_the_ping", PeerEnd::RESET_FOR_PING, 0, STATUS_NOT_DELIVERED,
                    DROPPED + " (a reset after the PUBLISH)"},
        LinkRunCase{"closed_right_after_the_connack", PeerEnd::CLOSE_WITH_CONNACK, 0,
                    STATUS_NOT_DELIVERED, DROPPED},
        LinkRunCase{"connack_split_after_byte_1", PeerEnd::IN_ANSWER, 1, STATUS_DELIVERED, ""},
        LinkRunCase{"connack_split_after_byte_3", PeerEnd::IN_ANSWER, 3, STATUS_DELIVERED, ""}),
    named_rows::row_name);

} // namespace
