// The worked examples both programs are held to, in one place: the three
// reports and their lines, both programs' CONNECTs, the worked command with
// its echo and its PUBLISH, and the publisher's usage line. Written out by
// hand, byte by byte, so that no test takes them from the code it checks.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace examples {

using Bytes = std::vector<std::uint8_t>;

// A report as the gateway publishes it and the line the monitor prints for
// it, newline included.
struct Report {
  const char* topic;
  Bytes payload;
  std::string line;
};

inline const Report LIGHT{"546C0E83455C/LIGHT/RES",
                          {0x0A, 0x00, 0xFF, 0x12, 0x34, 0x56, 0x01, 0x2C, 0x01},
                          "Rx Mac: a 0 ff 12 34 56 Status: 1, Light value: 300\n"};
inline const Report TEMPERATURE{"546C0E83455C/TEMPERATURE/RES",
                                {0x0A, 0x00, 0xFF, 0x12, 0x34, 0x56, 0x00, 0xD3, 0x04},
                                "Rx Mac: a 0 ff 12 34 56 Status: 0, Temperature value: 235\n"};
inline const Report IO{"546C0E83455C/IO/RES",
                       {0x0A, 0x00, 0xFF, 0x12, 0x34, 0x56, 0x02, 0x03, 0x01},
                       "Rx Mac: a 0 ff 12 34 56 Status: 2 , IO Number: 3 , IO State: 1\n"};
// In the order the monitor subscribes.
inline const std::array<Report, 3> REPORTS{LIGHT, TEMPERATURE, IO};

// The monitor's CONNECT: client "123456", clean session, keep-alive 20 s.
inline constexpr char MONITOR_CLIENT_ID[] = "123456";
inline const Bytes MONITOR_CONNECT{0x10, 0x12, 0x00, 0x04, 'M', 'Q', 'T', 'T', 0x04, 0x02,
                                   0x00, 0x14, 0x00, 0x06, '1', '2', '3', '4', '5',  '6'};
// The publisher's: client "pubme", clean session, keep-alive 20 s.
inline const Bytes PUBLISHER_CONNECT{0x10, 0x11, 0x00, 0x04, 'M', 'Q', 'T', 'T', 0x04, 0x02,
                                     0x00, 0x14, 0x00, 0x05, 'p', 'u', 'b', 'm', 'e'};

// Literal bytes around a text's characters, for packets that carry a topic.
inline Bytes around(const Bytes& head, const char* text, const Bytes& tail) {
  Bytes all = head;
  for (const char* c = text; *c != '\0'; ++c) {
    all.push_back(static_cast<std::uint8_t>(*c));
  }
  all.insert(all.end(), tail.begin(), tail.end());
  return all;
}

// The monitor's three SUBSCRIBEs, in the order it sends them: packet
// identifier 1, one filter of 22, 28 and 19 bytes, QoS 0.
inline const Bytes SUBSCRIBE_LIGHT =
    around({0x82, 0x1B, 0x00, 0x01, 0x00, 0x16}, "546C0E83455C/LIGHT/RES", {0x00});
inline const Bytes SUBSCRIBE_TEMPERATURE =
    around({0x82, 0x21, 0x00, 0x01, 0x00, 0x1C}, "546C0E83455C/TEMPERATURE/RES", {0x00});
inline const Bytes SUBSCRIBE_IO =
    around({0x82, 0x18, 0x00, 0x01, 0x00, 0x13}, "546C0E83455C/IO/RES", {0x00});
inline const std::array<Bytes, 3> MONITOR_SUBSCRIBES{SUBSCRIBE_LIGHT, SUBSCRIBE_TEMPERATURE,
                                                     SUBSCRIBE_IO};

inline const Bytes PINGREQ{0xC0, 0x00};

// The worked command: its arguments, what sensorpoke echoes, the PUBLISH
// it sends and the six bytes a subscriber receives.
inline const std::vector<std::string> WORKED_COMMAND{"demo/cmd", "1", "2", "a0", "FF", "0x10", "7"};
inline const std::string WORKED_ECHO = "demo/cmd1\n2\n160\n255\n16\n7\n";
inline const Bytes WORKED_PUBLISH{0x30, 0x10, 0x00, 0x08, 'd',  'e',  'm',  'o',  '/',
                                  'c',  'm',  'd',  0x01, 0x02, 0xA0, 0xFF, 0x10, 0x07};
inline const std::string WORKED_PAYLOAD("\x01\x02\xA0\xFF\x10\x07", 6);

// The worked command on another topic: its arguments and its echo.
inline std::vector<std::string> worked_command_on(const std::string& topic) {
  std::vector<std::string> args = WORKED_COMMAND;
  args[0] = topic;
  return args;
}
inline std::string worked_echo_on(const std::string& topic) {
  return topic + WORKED_ECHO.substr(WORKED_COMMAND[0].size());
}

inline const std::string USAGE_LINE = "usage: sensorpoke TOPIC B1 B2 B3 B4 B5 B6 [B7 [B8]]";

} // namespace examples
