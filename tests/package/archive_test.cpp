// The Linux download: the package_archive fixture makes the static build's
// sensortools-<version>-linux-<arch>.tar.gz for a broker on this group's
// port; the cases unpack it and run the programs from it against a private
// mosquitto.
#include <gtest/gtest.h>

#include "mosquitto.hpp"
#include "package_support.hpp"

namespace {

using namespace package_support;

const fs::path ARCHIVE_BUILD = ARCHIVE_BUILD_DIR;
const std::string TOP = "sensortools-1.0.0-linux-" ARCHIVE_PLATFORM;

class ArchiveTest : public ::testing::Test {
protected:
  void SetUp() override {
    const auto archive = ARCHIVE_BUILD / (TOP + ".tar.gz");
    ASSERT_TRUE(fs::exists(archive))
        << "no " << archive << " (the package_archive fixture makes it)";
    ASSERT_FALSE(folder_.path().empty());
    const auto run = run_program(
        "/usr/bin/tar", {"-xzf", archive.string(), "-C", folder_.path().string()}, TOOL_TIMEOUT);
    ASSERT_EQ(run.exit_code, 0) << describe(run);
    top_ = folder_.path() / TOP;
  }

  TempFolder folder_{WORK_DIR};
  fs::path top_;
};

TEST_F(ArchiveTest, HoldsStaticProgramsPagesUnitAndLicence) {
  for (const char* program : {"bin/sensorwatch", "bin/sensorpoke"}) {
    ASSERT_TRUE(is_executable_file(top_ / program)) << program;
    // Static: no program interpreter (dynamic loader) in its headers.
    const auto headers =
        run_program("/usr/bin/readelf", {"-lW", (top_ / program).string()}, TOOL_TIMEOUT);
    ASSERT_EQ(headers.exit_code, 0) << describe(headers);
    EXPECT_EQ(headers.out.find("INTERP"), std::string::npos) << program << "\n" << headers.out;
    EXPECT_NE(headers.out.find("LOAD"), std::string::npos) << headers.out;
  }
  for (const char* file : {"share/man/man1/sensorwatch.1.gz", "share/man/man1/sensorpoke.1.gz",
                           "LICENSE", "README.md"}) {
    EXPECT_TRUE(fs::exists(top_ / file)) << file;
  }
  EXPECT_NE(read_file(top_ / "LICENSE").find("MIT License"), std::string::npos);
  // Unpacked into /usr/local, the unit finds the monitor there.
  const auto unit = read_file(top_ / "lib/systemd/system/sensorwatch.service");
  EXPECT_NE(unit.find("\nExecStart=/usr/local/bin/sensorwatch\n"), std::string::npos) << unit;
}

TEST_F(ArchiveTest, ProgramsRunFromTheUnpackedArchive) {
  if (!Mosquitto::available()) {
    GTEST_SKIP() << Mosquitto::missing_reason();
  }
  Mosquitto broker(PACKAGE_PORT, folder_.path());
  ASSERT_TRUE(broker.start()) << broker.log();

  StartedProgram watch((top_ / "bin/sensorwatch").string(), {});
  ASSERT_TRUE(broker.wait_log_contains("123456 0 546C0E83455C/IO/RES", WAIT))
      << watch.err() << broker.log();
  const std::string topic = "546C0E83455C/IO/REQ";
  auto listener = start_mosquitto_sub(PACKAGE_PORT, topic, 1, {"-N", "-i", "archive-listener"});
  ASSERT_TRUE(broker.wait_log_contains("archive-listener 0 " + topic, WAIT)) << broker.log();

  const auto poke = run_program((top_ / "bin/sensorpoke").string(),
                                {topic, "a0", "ff", "12", "34", "56", "7"}, WAIT);
  EXPECT_EQ(poke.exit_code, 0) << describe(poke);
  EXPECT_EQ(poke.out, topic + "160\n255\n18\n52\n86\n7\n");
  ASSERT_TRUE(listener->wait_exit(WAIT)) << "nothing received";
  EXPECT_EQ(listener->out(), std::string("\xa0\xff\x12\x34\x56\x07", 6));

  const auto sent = mosquitto_pub(PACKAGE_PORT, "546C0E83455C/TEMPERATURE/RES",
                                  {0x0A, 0x00, 0xFF, 0x12, 0x34, 0x56, 0x00, 0xD3, 0x04});
  ASSERT_EQ(sent.exit_code, 0) << sent.err;
  EXPECT_TRUE(watch.wait_out_lines(1, WAIT));
  // The monitor exits 1 when its broker goes away.
  broker.stop();
  EXPECT_TRUE(watch.wait_exit(WAIT)) << watch.err();
  const auto result = watch.result();
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, "Rx Mac: a 0 ff 12 34 56 Status: 0, Temperature value: 235\n");
}

} // namespace
