// The keep-alive build's monitor with --json against mosquitto: a burst of
// 2,000 reports of the three layouts, read by a second monitor in text at
// the same time. Python's json module parses every JSON line and renders
// it back as a text line, which must be its twin's.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "program_fixture.hpp"

namespace {

const std::string KEEP_ALIVE_WATCH = std::string(KEEP_ALIVE_PROGRAMS_DIR) + "/sensorwatch";
const std::string PYTHON_PATH = "/usr/bin/python3";
const std::string JSON_CLIENT_ID = "jsontwin";

// Parses each line of standard input with json.loads, checks its fields
// and their types, and prints the text line the same report makes.
constexpr char RENDER_AS_TEXT[] = R"(
import json, re, sys
TIME = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z\Z")
FIELDS = {"light": ["light"], "temperature": ["temperature"], "io": ["io_number", "io_state"]}
for number, line in enumerate(sys.stdin, 1):
    report = json.loads(line)
    kind = report["kind"]
    keys = ["time", "gateway", "node", "kind", "status"] + FIELDS[kind]
    if list(report) != keys or not TIME.match(report["time"]):
        sys.exit("line %d: %r" % (number, line))
    if report["gateway"] != "546C0E83455C" or not re.fullmatch("[0-9a-f]{12}", report["node"]):
        sys.exit("line %d: %r" % (number, line))
    if any(type(report[key]) is not int for key in ["status"] + FIELDS[kind]):
        sys.exit("line %d: %r" % (number, line))
    mac = " ".join("%x" % int(report["node"][i:i + 2], 16) for i in range(0, 12, 2))
    head = "Rx Mac: %s Status: %d" % (mac, report["status"])
    if kind == "light":
        print("%s, Light value: %d" % (head, report["light"]))
    elif kind == "temperature":
        print("%s, Temperature value: %d" % (head, report["temperature"]))
    else:
        print("%s , IO Number: %d , IO State: %d" % (head, report["io_number"], report["io_state"]))
)";

// A payload byte that mosquitto_pub -l carries as it is: never a line
// end, a carriage return or a NUL (it reads lines as C strings).
std::uint8_t line_safe(unsigned value) {
  auto byte = static_cast<std::uint8_t>(value);
  while (byte == 0x00 || byte == 0x0A || byte == 0x0D) {
    byte = static_cast<std::uint8_t>(byte + 7);
  }
  return byte;
}

struct Layout {
  const examples::Report& example;
  std::string (*line)(const std::uint8_t* payload);
};

std::string mac_and_status(const std::uint8_t* p) {
  char text[64];
  std::snprintf(text, sizeof text, "Rx Mac: %x %x %x %x %x %x Status: %u", p[0], p[1], p[2], p[3],
                p[4], p[5], p[6]);
  return text;
}

std::string light_line(const std::uint8_t* p) {
  return mac_and_status(p) + ", Light value: " + std::to_string(p[7] | p[8] << 8) + "\n";
}

std::string temperature_line(const std::uint8_t* p) {
  return mac_and_status(p) + ", Temperature value: " + std::to_string((p[7] | p[8] << 8) - 1000) +
         "\n";
}

std::string io_line(const std::uint8_t* p) {
  return mac_and_status(p) + " , IO Number: " + std::to_string(p[7]) +
         " , IO State: " + std::to_string(p[8]) + "\n";
}

const Layout LAYOUTS[] = {{examples::LIGHT, light_line},
                          {examples::TEMPERATURE, temperature_line},
                          {examples::IO, io_line}};

// Two runs of lines agree; on a difference, its first line, not all 2,000.
void expect_same_lines(const std::string& actual, const std::string& expected) {
  const std::vector<std::string> a = lines_of(actual);
  const std::vector<std::string> e = lines_of(expected);
  EXPECT_EQ(a.size(), e.size());
  for (std::size_t i = 0; i < std::min(a.size(), e.size()); ++i) {
    if (a[i] != e[i]) {
      ADD_FAILURE() << "line " << i + 1 << ":\n  " << a[i] << "\nexpected:\n  " << e[i];
      return;
    }
  }
}

