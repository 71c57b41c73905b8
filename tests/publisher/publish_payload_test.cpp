// publish_payload over a scripted link: the PUBLISH it hands over, the
// topic length where it stops sending, and how it reports a failed send.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "examples.hpp"
#include "named_rows.hpp"
#include "publisher.hpp"
#include "scripted_link.hpp"

namespace {

using named_rows::PrintTo;

// Two of the bytes are above 0x7F, so a payload that went through a signed or text conversion
// would show up as changed.
constexpr std::array<std::uint8_t, PUBLISH_PAYLOAD_SIZE> PAYLOAD{1, 2, 0xA0, 0xFF, 0x10, 7};

// The result of link_open is not looked at, so that with an unreachable script publish_payload
// still runs and has to report the failure itself.
PublishResult publish_on_link(const std::string& topic, const LinkScript& script) {
  play_link_script(script);
  link_open();
  return publish_payload(topic.c_str(), PAYLOAD);
}

TEST(PublishPayload, HandsOverTheWholePublish) {
  ASSERT_EQ(publish_on_link("demo/cmd", {}), PUBLISH_SENT);
  ASSERT_EQ(link_record().sent.size(), 1u);
  EXPECT_EQ(link_record().sent[0], examples::WORKED_PUBLISH);
}

// One topic length with the result it must give and the size of the whole packet, header included.
struct TopicCase {
  std::size_t topic_length;
  PublishResult result;
  std::size_t sent_length; // 0: nothing handed to the link
};

void PrintTo(const TopicCase& c, std::ostream* os) {
  *os << "topic of " << c.topic_length << " bytes";
}

class PublishTopicLength : public testing::TestWithParam<TopicCase> {};

// The size is asserted before the packet is indexed, since the checks below read at offsets
// computed from it.
TEST_P(PublishTopicLength, SendsOnlyWhatFitsTheBuffer) {
  const TopicCase& c = GetParam();
  const std::string topic(c.topic_length, 't');
  EXPECT_EQ(publish_on_link(topic, {}), c.result);
  if (c.sent_length == 0) {
    EXPECT_TRUE(link_record().sent.empty());
    return;
  }
  ASSERT_EQ(link_record().sent.size(), 1u);
  const LinkBytes& sent = link_record().sent[0];
  ASSERT_EQ(sent.size(), c.sent_length);
  // MQTT packet type 3 in the high four bits, with the DUP, QoS and RETAIN bits all zero.
  EXPECT_EQ(sent[0], 0x30);
  // The topic's length field, then the topic, then the six payload bytes.
  const std::size_t length_field = sent.size() - PUBLISH_PAYLOAD_SIZE - c.topic_length - 2;
  // The field is found from the packet's end because the remaining length before it takes one or
  // two bytes: it starts at 2 for a topic of 119 bytes and at 3 for one of 120. Its high byte
  // comes first.
  EXPECT_EQ(sent[length_field] * 256 + sent[length_field + 1], c.topic_length);
  EXPECT_EQ(LinkBytes(sent.end() - PUBLISH_PAYLOAD_SIZE, sent.end()),
            LinkBytes(PAYLOAD.begin(), PAYLOAD.end()));
}

// The remaining length is 2 + topic + 6. At 119 it is 127, the most that one length byte holds, so
// the packet has 1 + 1 + 127 = 129 bytes. At 120 it is 128 and needs a second length byte, which
// gives 131. A topic of 189 makes exactly 200 bytes; one more is refused.
INSTANTIATE_TEST_SUITE_P(
    Lengths, PublishTopicLength,
    testing::Values(TopicCase{0, PUBLISH_SENT, 10}, TopicCase{118, PUBLISH_SENT, 128},
                    TopicCase{119, PUBLISH_SENT, 129}, TopicCase{120, PUBLISH_SENT, 131},
                    TopicCase{189, PUBLISH_SENT, 200}, TopicCase{190, PUBLISH_TOPIC_TOO_LONG, 0},
                    TopicCase{5000, PUBLISH_TOPIC_TOO_LONG, 0}));

struct SendCase {
  const char* name;
  bool reachable;
  std::int32_t send_result;
  PublishResult result;
};

class PublishSend : public testing::TestWithParam<SendCase> {};

// A send counts as done only if the link took the whole packet; an error and a short count give
// the same result.
TEST_P(PublishSend, TellsAFailedSendFromASentOne) {
  const SendCase& c = GetParam();
  LinkScript script;
  script.reachable = c.reachable;
  script.send_results = {c.send_result};
  EXPECT_EQ(publish_on_link("demo/cmd", script), c.result);
}

// The PUBLISH for "demo/cmd" has 18 bytes, so 17 is one short. In the last row the send result is
// SEND_WHOLE, so the failure can come only from the link being down.
INSTANTIATE_TEST_SUITE_P(Results, PublishSend,
                         testing::Values(SendCase{"whole", true, SEND_WHOLE, PUBLISH_SENT},
                                         SendCase{"error", true, -1, PUBLISH_SEND_FAILED},
                                         SendCase{"one_byte_short", true, 17, PUBLISH_SEND_FAILED},
                                         SendCase{"nothing_taken", true, 0, PUBLISH_SEND_FAILED},
                                         SendCase{"link_down", false, SEND_WHOLE,
                                                  PUBLISH_SEND_FAILED}),
                         named_rows::row_name);

} // namespace
