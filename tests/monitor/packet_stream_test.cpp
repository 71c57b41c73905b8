// The monitor's stream reader over a scripted connection: packets come out
// whole and exactly as sent however the stream is cut and however long the
// pauses, and a packet too long for the buffer is dropped to its last byte
// without any of it coming out as a packet.
#include <chrono>
#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

#include "codec_support.hpp"
#include "monitor.hpp"
#include "named_rows.hpp"
#include "scripted_getter.hpp"

namespace codec_test {
namespace {

using named_rows::PrintTo;

const Bytes LIGHT_PACKET = join({{0x30, 0x21, 0x00, 0x16},
                                 text_bytes("546C0E83455C/LIGHT/RES"),
                                 {0x0A, 0x00, 0xFF, 0x12, 0x34, 0x56, 0x01, 0x2C, 0x01}});
const Bytes PINGRESP_PACKET{0xD0, 0x00};

// The scripted connection never ends.
bool link_stays_up() {
  return true;
}

// What came out of the stream: each whole packet, and each refusal as its
// type and announced length.
struct StreamLog {
  std::vector<Bytes> packets;
  std::vector<std::pair<std::int32_t, std::int32_t>> refused;
  std::vector<Bytes> refused_heads; // a refused PUBLISH's first bytes, as kept
  bool malformed = false;           // the stream stopped at a malformed length
  int calls = 0;
};

Bytes packet_in(const PacketBuffer& buffer) {
  std::int32_t remaining = 0;
  const std::int32_t count = decode_remaining_length(std::span(buffer).subspan(1), remaining);
  return Bytes(buffer.begin(), buffer.begin() + 1 + count + remaining);
}

// Steps the stream until the script is used up and a step finds nothing.
StreamLog read_all(std::vector<Bytes> chunks) {
  script_getter(std::move(chunks));
  PacketStream stream = make_packet_stream(scripted_source, scripted_waiting, link_stays_up);
  auto buffer = std::make_unique<PacketBuffer>();
  StreamLog log;
  for (; log.calls < 10000; ++log.calls) {
    const StreamRead read = read_stream(stream, *buffer);
    if (read.state == STREAM_PACKET) {
      log.packets.push_back(packet_in(*buffer));
      EXPECT_EQ(read.type, (*buffer)[0] >> 4);
    } else if (read.state == STREAM_REFUSED) {
      log.refused.emplace_back(read.type, read.announced);
    } else if (read.state == STREAM_REFUSED_HEAD) {
      const std::size_t topic_length = std::size_t{(*buffer)[0]} * 256 + (*buffer)[1];
      const std::size_t kept = std::min<std::size_t>(
          {2 + topic_length, buffer->size(), static_cast<std::size_t>(read.announced)});
      log.refused_heads.emplace_back(buffer->begin(), buffer->begin() + static_cast<long>(kept));
    } else if (read.state == STREAM_MALFORMED) {
      log.malformed = true;
      break;
    } else if (read.state == STREAM_QUIET && getter_unread() == 0) {
      break;
    }
  }
  return log;
}

// `packet` cut into pieces of `piece` bytes with a wait between each.
std::vector<Bytes> in_pieces(const Bytes& packet, std::size_t piece) {
  std::vector<Bytes> chunks;
  for (std::size_t at = 0; at < packet.size(); at += piece) {
    const std::size_t end = std::min(packet.size(), at + piece);
    chunks.emplace_back(packet.begin() + static_cast<long>(at),
                        packet.begin() + static_cast<long>(end));
    chunks.emplace_back();
  }
  return chunks;
}

using PacketStreamTest = ScriptedGetterTest;

// Every split point of a report, each row a way the rest can follow the
// first part. The real program shows a gap longer than a read's wait in
// each part of the packet (tests/faults, SplitPackets); here every point.
struct CutCase {
  const char* name;
  int quiet_reads; // reads that find nothing between the two parts
};

class PacketCut : public ScriptedGetterTest, public testing::WithParamInterface<CutCase> {};

TEST_P(PacketCut, AnywhereComesOutWholeOnce) {
  for (std::size_t at = 1; at < LIGHT_PACKET.size(); ++at) {
    std::vector<Bytes> chunks{
        Bytes(LIGHT_PACKET.begin(), LIGHT_PACKET.begin() + static_cast<long>(at))};
    chunks.resize(chunks.size() + static_cast<std::size_t>(GetParam().quiet_reads));
    chunks.push_back(join({Bytes(LIGHT_PACKET.begin() + static_cast<long>(at), LIGHT_PACKET.end()),
                           PINGRESP_PACKET}));
    const StreamLog log = read_all(chunks);
    EXPECT_EQ(log.packets, (std::vector<Bytes>{LIGHT_PACKET, PINGRESP_PACKET})) << "cut at " << at;
    EXPECT_TRUE(log.refused.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Gaps, PacketCut,
                         testing::Values(
                             // The bytes already in are kept while reads find nothing (a gap
                             // longer than a read's wait), and the packet comes out once.
                             CutCase{"quiet_reads_lose_no_byte_kept", 3},
                             // The rest at the very next read (a short gap) completes the packet
                             // without a read that found nothing.
                             CutCase{"the_next_read_completes_it", 0}),
                         named_rows::row_name);

// A burst of 2,000 reports in one piece, as a broker's backlog comes: each
// comes out whole, once and in order, none of its bytes read into another.
// (Through the real program, the 1,100-report burst of tests/faults shows
// it with the keep-alive on top, and mosquitto's 2,000 in tests/monitor.)
TEST_F(PacketStreamTest, ABurstInOnePieceComesOutWholeOnceInOrder) {
  constexpr int COUNT = 2000;
  std::vector<Bytes> sent;
  Bytes burst;
  for (int i = 0; i < COUNT; ++i) {
    Bytes packet = LIGHT_PACKET;
    packet[packet.size() - 2] = static_cast<std::uint8_t>(i);
    packet[packet.size() - 1] = static_cast<std::uint8_t>(i >> 8);
    burst.insert(burst.end(), packet.begin(), packet.end());
    sent.push_back(std::move(packet));
  }
  const StreamLog log = read_all({burst});
  EXPECT_EQ(log.packets, sent);
  EXPECT_TRUE(log.refused.empty());
}

TEST_F(PacketStreamTest, OneByteAtATimeStillComesOutWhole) {
  const StreamLog log = read_all(in_pieces(join({LIGHT_PACKET, PINGRESP_PACKET, LIGHT_PACKET}), 1));
  EXPECT_EQ(log.packets, (std::vector<Bytes>{LIGHT_PACKET, PINGRESP_PACKET, LIGHT_PACKET}));
}

TEST_F(PacketStreamTest, ReadsNoByteOfTheNextPacket) {
  // Two packets arrived together: the first one's body is asked for by its
  // own length, so the second stays on the connection, as the link's
  // single receive per read needs.
  script_getter({join({LIGHT_PACKET, PINGRESP_PACKET})});
  PacketStream stream = make_packet_stream(scripted_source, scripted_waiting, link_stays_up);
  auto buffer = std::make_unique<PacketBuffer>();
  const StreamRead read = read_stream(stream, *buffer);
  EXPECT_EQ(read.state, STREAM_PACKET);
  EXPECT_EQ(read.type, PUBLISH);
  EXPECT_EQ(read.announced, 0x21);
  EXPECT_EQ(getter_asked(), (std::vector<std::int32_t>{2, 0x21}));
  EXPECT_EQ(getter_unread(), PINGRESP_PACKET.size());
}

TEST_F(PacketStreamTest, ARefusedBodyIsDroppedToItsLastByteAcrossWaits) {
  // 250 body bytes hold whole packets; none of them may come out.
  Bytes body = join({LIGHT_PACKET, PINGRESP_PACKET, LIGHT_PACKET});
  body.resize(250, 0x00);
  const Bytes refused = join({{0x30, 0xFA, 0x01}, body});
  for (const std::size_t piece :
       {std::size_t{1}, std::size_t{7}, std::size_t{100}, refused.size()}) {
    std::vector<Bytes> chunks = in_pieces(refused, piece);
    chunks.push_back(PINGRESP_PACKET);
    const StreamLog log = read_all(chunks);
    EXPECT_EQ(log.packets, (std::vector<Bytes>{PINGRESP_PACKET})) << "pieces of " << piece;
    EXPECT_EQ(log.refused, (std::vector<std::pair<std::int32_t, std::int32_t>>{{PUBLISH, 250}}));
  }
}

// A refused PUBLISH keeps its topic's length and its topic at the buffer's
// start, however they were cut, for the notice; one whose topic does not
// fit keeps as much as the buffer holds.
TEST_F(PacketStreamTest, ARefusedPublishKeepsItsTopicForTheNotice) {
  const Bytes light_topic = join({{0x00, 0x16}, text_bytes("546C0E83455C/LIGHT/RES")});
  const Bytes refused = join({{0x30, 0xFA, 0x01}, light_topic, Bytes(226, 0x00)});
  for (const std::size_t piece : {std::size_t{1}, std::size_t{5}, refused.size()}) {
    std::vector<Bytes> chunks = in_pieces(refused, piece);
    chunks.push_back(PINGRESP_PACKET);
    const StreamLog log = read_all(chunks);
    EXPECT_EQ(log.refused_heads, std::vector<Bytes>{light_topic}) << "pieces of " << piece;
    EXPECT_EQ(log.packets, (std::vector<Bytes>{PINGRESP_PACKET})) << "pieces of " << piece;
  }
  // A topic length of 0x0300 runs past the buffer: its first 200 bytes.
  const Bytes long_topic = join({{0x30, 0x84, 0x03, 0x03, 0x00}, Bytes(0x200, 'a')});
  const StreamLog log = read_all({long_topic, PINGRESP_PACKET});
  ASSERT_EQ(log.refused_heads.size(), 1U);
  EXPECT_EQ(log.refused_heads[0], join({{0x03, 0x00}, Bytes(198, 'a')}));
  // Any other refused packet keeps nothing.
  EXPECT_EQ(read_all({join({{0x90, 0xFA, 0x01}, Bytes(250, 0x00)})}).refused_heads,
            std::vector<Bytes>{});
}

// What of a refused body is waiting goes in one step, however long: the
// packet behind a body of 100,000 bytes that came in one piece comes out at
// the third step (refusal, topic, the drop with the packet after it), not
// one step for each 200 bytes.
TEST_F(PacketStreamTest, AWaitingRefusedBodyIsDroppedInOneStep) {
  const Bytes refused = join({{0x30, 0xA0, 0x8D, 0x06, 0x00, 0x01, 'x'}, Bytes(99997, 0x00)});
  script_getter({join({refused, PINGRESP_PACKET})});
  PacketStream stream = make_packet_stream(scripted_source, scripted_waiting, link_stays_up);
  auto buffer = std::make_unique<PacketBuffer>();
  std::vector<StreamState> steps;
  for (int step = 0; step < 3; ++step) {
    steps.push_back(read_stream(stream, *buffer).state);
  }
  EXPECT_EQ(steps, (std::vector<StreamState>{STREAM_REFUSED, STREAM_REFUSED_HEAD, STREAM_PACKET}));
  EXPECT_EQ(packet_in(*buffer), PINGRESP_PACKET);
  EXPECT_EQ(getter_unread(), 0U);
  // In the buffer's steps: 99,997 bytes take 500 reads of up to 200 bytes,
  // a few more for the header, the topic and the PINGRESP; one byte a read
  // would take 100,000.
  EXPECT_LE(getter_asked().size(), 510U);
}

TEST_F(PacketStreamTest, TheBufferSizeIsTheLimit) {
  const Bytes fits = join({{0x30, 0xC5, 0x01}, counting(197, 1)});     // 200 bytes in all
  const Bytes too_long = join({{0x30, 0xC6, 0x01}, counting(198, 1)}); // 201
  const StreamLog log = read_all({fits, too_long, PINGRESP_PACKET});
  EXPECT_EQ(log.packets, (std::vector<Bytes>{fits, PINGRESP_PACKET}));
  EXPECT_EQ(log.refused, (std::vector<std::pair<std::int32_t, std::int32_t>>{{PUBLISH, 198}}));
}

TEST_F(PacketStreamTest, LengthFieldsAreStoredShortestAndMalformedAfterFourBytes) {
  struct Case {
    const char* what;
    Bytes stream;
    std::vector<Bytes> packets;
    bool malformed;
  };
  const Case cases[] = {
      {"A1 00 is a longer form of 33",
       join({{0x30, 0xA1, 0x00}, Bytes(LIGHT_PACKET.begin() + 2, LIGHT_PACKET.end())}),
       {LIGHT_PACKET},
       false},
      {"80 00 is a longer form of 0", {0xD0, 0x80, 0x00}, {PINGRESP_PACKET}, false},
      // The longest field MQTT allows: four bytes, the fourth without bit 7.
      {"80 80 80 00 is a longer form of 0",
       {0xD0, 0x80, 0x80, 0x80, 0x00},
       {PINGRESP_PACKET},
       false},
      // A fourth byte with bit 7 set announces a fifth: malformed, and
      // nothing after it is read, not even a whole PINGRESP.
      {"four continuation bytes", {0xD0, 0x80, 0x80, 0x80, 0x80, 0x00, 0xD0, 0x00}, {}, true},
      {"a PINGRESP, then four continuation bytes",
       {0xD0, 0x00, 0x30, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0xD0, 0x00},
       {PINGRESP_PACKET},
       true},
  };
  for (const Case& c : cases) {
    const StreamLog log = read_all({c.stream});
    EXPECT_EQ(log.packets, c.packets) << c.what;
    EXPECT_EQ(log.malformed, c.malformed) << c.what;
  }
}

// The stream stops at the fourth length byte: nothing more is asked of the
// connection, however often it is stepped.
TEST_F(PacketStreamTest, AfterAMalformedLengthNothingMoreIsRead) {
  script_getter({{0x30, 0x80, 0x80, 0x80, 0x80}, {0x01, 0xD0, 0x00}});
  PacketStream stream = make_packet_stream(scripted_source, scripted_waiting, link_stays_up);
  auto buffer = std::make_unique<PacketBuffer>();
  EXPECT_EQ(read_stream(stream, *buffer).state, STREAM_MALFORMED);
  EXPECT_EQ(read_stream(stream, *buffer).state, STREAM_MALFORMED);
  EXPECT_EQ(read_answer(stream, *buffer).state, STREAM_MALFORMED);
  EXPECT_EQ(getter_unread(), 3U);
}

TEST_F(PacketStreamTest, NothingArrivingIsQuietAndKeepsThePlace) {
  script_getter({{0x30, 0x21}, {}, {}});
  PacketStream stream = make_packet_stream(scripted_source, scripted_waiting, link_stays_up);
  auto buffer = std::make_unique<PacketBuffer>();
  EXPECT_EQ(read_stream(stream, *buffer).state, STREAM_QUIET); // header and length came, body not
  EXPECT_EQ(read_stream(stream, *buffer).state, STREAM_QUIET);
  EXPECT_EQ(stream.have, 2);
  // The packet's size is still told by what the buffer holds.
  EXPECT_EQ(check_frame(std::span<const std::uint8_t>(buffer->data(), 2)).size, 2 + 0x21);
}

// A PINGRESP is no report: when a report waits behind it, the same pass
// reads on to it, so the report is printed at that pass and not the next.
TEST_F(PacketStreamTest, APassReadsOnPastAPingrespToWaitingBytes) {
  struct Case {
    const char* what;
    std::vector<Bytes> chunks;
    std::vector<StreamState> passes; // what each pass's last read found
    std::int32_t unanswered;         // of the two PINGREQs awaiting
  };
  const Case cases[] = {
      {"report behind a PINGRESP", {join({PINGRESP_PACKET, LIGHT_PACKET})}, {STREAM_PACKET}, 1},
      {"report behind two PINGRESPs",
       {join({PINGRESP_PACKET, PINGRESP_PACKET, LIGHT_PACKET})},
       {STREAM_PACKET},
       0},
      // A PINGRESP that answers nothing leaves the count at none awaiting:
      // below it, the loop would take itself for answered for ever.
      {"more PINGRESPs than PINGREQs",
       {join({PINGRESP_PACKET, PINGRESP_PACKET, PINGRESP_PACKET, LIGHT_PACKET})},
       {STREAM_PACKET},
       0},
      // Nothing waits after the PINGRESP: the pass ends with it.
      {"report arriving later",
       {PINGRESP_PACKET, {}, LIGHT_PACKET},
       {STREAM_PACKET, STREAM_QUIET, STREAM_PACKET},
       1},
  };
  for (const Case& c : cases) {
    script_getter(c.chunks);
    PacketStream stream = make_packet_stream(scripted_source, scripted_waiting, link_stays_up);
    auto buffer = std::make_unique<PacketBuffer>();
    PingState ping{2, {}, {}};
    std::vector<StreamState> passes;
    StreamRead read{};
    for (std::size_t pass = 0; pass < c.passes.size(); ++pass) {
      read = read_pass(*buffer, stream, ping);
      passes.push_back(read.state);
    }
    EXPECT_EQ(passes, c.passes) << c.what;
    EXPECT_EQ(read.type, PUBLISH) << c.what;
    EXPECT_EQ(packet_in(*buffer), LIGHT_PACKET) << c.what;
    EXPECT_EQ(ping.unanswered, c.unanswered) << c.what;
  }
}

// A broker that trickles a packet too long for the buffer, one byte each
// 50 ms for 20 s (twice the answer limit of 10 s), and then goes quiet.
// The bytes it has handed out tell how long the exchange waited.
constexpr std::chrono::milliseconds TRICKLE_GAP{50};
constexpr std::int32_t TRICKLE_BYTES = 400;
// A SUBACK of 16384 bytes: a refused packet with no topic to keep.
const Bytes TRICKLE_START{0x90, 0x80, 0x80, 0x01};

// The context: how many bytes it has handed out.
std::int32_t trickle_get(void* context, std::uint8_t* into, std::int32_t count) {
  std::int32_t& trickled = *static_cast<std::int32_t*>(context);
  if (count <= 0 || trickled >= TRICKLE_BYTES) {
    return 0;
  }
  std::this_thread::sleep_for(TRICKLE_GAP);
  const auto at = static_cast<std::size_t>(trickled++);
  *into = at < TRICKLE_START.size() ? TRICKLE_START[at] : 0x00;
  return 1;
}

// However slowly an answer's bytes come, the exchange stops waiting for it
// 10 s after it began, while they still come, so that the monitor goes on
// to its loop and pings within the keep-alive of 20 s.
TEST(PacketStreamTrickle, AnAnswerThatNeverEndsIsGivenUpAfterTenSeconds) {
  std::int32_t trickled = 0;
  PacketStream stream = make_packet_stream(
      ByteSource{trickle_get, &trickled}, [] { return false; }, link_stays_up);
  auto buffer = std::make_unique<PacketBuffer>();
  const StreamRead read = read_answer(stream, *buffer);
  std::printf("gave the answer up after %d bytes, one each 50 ms\n", trickled);
  EXPECT_NE(read.state, STREAM_PACKET);
  EXPECT_NE(read.state, STREAM_QUIET) << "waited until the broker went quiet";
  // 10 s is 200 bytes at most: each comes 50 ms or more after the last.
  EXPECT_LT(trickled, 300) << "waited past 15 s";
  EXPECT_GT(trickled, 100) << "gave up before 5 s";
}

} // namespace
} // namespace codec_test
