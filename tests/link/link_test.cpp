// The broker link against a real TCP peer on 127.0.0.1 that plays the
// broker: timed reads, partial reads, sends, the peer going away and a link
// that never came up.
//
// The link is one connection per process. Each test opens it afresh and the
// fixture closes it again, so the cases also run one after another in a
// single process.
#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "claimed_port.hpp"
#include "link.hpp"
#include "loopback.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const std::uint16_t TEST_PORT = claimed_port();
// A read that must not wait: far below the one-second wait it would
// otherwise take, far above what a loaded machine needs for a local call.
constexpr milliseconds AT_ONCE{700};
// A read that waits its second out, with room for a slow machine.
constexpr milliseconds WAIT_AT_LEAST{800};
constexpr milliseconds WAIT_AT_MOST{3000};
// How long the peer waits for the link's bytes or for the link to connect.
constexpr milliseconds PEER_WAIT{2000};
// How long the peer listens to be sure that nothing came.
constexpr milliseconds QUIET{300};

// What a reset by the peer leaves the link at: LINK_BROKEN where recv
// reports the reset, LINK_CLOSED where it reports an end of stream instead.
constexpr LinkStatus RESET_STATUS = LINK_RESET_STATUS;

constexpr std::uint8_t FILL = 0xEE;

using Bytes = std::vector<std::uint8_t>;

struct Read {
  std::int32_t result;
  milliseconds took;
};

// One link_read into buffer, asking for count bytes, timed.
Read timed_read(std::span<std::uint8_t> buffer, std::int32_t count) {
  const auto start = Clock::now();
  const std::int32_t result = link_read(buffer.data(), count);
  return {result, std::chrono::duration_cast<milliseconds>(Clock::now() - start)};
}

Bytes counting(std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<std::uint8_t>(i + 1);
  }
  return bytes;
}

// Expects the bytes from first on to be untouched by a read.
void expect_fill_from(std::span<const std::uint8_t> buffer, std::size_t first) {
  for (std::size_t i = first; i < buffer.size(); ++i) {
    EXPECT_EQ(buffer[i], FILL) << "byte " << i << " was written";
  }
}

// Reads what the peer has received, up to a packet buffer's worth.
Bytes peer_receives(LoopbackConnection& peer, milliseconds wait) {
  std::array<std::uint8_t, 200> into{};
  const int got = peer.receive(into, wait);
  if (got <= 0) {
    return {};
  }
  return Bytes(into.begin(), into.begin() + got);
}

// How the peer ends the connection, after the link's own end or before
// it, decides what link_finish reports.
enum class PeerAnswer {
  CLOSE,            // reads all, closes once the link's end has come
  RESET,            // reads all, resets once the link's end has come
  CLOSE_FIRST,      // reads all, closes before the link's end
  SEND_CLOSE_FIRST, // reads all, sends two bytes and closes, before the link's end
  RESET_FIRST,      // reads all, resets before the link's end
  SEND_RESET_FIRST, // reads all, sends two bytes and resets, before the link's end
  NONE,             // never ends
};

struct FinishCase {
  const char* what;
  PeerAnswer answer;
  LinkEnding ending;
};

bool ends_first(PeerAnswer answer) {
  return answer == PeerAnswer::CLOSE_FIRST || answer == PeerAnswer::SEND_CLOSE_FIRST ||
         answer == PeerAnswer::RESET_FIRST || answer == PeerAnswer::SEND_RESET_FIRST;
}

// The peer reads the link's ping, then ends as the case says.
void peer_ends_first(LoopbackConnection& peer, PeerAnswer answer) {
  std::array<std::uint8_t, 16> chunk{};
  ASSERT_EQ(peer.receive(chunk, PEER_WAIT), 2);
  if (answer == PeerAnswer::SEND_CLOSE_FIRST || answer == PeerAnswer::SEND_RESET_FIRST) {
    ASSERT_TRUE(peer.send(std::array<std::uint8_t, 2>{0xD0, 0x00}));
  }
  if (answer == PeerAnswer::RESET_FIRST || answer == PeerAnswer::SEND_RESET_FIRST) {
    peer.reset();
  } else {
    peer.close();
  }
  // Long enough for the end to reach the link.
  std::this_thread::sleep_for(milliseconds(100));
}