using JsonBurst = GroupMosquittoTest;

TEST_F(JsonBurst, EveryJsonLineParsesAndMatchesItsTextTwin) {
  constexpr int COUNT = 2000;
  const auto folder = std::filesystem::temp_directory_path() /
                      ("sensorwatch-json-burst-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  const auto json_file = folder / "json";

  auto text_watch = start_subscribed_monitor(KEEP_ALIVE_WATCH, at_broker());
  // The child opens the file for writing, without creating it.
  std::ofstream{json_file};
  ChildStreams to_file;
  to_file.out_file = json_file.string();
  StartedProgram json_watch(KEEP_ALIVE_WATCH, at_broker({"--json", "-i", JSON_CLIENT_ID}), to_file);
  ASSERT_TRUE(json_watch.started());
  for (const Layout& layout : LAYOUTS) {
    ASSERT_TRUE(wait_subscribed(JSON_CLIENT_ID, layout.example.topic)) << json_watch.err();
  }

  // Each layout's reports go out in one mosquitto_pub -l run, a third of
  // the burst each: node addresses, status and values spread over the
  // byte range (negative temperatures among them).
  std::string expected;
  int sent_count = 0;
  for (std::size_t l = 0; l < std::size(LAYOUTS); ++l) {
    const Layout& layout = LAYOUTS[l];
    const int count = l + 1 < std::size(LAYOUTS) ? COUNT / 3 : COUNT - sent_count;
    const auto lines = folder / ("reports-" + std::to_string(l));
    {
      std::ofstream out(lines, std::ios::binary);
      for (int i = 0; i < count; ++i) {
        const unsigned n = static_cast<unsigned>(sent_count + i);
        std::uint8_t payload[9];
        for (unsigned b = 0; b < 9; ++b) {
          payload[b] = line_safe(n * (2 * b + 37) + b * 101 + (n >> (b % 4)));
        }
        out.write(reinterpret_cast<const char*>(payload), sizeof payload);
        out.put('\n');
        expected += layout.line(payload);
      }
    }
    ChildStreams from_file;
    from_file.in_file = lines.string();
    const ProgramResult sent = run_program(
        MOSQUITTO_PUB_PATH,
        {"-h", "127.0.0.1", "-p", std::to_string(GROUP_PORT), "-t", layout.example.topic, "-l"},
        60s, from_file);
    ASSERT_EQ(sent.exit_code, 0) << sent.err;
    sent_count += count;
  }

  ASSERT_TRUE(text_watch->wait_out_lines(COUNT, 60s)) << text_watch->out_lines().size();
  // The JSON monitor writes to a file: wait until it holds every line.
  const auto until = Clock::now() + 60s;
  std::string json;
  while (Clock::now() < until) {
    std::ifstream in(json_file, std::ios::binary);
    json.assign(std::istreambuf_iterator<char>(in), {});
    if (static_cast<int>(std::count(json.begin(), json.end(), '\n')) >= COUNT) {
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_FALSE(text_watch->has_exited()) << text_watch->err();
  EXPECT_FALSE(json_watch.has_exited()) << json_watch.err();
  text_watch->stop();
  json_watch.stop();

  ChildStreams json_in;
  json_in.in_file = json_file.string();
  const ProgramResult rendered = run_program(PYTHON_PATH, {"-c", RENDER_AS_TEXT}, 60s, json_in);
  std::filesystem::remove_all(folder);
  ASSERT_EQ(rendered.exit_code, 0) << rendered.err;
  EXPECT_EQ(std::count(json.begin(), json.end(), '\n'), COUNT);
  expect_same_lines(text_watch->out(), expected);
  expect_same_lines(rendered.out, text_watch->out());
  EXPECT_EQ(text_watch->err(), "");
  EXPECT_EQ(json_watch.err(), "");
}

} // namespace
