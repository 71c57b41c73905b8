// The ARM packages and downloads (arm64, armhf), made by the
// package_emulated fixtures with Debian's cross toolchains for a broker on
// this group's port (the packages by dpkg-buildpackage -a ARCH). The cases judge each .deb with
// lintian, then unpack the .deb and the static .tar.gz and run the programs from them under
// qemu-user against a private mosquitto on this machine.
#include <gtest/gtest.h>

#include "emulated_platforms.hpp"
#include "mosquitto.hpp"
#include "package_support.hpp"

namespace {

using namespace package_support;

// Both the publisher and the listener use this topic, so the listener only gets its message if the
// two agree.
const std::string COMMAND_TOPIC = "546C0E83455C/IO/REQ";

// Each test gets its own fixture object, so it also gets its own temporary folder, which is
// removed when the test ends.
class EmulatedTest : public ::testing::Test {
protected:
  void SetUp() override {
    // With no platforms the loops in the tests would run zero times and pass having checked
    // nothing, so the skip makes that visible.
    if (EMULATED_PLATFORMS.empty()) {
      GTEST_SKIP() << "no ARM cross toolchain with qemu-user was found when this build was "
                      "configured (Debian: g++-aarch64-linux-gnu, g++-arm-linux-gnueabihf, "
                      "qemu-user-static)";
    }
    // TempFolder leaves its path empty when mkdtemp fails, and paths built from an empty one would
    // land in the current directory.
    ASSERT_FALSE(folder_.path().empty());
  }
  TempFolder folder_{WORK_DIR};
};

// The programs, started as `qemu [-L sysroot] program`: a static program
// needs no sysroot, a dynamic one finds the target's runtime there.
struct Launcher {
  std::string qemu;
  // These are options for qemu itself, so they have to come before the program's path; empty for a
  // static program.
  std::vector<std::string> prefix;
  fs::path bin;