// Every case's link goes to the test's port.
class LinkTest : public ::testing::Test {
protected:
  LinkTest() { link_set_broker("127.0.0.1", TEST_PORT); }
  void TearDown() override { link_close(); }
};

// The link up, connected to a peer on the test port.
class LinkUp : public LinkTest {
protected:
  void SetUp() override {
    ASSERT_TRUE(listener_.is_listening()) << "cannot listen on 127.0.0.1:" << TEST_PORT;
    link_open();
    ASSERT_EQ(link_status(), LINK_UP);
    ASSERT_NE(link_socket, NO_LINK_SOCKET);
    peer_ = listener_.accept(PEER_WAIT);
    ASSERT_TRUE(peer_.is_open()) << "the link's connection did not reach the peer";
    buffer_.fill(FILL);
  }

  void peer_sends(const Bytes& bytes) { ASSERT_TRUE(peer_.send(bytes)); }

  // One read of up to `count` bytes into a freshly filled buffer, the
  // `call`-th of a run: it must give `expected` at once and leave the
  // buffer's other bytes as they were. False when the count differs.
  bool read_gives_at_once(std::int32_t count, std::int32_t expected, int call) {
    buffer_.fill(FILL);
    const Read read = timed_read(buffer_, count);
    EXPECT_EQ(read.result, expected) << "call " << call;
    EXPECT_LT(read.took, AT_ONCE) << "call " << call;
    expect_fill_from(buffer_, static_cast<std::size_t>(expected));
    return read.result == expected;
  }

  // A new connection, for a case after one whose peer has gone.
  void reopen() {
    link_close();
    link_open();
    peer_ = listener_.accept(PEER_WAIT);
    ASSERT_TRUE(peer_.is_open());
  }

  // On a connection of its own, sends a ping, lets the peer end first
  // where the case says (and, with `read_one`, takes one of its bytes),
  // then calls `end` while the peer reads on and ends as the case says.
  void end_after_ping(const FinishCase& c, LinkEnding (*end)(std::int32_t), bool read_one,
                      LinkEnding& ending) {
    if (!peer_.is_open()) {
      // Every case after the first needs a connection of its own.
      ASSERT_NO_FATAL_FAILURE(reopen());
    }
    const std::array<std::uint8_t, 2> ping = {0xC0, 0x00};
    ASSERT_EQ(link_send(ping.data(), 2), 2);
    if (ends_first(c.answer)) {
      ASSERT_NO_FATAL_FAILURE(peer_ends_first(peer_, c.answer));
    }
    if (read_one) {
      ASSERT_EQ(link_read(buffer_.data(), 1), 1);
      ASSERT_TRUE(link_bytes_read_ahead());
    }
    std::thread peer([this, &c] {
      if (ends_first(c.answer)) {
        return;
      }
      Bytes received;
      std::array<std::uint8_t, 16> chunk{};
      for (int got = 0; (got = peer_.receive(chunk, PEER_WAIT)) > 0;) {
        received.insert(received.end(), chunk.begin(), chunk.begin() + got);
      }
      EXPECT_EQ(received, (Bytes{0xC0, 0x00}));
      if (c.answer == PeerAnswer::CLOSE) {
        peer_.close();
      } else if (c.answer == PeerAnswer::RESET) {
        peer_.reset();
      }
    });
    ending = end(c.answer == PeerAnswer::NONE ? 200 : 3000);
    peer.join();
    peer_.close();
  }

  LoopbackListener listener_{TEST_PORT};
  LoopbackConnection peer_;
  std::array<std::uint8_t, 64> buffer_{};
};

