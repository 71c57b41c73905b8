// What one packet costs the programs in CPU: each encoder as the programs
// call it, the packet reader over bytes already in memory, the PUBLISH
// decoder and a report line formatted into a buffer that nothing prints.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "monitor.hpp"
#include "mqtt.hpp"

namespace {

// A light report as the broker forwards it: 30 21 00 16, the topic, nine
// payload bytes.
constexpr std::array<std::uint8_t, 9> LIGHT_PAYLOAD{0x0A, 0x00, 0xFF, 0x12, 0x34,
                                                    0x56, 0x01, 0x2C, 0x01};

PacketBuffer light_report_packet(std::int32_t& length) {
  PacketBuffer packet{};
  constexpr auto topic_length =
      static_cast<std::int32_t>(std::char_traits<char>::length(LIGHT_TOPIC));
  packet[0] = 0x30;
  packet[1] = static_cast<std::uint8_t>(2 + topic_length + LIGHT_PAYLOAD.size());
  packet[2] = 0x00;
  packet[3] = static_cast<std::uint8_t>(topic_length);
  std::memcpy(packet.data() + 4, LIGHT_TOPIC, static_cast<std::size_t>(topic_length));
  std::memcpy(packet.data() + 4 + topic_length, LIGHT_PAYLOAD.data(), LIGHT_PAYLOAD.size());
  length = 4 + topic_length + static_cast<std::int32_t>(LIGHT_PAYLOAD.size());
  return packet;
}

// The reader's getter over one packet in memory, its context; rewound
// before each read.
struct MemoryStream {
  const std::uint8_t* bytes;
  std::int32_t length;
  std::int32_t at;
};

std::int32_t memory_get(void* context, std::uint8_t* into, std::int32_t count) {
  MemoryStream& memory = *static_cast<MemoryStream*>(context);
  const std::int32_t left = memory.length - memory.at;
  const std::int32_t given = count < left ? count : left;
  std::memcpy(into, memory.bytes + memory.at, static_cast<std::size_t>(given));
  memory.at += given;
  return given;
}

ConnectOptions monitor_options() {
  ConnectOptions options{};
  options.tag = {'M', 'Q', 'T', 'C'};
  options.protocol_level = 4;
  options.client_id = PacketString{CLIENT_ID, 0, nullptr};
  options.keep_alive = KEEP_ALIVE_SECONDS;
  options.clean_session = 1;
  options.will.tag = {'M', 'Q', 'T', 'W'};
  return options;
}

// Times `call` as the programs make it, once a packet: its result, and
// what it wrote, are kept from the optimizer.
template <typename Call> void time_each(benchmark::State& state, Call call) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(call());
    benchmark::ClobberMemory();
  }
}

void encode_connect_bench(benchmark::State& state) {
  PacketBuffer buffer{};
  const ConnectOptions options = monitor_options();
  time_each(state, [&] { return encode_connect(buffer, options); });
}
BENCHMARK(encode_connect_bench)->Name("encode_connect");

void encode_subscribe_bench(benchmark::State& state) {
  PacketBuffer buffer{};
  const PacketString filter{TEMPERATURE_TOPIC, 0, nullptr};
  time_each(state, [&] { return encode_subscribe(buffer, filter, 0); });
}
BENCHMARK(encode_subscribe_bench)->Name("encode_subscribe");

void encode_publish_bench(benchmark::State& state) {
  PacketBuffer buffer{};
  const PacketString topic{"546C0E83455C/LIGHT/REQ", 0, nullptr};
  constexpr std::array<std::uint8_t, PUBLISH_PAYLOAD_SIZE> payload{1, 2, 3, 4, 5, 6};
  time_each(state, [&] { return encode_publish(buffer, topic, payload); });
}
BENCHMARK(encode_publish_bench)->Name("encode_publish");

void read_packet_bench(benchmark::State& state) {
  std::int32_t length = 0;
  const PacketBuffer packet = light_report_packet(length);
  PacketBuffer buffer{};
  MemoryStream memory{packet.data(), length, 0};
  time_each(state, [&] {
    memory.at = 0;
    return read_packet(buffer, ByteSource{memory_get, &memory});
  });
}
BENCHMARK(read_packet_bench)->Name("read_packet (light report, in memory)");

void decode_publish_bench(benchmark::State& state) {
  std::int32_t length = 0;
  const PacketBuffer packet = light_report_packet(length);
  PublishView publish{};
  time_each(state, [&] { return decode_publish(packet, publish); });
}
BENCHMARK(decode_publish_bench)->Name("decode_publish");

void format_report_bench(benchmark::State& state) {
  std::array<char, REPORT_LINE_SIZE> line{};
  time_each(state,
            [&] { return format_report(LIGHT_ROW, LIGHT_PAYLOAD.data(), REPORT_SIZE, line); });
}
BENCHMARK(format_report_bench)->Name("format_light_report (into a buffer)");

// A report from bytes to line: read, decode, topic match, format.
void report_path_bench(benchmark::State& state) {
  std::int32_t length = 0;
  const PacketBuffer packet = light_report_packet(length);
  PacketBuffer buffer{};
  std::array<char, REPORT_LINE_SIZE> line{};
  MemoryStream memory{packet.data(), length, 0};
  time_each(state, [&] {
    memory.at = 0;
    read_packet(buffer, ByteSource{memory_get, &memory});
    PublishView publish{};
    decode_publish(buffer, publish);
    const std::int32_t row = find_report_topic(publish.topic, publish.topic_length);
    benchmark::DoNotOptimize(row);
    return format_report(LIGHT_ROW, publish.payload, publish.payload_length, line);
  });
}
BENCHMARK(report_path_bench)->Name("whole report path (read, decode, match, format)");

} // namespace