  // With prefix {"-L", S}, args("sensorpoke", {"a0"}) gives -L S bin/sensorpoke a0. Everything
  // after the program's path reaches the emulated program, not qemu.
  std::vector<std::string> args(const std::string& name,
                                const std::vector<std::string>& rest) const {
    std::vector<std::string> words = prefix;
    words.push_back((bin / name).string());
    words.insert(words.end(), rest.begin(), rest.end());
    return words;
  }
};

// Reports printed, the command received, exit 1 when the broker stops.
void run_end_to_end(const Launcher& launch, const fs::path& folder) {
  Mosquitto broker(PACKAGE_PORT, folder);
  ASSERT_TRUE(broker.start()) << broker.log();
  // The test's broker, told with -p: the package is built for 1883.
  const std::string port = std::to_string(PACKAGE_PORT);
  StartedProgram watch(launch.qemu, launch.args("sensorwatch", {"-p", port}));
  ASSERT_TRUE(broker.wait_log_contains("123456 0 546C0E83455C/IO/RES", WAIT))
      << watch.err() << broker.log();

  auto listener = start_mosquitto_sub(PACKAGE_PORT, COMMAND_TOPIC, 1, {"-N", "-i", "arm-listener"});
  ASSERT_TRUE(broker.wait_log_contains("arm-listener 0 " + COMMAND_TOPIC, WAIT)) << broker.log();
  const auto poke = run_program(
      launch.qemu,
      launch.args("sensorpoke", {"-p", port, COMMAND_TOPIC, "a0", "ff", "12", "34", "56", "7"}),
      WAIT);
  EXPECT_EQ(poke.exit_code, 0) << describe(poke);
  EXPECT_EQ(poke.out, COMMAND_TOPIC + "160\n255\n18\n52\n86\n7\n");
  ASSERT_TRUE(listener->wait_exit(WAIT)) << "nothing received";
  EXPECT_EQ(listener->out(), std::string("\xa0\xff\x12\x34\x56\x07", 6));

  for (const auto& [topic, payload] :
       std::vector<std::pair<std::string, std::vector<std::uint8_t>>>{
           {"546C0E83455C/LIGHT/RES", {0x0A, 0x00, 0xFF, 0x12, 0x34, 0x56, 0x01, 0x2C, 0x01}},
           {"546C0E83455C/IO/RES", {0x0A, 0x00, 0xFF, 0x12, 0x34, 0x56, 0x02, 0x03, 0x01}}}) {
    const auto sent = mosquitto_pub(PACKAGE_PORT, topic, payload);
    ASSERT_EQ(sent.exit_code, 0) << sent.err;
  }
  EXPECT_TRUE(watch.wait_out_lines(2, WAIT)) << watch.err();
  broker.stop();
  EXPECT_TRUE(watch.wait_exit(WAIT)) << "still running after the broker stopped";
  const auto result = watch.result();
  EXPECT_EQ(result.exit_code, 1) << result.err;
  EXPECT_EQ(result.out, "Rx Mac: a 0 ff 12 34 56 Status: 1, Light value: 300\n"
                        "Rx Mac: a 0 ff 12 34 56 Status: 2 , IO Number: 3 , IO State: 1\n");
  EXPECT_NE(result.err.find("127.0.0.1:" + std::to_string(PACKAGE_PORT)), std::string::npos)
      << result.err;
}

TEST_F(EmulatedTest, DebianPackagesAreLintianCleanForTheirArchitecture) {
  for (const auto& platform : EMULATED_PLATFORMS) {
    SCOPED_TRACE(platform.arch);
    const auto deb =
        find_file(platform.deb_build, "sensortools_", std::string("_") + platform.arch + ".deb");
    ASSERT_FALSE(deb.empty()) << "no " << platform.arch << " .deb in " << platform.deb_build;
    const auto fields = run_program("/usr/bin/dpkg-deb",
                                    {"-f", deb.string(), "Architecture", "Depends"}, TOOL_TIMEOUT);
    EXPECT_EQ(fields.out.substr(0, fields.out.find('\n')),
              std::string("Architecture: ") + platform.arch);
    // Dynamically linked, on the target's own runtime packages.
    EXPECT_NE(fields.out.find("Depends: libc6 ("), std::string::npos) << fields.out;
    // Loaded for TLS only, so named by the package rather than by the linker.
    EXPECT_NE(fields.out.find(", libssl3 | libssl3t64"), std::string::npos) << fields.out;
    // The whole upload: the package and its -dbgsym package.
    const auto changes = find_file(platform.deb_build, "sensortools_",
                                   std::string("_") + platform.arch + ".changes");
    ASSERT_FALSE(changes.empty()) << "no " << platform.arch << " .changes";
    const auto lint = run_program("/usr/bin/lintian",
                                  {"--display-level", "+info", changes.string()}, TOOL_TIMEOUT);
    EXPECT_EQ(lint.exit_code, 0) << describe(lint);
    std::istringstream lines(lint.out);
    for (std::string line; std::getline(lines, line);) {
      const bool bad = line.starts_with("E: ") || line.starts_with("W: ") ||
                       line.find("hardening") != std::string::npos ||
                       line.find("unstripped") != std::string::npos;
      EXPECT_FALSE(bad) << line;
    }
  }
}

TEST_F(EmulatedTest, ProgramsFromTheDebianPackagesRunUnderEmulation) {
  if (!Mosquitto::available()) {
    GTEST_SKIP() << Mosquitto::missing_reason();
  }
  for (const auto& platform : EMULATED_PLATFORMS) {
    SCOPED_TRACE(platform.arch);
    const auto deb =
        find_file(platform.deb_build, "sensortools_", std::string("_") + platform.arch + ".deb");
    ASSERT_FALSE(deb.empty());
    const auto root = folder_.path() / (std::string(platform.arch) + "-deb");
    const auto unpack =
        run_program("/usr/bin/dpkg", {"-x", deb.string(), root.string()}, TOOL_TIMEOUT);
    ASSERT_EQ(unpack.exit_code, 0) << describe(unpack);
    // The sysroot's C library with its loader, whatever multiarch libc6 the
    // machine has (cmake/debian-cross.cmake).
    run_end_to_end({platform.qemu,
                    {"-L", platform.sysroot, "-E",
                     std::string("LD_LIBRARY_PATH=") + platform.sysroot + "/lib"},
                    root / "usr/bin"},
                   root);
  }
}

TEST_F(EmulatedTest, StaticProgramsFromTheDownloadsRunUnderEmulation) {
  if (!Mosquitto::available()) {
    GTEST_SKIP() << Mosquitto::missing_reason();
  }
  for (const auto& platform : EMULATED_PLATFORMS) {
    SCOPED_TRACE(platform.arch);
    const std::string top =
        "sensortools-1.0.0+port." + std::to_string(BUILT_PORT) + "-linux-" + platform.arch;
    const auto archive = fs::path(platform.archive_build) / (top + ".tar.gz");
    ASSERT_TRUE(fs::exists(archive)) << archive;
    const auto unpack = run_program(
        "/usr/bin/tar", {"-xzf", archive.string(), "-C", folder_.path().string()}, TOOL_TIMEOUT);
    ASSERT_EQ(unpack.exit_code, 0) << describe(unpack);
    const auto bin = folder_.path() / top / "bin";
    for (const char* program : {"sensorwatch", "sensorpoke"}) {
      const auto headers =
          run_program("/usr/bin/readelf", {"-lhW", (bin / program).string()}, TOOL_TIMEOUT);
      EXPECT_EQ(headers.out.find("INTERP"), std::string::npos) << program << " is not static";
      EXPECT_NE(headers.out.find(std::string(platform.arch) == "arm64" ? "AArch64" : "ARM"),
                std::string::npos)
          << headers.out;
    }
    // No sysroot: a static program needs nothing of the target's system.
    run_end_to_end({platform.qemu, {}, bin}, folder_.path() / top);
  }
}

} // namespace