TEST_F(LinkUp, NothingArrivingWaitsAboutASecondAndLeavesTheBuffer) {
  const Read read = timed_read(buffer_, 10);

  EXPECT_EQ(read.result, 0);
  EXPECT_GE(read.took, WAIT_AT_LEAST);
  EXPECT_LE(read.took, WAIT_AT_MOST);
  expect_fill_from(buffer_, 0);
  // A wait in which nothing came says nothing about the connection.
  EXPECT_EQ(link_status(), LINK_UP);
}

TEST_F(LinkUp, FewerBytesWaitingThanAskedComeAtOnce) {
  peer_sends({0x20, 0x02, 0x00});

  const Read read = timed_read(buffer_, 10);

  ASSERT_EQ(read.result, 3);
  EXPECT_LT(read.took, AT_ONCE);
  EXPECT_EQ(Bytes(buffer_.begin(), buffer_.begin() + 3), (Bytes{0x20, 0x02, 0x00}));
  expect_fill_from(buffer_, 3);
}

TEST_F(LinkUp, MoreBytesWaitingThanAskedStayForLaterReads) {
  const Bytes sent = counting(20);
  peer_sends(sent);

  Bytes received;
  for (int call = 0; call < 5; ++call) {
    ASSERT_TRUE(read_gives_at_once(4, 4, call));
    received.insert(received.end(), buffer_.begin(), buffer_.begin() + 4);
  }
  EXPECT_EQ(received, sent);
}

// link_bytes_waiting answers without waiting whether a read would: while
// bytes are left over from an earlier read, not once they are taken, and
// again once the peer has ended the stream (the read then reports it).
TEST_F(LinkUp, HasBytesTellsWhetherAReadWouldWait) {
  peer_sends({0x30, 0x02, 0xAA, 0xBB});
  ASSERT_EQ(timed_read(buffer_, 2).result, 2);

  EXPECT_TRUE(link_bytes_waiting());
  ASSERT_EQ(timed_read(buffer_, 10).result, 2);
  EXPECT_EQ(Bytes(buffer_.begin(), buffer_.begin() + 2), (Bytes{0xAA, 0xBB}));

  const auto start = Clock::now();
  EXPECT_FALSE(link_bytes_waiting());
  EXPECT_LT(Clock::now() - start, AT_ONCE);

  peer_.close();
  ASSERT_EQ(timed_read(buffer_, 10).result, 0);
  ASSERT_EQ(link_status(), LINK_CLOSED);
  EXPECT_TRUE(link_bytes_waiting());
}

// The peer ends the stream, in order or with a reset, after sending some
// bytes or none: the bytes still come first, then every read gives 0 at once
// and the link records why.
TEST_F(LinkUp, PeerGoneGivesZeroAtOnceOnEveryRead) {
  struct Case {
    const char* what;
    bool reset;
    Bytes before;
    LinkStatus status;
  };
  const Case cases[] = {
      {"orderly close", false, {}, LINK_CLOSED},
      {"orderly close after bytes", false, {0xD0, 0x00}, LINK_CLOSED},
      {"reset", true, {}, RESET_STATUS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!peer_.is_open()) {
      // Every case after the first needs a connection of its own.
      ASSERT_NO_FATAL_FAILURE(reopen());
    }
    if (!c.before.empty()) {
      peer_sends(c.before);
    }
    if (c.reset) {
      peer_.reset();
    } else {
      peer_.close();
    }

    if (!c.before.empty()) {
      buffer_.fill(FILL);
      const Read read = timed_read(buffer_, 10);
      ASSERT_EQ(read.result, static_cast<std::int32_t>(c.before.size()));
      EXPECT_EQ(Bytes(buffer_.begin(), buffer_.begin() + read.result), c.before);
    }
    for (int call = 0; call < 3; ++call) {
      read_gives_at_once(10, 0, call);
      EXPECT_EQ(link_status(), c.status) << "call " << call;
    }
  }
}

TEST_F(LinkUp, SendsToAPeerThatHasGoneDoNotEndTheProcess) {
  peer_.reset();
  // Let the reset reach the link first, so that every send below meets a
  // connection that is already dead.
  ASSERT_EQ(timed_read(buffer_, 10).result, 0);
  ASSERT_EQ(link_status(), RESET_STATUS);

  const std::array<std::uint8_t, 2> ping = {0xC0, 0x00};
  std::vector<std::int32_t> results;
  for (int call = 0; call < 5; ++call) {
    results.push_back(link_send(ping.data(), 2));
  }
  // Still running: the failures are results, not a signal.
  for (std::size_t call = 0; call < results.size(); ++call) {
    EXPECT_EQ(results[call], -1) << "call " << call;
  }
}

TEST_F(LinkUp, SendHandsThePacketToThePeer) {
  const Bytes packet = counting(30);
  EXPECT_EQ(link_send(packet.data(), static_cast<std::int32_t>(packet.size())), 30);
  EXPECT_EQ(peer_receives(peer_, PEER_WAIT), packet);
}

// An encoder's failure code handed on as the length sends nothing: the
// next real packet is the first thing that the peer sees.
TEST_F(LinkUp, LengthOfZeroOrLessSendsNothing) {
  const std::array<std::uint8_t, 4> packet = {0xC0, 0x00, 0xAA, 0xBB};
  const std::int32_t lengths[] = {-2, -1, 0};
  for (const std::int32_t length : lengths) {
    SCOPED_TRACE(length);
    EXPECT_EQ(link_send(packet.data(), length), 0);
    EXPECT_TRUE(peer_receives(peer_, QUIET).empty());
    ASSERT_EQ(link_send(packet.data(), 2), 2);
    EXPECT_EQ(peer_receives(peer_, PEER_WAIT), (Bytes{0xC0, 0x00}));
  }
}

TEST_F(LinkUp, CloseEndsTheStreamAfterWhatWasSent) {
  const std::array<std::uint8_t, 2> ping = {0xC0, 0x00};
  ASSERT_EQ(link_send(ping.data(), 2), 2);

  link_close();

  EXPECT_EQ(peer_receives(peer_, PEER_WAIT), (Bytes{0xC0, 0x00}));
  std::array<std::uint8_t, 8> rest{};
  EXPECT_EQ(peer_.receive(rest, PEER_WAIT), 0) << "the peer did not see the end of the stream";
}

// What one recv read ahead is the link's own: a reset, which throws away
// what the socket still held, leaves those bytes to the reads that follow,
// and only then is the reset told. The reads that the bytes serve do not
// touch the socket.
TEST_F(LinkUp, BytesReadAheadOutliveAReset) {
  const Bytes sent = counting(300);
  peer_sends(sent);
  std::this_thread::sleep_for(QUIET);
  ASSERT_EQ(timed_read(buffer_, 2).result, 2);
  Bytes received(buffer_.begin(), buffer_.begin() + 2);
  EXPECT_TRUE(link_bytes_read_ahead());
  peer_.reset();
  std::this_thread::sleep_for(QUIET);
  // Nothing to look at while bytes are read ahead: the end cannot be next.
  EXPECT_EQ(link_check(), LINK_UP);
  while (link_bytes_read_ahead()) {
    const Read read = timed_read(buffer_, 64);
    ASSERT_GT(read.result, 0);
    EXPECT_LT(read.took, AT_ONCE);
    received.insert(received.end(), buffer_.begin(), buffer_.begin() + read.result);
  }
  EXPECT_EQ(received, sent);
  EXPECT_EQ(link_status(), LINK_UP);
  EXPECT_FALSE(link_read_ended());
  EXPECT_EQ(timed_read(buffer_, 64).result, 0);
  EXPECT_EQ(link_status(), RESET_STATUS);
  EXPECT_TRUE(link_read_ended());
}

// A new connection starts with nothing read ahead: what the last one left
// unread never shows as the new broker's bytes.
TEST_F(LinkUp, ANewConnectionStartsWithNothingReadAhead) {
  peer_sends(counting(10));
  std::this_thread::sleep_for(QUIET);
  ASSERT_EQ(timed_read(buffer_, 2).result, 2);
  ASSERT_TRUE(link_bytes_read_ahead());
  ASSERT_NO_FATAL_FAILURE(reopen());
  EXPECT_FALSE(link_bytes_read_ahead());
  peer_sends({0xD0, 0x00});
  buffer_.fill(FILL);
  ASSERT_EQ(timed_read(buffer_, 10).result, 2);
  EXPECT_EQ(Bytes(buffer_.begin(), buffer_.begin() + 2), (Bytes{0xD0, 0x00}));
}

TEST_F(LinkUp, ReadWithinWaitsItsOwnWaitOnly) {
  const auto start = Clock::now();
  EXPECT_EQ(link_read_within(buffer_.data(), 10, 50), 0);
  EXPECT_LT(Clock::now() - start, AT_ONCE);
  peer_sends({0x20, 0x02});
  buffer_.fill(FILL);
  ASSERT_EQ(link_read_within(buffer_.data(), 10, 1000), 2);
  EXPECT_EQ(Bytes(buffer_.begin(), buffer_.begin() + 2), (Bytes{0x20, 0x02}));
  EXPECT_EQ(link_status(), LINK_UP);
}

// link_check takes note of an end that has arrived, without waiting and
// without taking bytes that wait before it.
TEST_F(LinkUp, CheckSeesAnArrivedEndAndLeavesTheBytes) {
  EXPECT_EQ(link_check(), LINK_UP);
  peer_sends({0xD0, 0x00});
  peer_.close();
  std::this_thread::sleep_for(QUIET);
  // The end is seen only once the bytes before it have been read.
  EXPECT_EQ(link_check(), LINK_UP);
  ASSERT_EQ(link_read(buffer_.data(), 10), 2);
  EXPECT_EQ(link_check(), LINK_CLOSED);
}

TEST_F(LinkUp, CheckSeesAReset) {
  peer_.reset();
  const auto deadline = Clock::now() + PEER_WAIT;
  while (link_check() == LINK_UP && Clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  EXPECT_EQ(link_status(), RESET_STATUS);
}

// Bytes that the peer sent before its end keep link_check from seeing the
// end, so a close before the link's end with bytes waiting ends as cleanly
// as a close in answer: how the connection ends tells nothing of what the
// peer read, and the publisher learns that from the broker's PINGRESP.
TEST_F(LinkUp, FinishTellsHowThePeerEnded) {
  const FinishCase cases[] = {
      {"closed in answer", PeerAnswer::CLOSE, LINK_ENDED_CLEANLY},
      {"reset in answer", PeerAnswer::RESET, LINK_ENDING_RESET},
      {"closed before the link's end", PeerAnswer::CLOSE_FIRST, LINK_ENDING_PEER_FIRST},
      {"sent, then closed before the link's end", PeerAnswer::SEND_CLOSE_FIRST, LINK_ENDED_CLEANLY},
      {"reset before the link's end", PeerAnswer::RESET_FIRST, LINK_ENDING_RESET},
      {"sent, then reset before the link's end", PeerAnswer::SEND_RESET_FIRST, LINK_ENDING_RESET},
      {"never closes", PeerAnswer::NONE, LINK_ENDING_NOT_IN_TIME},
  };
  for (const FinishCase& c : cases) {
    SCOPED_TRACE(c.what);
    LinkEnding ending = LINK_ENDING_NOT_UP;
    ASSERT_NO_FATAL_FAILURE(end_after_ping(c, link_finish, false, ending));
    EXPECT_EQ(ending, c.ending);
  }
}

// A read that already met the peer's end (as the publisher's wait for its
// PINGRESP does) leaves link_finish to tell a close from a reset, Wine's
// reset read as an end of stream included.
TEST_F(LinkUp, FinishAfterAReadMetTheEndTellsACloseFromAReset) {
  for (const bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "closed");
    if (!peer_.is_open()) {
      ASSERT_NO_FATAL_FAILURE(reopen());
    }
    if (reset) {
      peer_.reset();
    } else {
      peer_.close();
    }
    EXPECT_EQ(link_read(buffer_.data(), 10), 0);
    EXPECT_NE(link_status(), LINK_UP);
    EXPECT_EQ(link_finish(1000), reset ? LINK_ENDING_RESET : LINK_ENDING_PEER_FIRST);
  }
}

// link_end makes the same end without the looks: a peer that closed first
// ends it as cleanly as one that closed in answer, bytes read ahead are
// dropped, and a peer that never ends is waited for as long as asked.
TEST_F(LinkUp, EndEndsInOrderWithoutLooking) {
  const FinishCase cases[] = {
      {"closed in answer", PeerAnswer::CLOSE, LINK_ENDED_CLEANLY},
      {"closed before the link's end", PeerAnswer::CLOSE_FIRST, LINK_ENDED_CLEANLY},
      {"sent, then closed before the link's end", PeerAnswer::SEND_CLOSE_FIRST, LINK_ENDED_CLEANLY},
      {"never closes", PeerAnswer::NONE, LINK_ENDING_NOT_IN_TIME},
  };
  for (const FinishCase& c : cases) {
    SCOPED_TRACE(c.what);
    LinkEnding ending = LINK_ENDING_NOT_UP;
    // With bytes sent before the end, one of the two taken, the other read
    // ahead.
    ASSERT_NO_FATAL_FAILURE(
        end_after_ping(c, link_end, c.answer == PeerAnswer::SEND_CLOSE_FIRST, ending));
    EXPECT_EQ(ending, c.ending);
    EXPECT_FALSE(link_bytes_read_ahead());
  }
}

// Nothing listens on the test port: the link never comes up.
class LinkDown : public LinkTest {
protected:
  void SetUp() override {
    ASSERT_TRUE(elsewhere_.is_listening());
    link_open();
    buffer_.fill(FILL);
  }

  // Sockets of the process's own besides the link's, in use before the
  // link opens, as a test's peer would be.
  LoopbackListener elsewhere_{0};
  std::array<std::uint8_t, 16> buffer_{};
};

TEST_F(LinkDown, OpenLeavesNoSocket) {
  EXPECT_EQ(link_socket, NO_LINK_SOCKET);
  EXPECT_EQ(link_status(), LINK_UNREACHABLE);
}

TEST_F(LinkDown, ReadsGiveZeroAtOnceAndSendsSendNothing) {
  const std::array<std::uint8_t, 2> ping = {0xC0, 0x00};
  for (int call = 0; call < 3; ++call) {
    const Read read = timed_read(buffer_, 10);
    EXPECT_EQ(read.result, 0) << "call " << call;
    EXPECT_LT(read.took, AT_ONCE) << "call " << call;
    EXPECT_EQ(link_send(ping.data(), 2), 0) << "call " << call;
    EXPECT_FALSE(link_bytes_waiting()) << "call " << call;
  }
  expect_fill_from(buffer_, 0);
  EXPECT_EQ(link_status(), LINK_UNREACHABLE);
}

// Closing a link that never came up must not disturb the rest of the
// process: its other sockets still work afterwards, and so does a link
// opened again.
TEST_F(LinkDown, CheckAndFinishSayTheLinkIsNotUp) {
  EXPECT_EQ(link_check(), LINK_UNREACHABLE);
  EXPECT_EQ(link_finish(1000), LINK_ENDING_NOT_UP);
  EXPECT_EQ(link_end(1000), LINK_ENDING_NOT_UP);
  EXPECT_EQ(link_read_within(buffer_.data(), 10, 1000), 0);
}

TEST_F(LinkDown, CloseIsHarmless) {
  link_close();
  link_close();

  LoopbackListener listener{TEST_PORT};
  ASSERT_TRUE(listener.is_listening());
  link_open();
  ASSERT_EQ(link_status(), LINK_UP);
  LoopbackConnection peer = listener.accept(PEER_WAIT);
  ASSERT_TRUE(peer.is_open());
  ASSERT_TRUE(peer.send(std::array<std::uint8_t, 2>{0xD0, 0x00}));
  EXPECT_EQ(link_read(buffer_.data(), 10), 2);
}

} // namespace
