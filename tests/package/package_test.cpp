// The Debian package, as a user and a packager meet it. The package_debs
// fixtures build it with dpkg-buildpackage from a copy of the sources, for
// a broker on this group's port and for one on SECOND_PORT. The cases judge
// the upload with Debian's checkers, unpack the package with dpkg -x, or
// install it with apt and dpkg into a private system root (a copy of this
// machine's package database under the test's folder, so that the
// machine's own system is never touched, its dpkg log included), and run
// what it installs against a private mosquitto.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "examples.hpp"
#include "mosquitto.hpp"
#include "mosquitto_fixture.hpp"
#include "package_support.hpp"

namespace {

using namespace package_support;

const fs::path DEB_BUILD = PACKAGE_BUILD_DIR;
const fs::path SECOND_DEB_BUILD = SECOND_PACKAGE_BUILD_DIR;
const std::string UNIT = "sensorwatch.service";
const std::string COMMAND_TOPIC = "546C0E83455C/LIGHT/REQ";

// The version names the one setting that differs from its default.
std::string broker_version(int port) {
  return "1.0.0+port." + std::to_string(port);
}

fs::path package_in(const fs::path& dir) {
  return find_file(dir, "sensortools_", ".deb");
}

// The build-id notes of an ELF file, as readelf prints them.
std::string build_id(const fs::path& file) {
  const auto run = run_program("/usr/bin/readelf", {"-n", file.string()}, TOOL_TIMEOUT);
  const std::string key = "Build ID: ";
  const auto at = run.out.find(key);
  if (at == std::string::npos) {
    return "";
  }
  return run.out.substr(at + key.size(), run.out.find('\n', at) - at - key.size());
}

// Every line of `out` that lintian should not have said: errors, warnings,
// and the info tags about hardening, stripping and manual pages.
std::string lintian_complaints(const std::string& out) {
  std::string found;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    bool bad = line.starts_with("E: ") || line.starts_with("W: ");
    for (const char* tag :
         {"hardening", "unstripped", "unneeded-section", "manual-page", "documentation-key"}) {
      bad = bad || (line.starts_with("I: ") && line.find(tag) != std::string::npos);
    }
    if (bad) {
      found += line + "\n";
    }
  }
  return found;
}

// A terminal rendering without its overstrikes (bold is "X\bX", underline
// "_\bX").
std::string plain_text(const std::string& rendered) {
  std::string text;
  for (const char c : rendered) {
    if (c == '\b') {
      if (!text.empty()) {
        text.pop_back();
      }
    } else {
      text += c;
    }
  }
  return text;
}

class PackageTest : public ::testing::Test {
protected:
  void SetUp() override {
    package_ = package_in(DEB_BUILD);
    ASSERT_FALSE(package_.empty())
        << "no .deb in " << DEB_BUILD << " (the package.make_deb fixture makes it)";
    ASSERT_FALSE(folder_.path().empty());
    root_ = folder_.path();
  }

  void unpack() {
    const auto run =
        run_program("/usr/bin/dpkg", {"-x", package_.string(), root_.string()}, TOOL_TIMEOUT);
    ASSERT_EQ(run.exit_code, 0) << run.err;
  }

  // The control fields, and the maintainer scripts under root_/DEBIAN.
  std::string control() {
    const auto dir = root_ / "DEBIAN";
    const auto run = run_program("/usr/bin/dpkg-deb",
                                 {"--control", package_.string(), dir.string()}, TOOL_TIMEOUT);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    return read_file(dir / "control");
  }

  TempFolder folder_{WORK_DIR};
  fs::path package_;
  fs::path root_;
};

TEST_F(PackageTest, HoldsTheProgramsTheirPagesTheUnitAndTheDebianDocuments) {
  unpack();
  EXPECT_TRUE(is_executable_file(root_ / "usr/bin/sensorwatch"));
  EXPECT_TRUE(is_executable_file(root_ / "usr/bin/sensorpoke"));
  // Where Debian 12's dh_installsystemd looks after it.
  const auto unit = read_file(root_ / "lib/systemd/system" / UNIT);
  EXPECT_NE(unit.find("\nExecStart=/usr/bin/sensorwatch\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("\nDocumentation=man:sensorwatch(1)\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("\nRestart=on-failure\n"), std::string::npos) << unit;
  // The licence, in Debian's machine-readable format.
  const auto copyright = read_file(root_ / "usr/share/doc/sensortools/copyright");
  EXPECT_TRUE(copyright.starts_with(
      "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"))
      << copyright;
  EXPECT_NE(copyright.find("\nLicense: Expat\n Permission is hereby granted"), std::string::npos);

  // Nothing else: the listing names exactly these files.
  const auto listing =
      run_program("/usr/bin/dpkg-deb", {"--contents", package_.string()}, TOOL_TIMEOUT);
  ASSERT_EQ(listing.exit_code, 0) << listing.err;
  std::vector<std::string> files;
  std::istringstream lines(listing.out);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.front() != 'd') {
      files.push_back(line.substr(line.rfind(' ') + 1));
    }
  }
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files,
            (std::vector<std::string>{
                "./lib/systemd/system/sensorwatch.service", "./usr/bin/sensorpoke",
                "./usr/bin/sensorwatch", "./usr/share/doc/sensortools/README.md.gz",
                "./usr/share/doc/sensortools/changelog.gz", "./usr/share/doc/sensortools/copyright",
                "./usr/share/man/man1/sensorpoke.1.gz", "./usr/share/man/man1/sensorwatch.1.gz"}))
      << listing.out;
}

// The fields a user reads with apt show, and the version that tells builds
// for different brokers apart.
TEST_F(PackageTest, ControlFieldsNameTheBuiltInBroker) {
  const auto fields = control();
  EXPECT_NE(fields.find("Package: sensortools\n"), std::string::npos) << fields;
  EXPECT_NE(fields.find("\nVersion: " + broker_version(PACKAGE_PORT) + "\n"), std::string::npos)
      << fields;
  EXPECT_NE(fields.find("\nSource: sensortools (1.0.0)\n"), std::string::npos) << fields;
  EXPECT_NE(fields.find("the broker at 127.0.0.1 port " + std::to_string(PACKAGE_PORT) +
                        ",\n for the gateway 546C0E83455C: sensorwatch connects as 123456,\n"),
            std::string::npos)
      << fields;
  EXPECT_NE(fields.find("\nMulti-Arch: foreign\n"), std::string::npos) << fields;
  EXPECT_NE(fields.find("\nHomepage: https://"), std::string::npos) << fields;
  // The C runtime the programs load; the C++ runtime is linked in.
  EXPECT_NE(fields.find("libc6"), std::string::npos) << fields;
  EXPECT_EQ(fields.find("libstdc++6"), std::string::npos) << fields;
  for (const char* script : {"postinst", "prerm", "postrm"}) {
    EXPECT_TRUE(is_executable_file(root_ / "DEBIAN" / script)) << script;
  }
  // What dh_installsystemd wrote: never enabled or started on install, a
  // running monitor restarted on upgrade; stopped on removal.
  const auto postinst = read_file(root_ / "DEBIAN/postinst");
  EXPECT_NE(postinst.find("deb-systemd-invoke try-restart '" + UNIT + "'"), std::string::npos)
      << postinst;
  EXPECT_NE(postinst.find("deb-systemd-helper --quiet was-enabled '" + UNIT + "'"),
            std::string::npos)
      << postinst;
  for (const char* never : {"deb-systemd-invoke start", "deb-systemd-invoke restart"}) {
    EXPECT_EQ(postinst.find(never), std::string::npos) << never << "\n" << postinst;
  }
  EXPECT_NE(read_file(root_ / "DEBIAN/prerm").find("deb-systemd-invoke stop '" + UNIT + "'"),
            std::string::npos);
}

// Debian's own checker on the whole upload (the source package, the
// package and its -dbgsym package), as Debian's client packages pass it:
// no error and no warning; at the info level no hardening, stripping or
// manual page tag.
TEST_F(PackageTest, LintianFindsNothingToWarnAboutInTheUpload) {
  const auto changes = find_file(DEB_BUILD, "sensortools_", ".changes");
  ASSERT_FALSE(changes.empty()) << "no .changes in " << DEB_BUILD;
  const auto listed = read_file(changes);
  for (const char* part : {".dsc", ".tar.xz", "sensortools-dbgsym_"}) {
    EXPECT_NE(listed.find(part), std::string::npos) << part << " missing from the upload\n"
                                                    << listed;
  }
  const auto run = run_program(
      "/usr/bin/lintian",
      {"--info", "--display-level", "+info", "--tag-display-limit", "0", changes.string()},
      TOOL_TIMEOUT);
  ASSERT_TRUE(run.exited()) << describe(run);
  EXPECT_EQ(lintian_complaints(run.out), "") << run.out;
  EXPECT_EQ(run.exit_code, 0) << describe(run);
}

// The debug symbols go to the -dbgsym package, found by build id; neither
// package names the folder it was built in (builds repeat from anywhere).
TEST_F(PackageTest, DebugSymbolsPackageMatchesTheProgramsAndNamesNoBuildPath) {
  unpack();
  const auto debug = find_file(DEB_BUILD, "sensortools-dbgsym_", ".deb");
  ASSERT_FALSE(debug.empty()) << "no -dbgsym package in " << DEB_BUILD;
  const auto depends =
      run_program("/usr/bin/dpkg-deb", {"-f", debug.string(), "Depends"}, TOOL_TIMEOUT);
  EXPECT_EQ(depends.out, "sensortools (= " + broker_version(PACKAGE_PORT) + ")\n");
  const auto debug_root = root_ / "dbgsym";
  const auto run =
      run_program("/usr/bin/dpkg", {"-x", debug.string(), debug_root.string()}, TOOL_TIMEOUT);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const std::string tree = (DEB_BUILD / "sensortools-1.0.0").string();
  for (const char* program : {"sensorwatch", "sensorpoke"}) {
    const auto id = build_id(root_ / "usr/bin" / program);
    ASSERT_GT(id.size(), 2U) << program << " has no build id";
    const auto symbols =
        debug_root / "usr/lib/debug/.build-id" / id.substr(0, 2) / (id.substr(2) + ".debug");
    ASSERT_TRUE(fs::exists(symbols)) << symbols;
    EXPECT_EQ(build_id(symbols), id);
    // The debug strings are compressed: readelf -z shows them.
    const auto strings = run_program(
        "/usr/bin/readelf", {"-z", "-p", ".debug_str", "-p", ".debug_line_str", symbols.string()},
        TOOL_TIMEOUT);
    EXPECT_NE(strings.out.find("./mqtt"), std::string::npos) << strings.out;
    for (const auto& text : {read_file(root_ / "usr/bin" / program), strings.out}) {
      EXPECT_EQ(text.find(tree), std::string::npos) << program << " names " << tree;
    }
  }
}

TEST_F(PackageTest, ManualPagesPassMandocAndNameTheBuiltInBroker) {
  unpack();
  for (const char* page : {"sensorwatch", "sensorpoke"}) {
    const auto path = root_ / "usr/share/man/man1" / (std::string(page) + ".1.gz");
    const auto lint =
        run_program("/usr/bin/mandoc", {"-T", "lint", "-W", "all", path.string()}, TOOL_TIMEOUT);
    EXPECT_EQ(lint.exit_code, 0) << page << "\n" << describe(lint);
    EXPECT_EQ(lint.out + lint.err, "") << page;
    const auto rendered = run_program(
        "/usr/bin/mandoc", {"-T", "ascii", "-O", "width=200", path.string()}, TOOL_TIMEOUT);
    ASSERT_EQ(rendered.exit_code, 0) << describe(rendered);
    const auto text = plain_text(rendered.out);
    for (const char* section : {"SYNOPSIS", "DIAGNOSTICS", "EXIT STATUS", "CLIENT IDENTIFIER",
                                "BUILD SETTINGS", "EXAMPLES", "SEE ALSO"}) {
      EXPECT_NE(text.find(std::string("\n") + section + "\n"), std::string::npos)
          << page << " has no " << section;
    }
    EXPECT_NE(text.find("This build connects to 127.0.0.1:" + std::to_string(PACKAGE_PORT)),
              std::string::npos)
        << text;
  }
}

// A system root of the test's own: this machine's package database copied,
// so that the packages the programs depend on count as installed, with no
// trigger of another package to run. apt and dpkg work on it as on a real
// system; the maintainer scripts run outside a chroot with DPKG_ROOT set,
// as Debian's helpers support.
class PrivateSystem {
public:
  explicit PrivateSystem(const fs::path& root) : root_(root) {}

  void create() {
    for (const char* dir : {"etc/apt/apt.conf.d", "etc/apt/preferences.d", "etc/apt/sources.list.d",
                            "var/lib/apt/lists/partial", "var/cache/apt/archives/partial",
                            "var/log/apt", "usr/lib/systemd/system", "etc/systemd/system"}) {
      fs::create_directories(root_ / dir);
    }
    const auto admin = root_ / "var/lib/dpkg";
    fs::copy("/var/lib/dpkg", admin, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    for (const char* lock : {"lock", "lock-frontend", "triggers/Lock"}) {
      fs::remove(admin / lock);
    }
    for (const char* triggers : {"triggers/File", "triggers/Unincorp"}) {
      std::ofstream(admin / triggers, std::ios::trunc);
    }
    // The targets the unit refers to, for systemd-analyze verify.
    for (const auto& entry : fs::directory_iterator("/usr/lib/systemd/system")) {
      if (entry.path().extension() == ".target") {
        fs::copy(entry.path(), root_ / "usr/lib/systemd/system" / entry.path().filename(),
                 fs::copy_options::copy_symlinks);
      }
    }
  }

  // The usual `apt install ./file.deb`, on this root.
  ProgramResult apt_install(const fs::path& deb, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{"install",
                                  "-y",
                                  "-q",
                                  "-o",
                                  "Dir=" + root_.string(),
                                  "-o",
                                  "Dir::State::status=" + (root_ / "var/lib/dpkg/status").string(),
                                  "-o",
                                  "DPkg::Options::=--root=" + root_.string(),
                                  "-o",
                                  "DPkg::Options::=--force-script-chrootless",
                                  "-o",
                                  "DPkg::Options::=--log=" + log().string()};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(deb.string());
    return run_program("/usr/bin/apt-get", args, TOOL_TIMEOUT);
  }

  ProgramResult dpkg(const std::vector<std::string>& args) {
    std::vector<std::string> words{"--root=" + root_.string(), "--force-script-chrootless",
                                   "--log=" + log().string()};
    words.insert(words.end(), args.begin(), args.end());
    return run_program("/usr/bin/dpkg", words, TOOL_TIMEOUT);
  }

  // The installed version, or empty when the package is not installed.
  std::string installed_version() {
    const auto run = run_program(
        "/usr/bin/dpkg-query",
        {"--root=" + root_.string(), "-W", "-f=${db:Status-Status} ${Version}", "sensortools"},
        TOOL_TIMEOUT);
    const std::string installed = "installed ";
    return run.out.starts_with(installed) ? run.out.substr(installed.size()) : "";
  }

  ProgramResult systemctl(const std::vector<std::string>& args) {
    std::vector<std::string> words{"--root=" + root_.string()};
    words.insert(words.end(), args.begin(), args.end());
    return run_program("/usr/bin/systemctl", words, TOOL_TIMEOUT);
  }

  // systemd-analyze on the installed unit, with this root's manual pages.
  ProgramResult analyze(const std::vector<std::string>& args) {
    std::vector<std::string> words{"MANPATH=" + (root_ / "usr/share/man").string(),
                                   "/usr/bin/systemd-analyze", "--root=" + root_.string()};
    words.insert(words.end(), args.begin(), args.end());
    return run_program("/usr/bin/env", words, TOOL_TIMEOUT);
  }

  const fs::path& root() const { return root_; }
  // dpkg's log of this root; --root alone leaves it at the machine's.
  fs::path log() const { return root_ / "var/log/dpkg.log"; }

private:
  fs::path root_;
};

class InstallTest : public PackageTest {
protected:
  void SetUp() override {
    PackageTest::SetUp();
    if (HasFatalFailure()) {
      return;
    }
    if (geteuid() != 0) {
      GTEST_SKIP() << "installing into a private root takes root (files owned by root)";
    }
    system_ = std::make_unique<PrivateSystem>(root_);
    system_->create();
  }
  std::unique_ptr<PrivateSystem> system_;
};

// The unit as systemd reads it: valid, its manual page found, and
// sandboxed to an exposure of 2.0 or lower (the monitor still opens IPv4
// sockets to any address, for a broker on another host).
TEST_F(InstallTest, UnitPassesSystemdVerifyAndIsSandboxed) {
  const auto install = system_->apt_install(package_);
  ASSERT_EQ(install.exit_code, 0) << describe(install);
  const auto verify = system_->analyze({"verify", UNIT});
  EXPECT_EQ(verify.exit_code, 0) << describe(verify);
  EXPECT_EQ(verify.err, "");

  const auto security = system_->analyze({"security", "--offline=true", UNIT});
  EXPECT_EQ(security.exit_code, 0) << describe(security);
  const std::string overall = "Overall exposure level for sensorwatch.service: ";
  const auto at = security.out.find(overall);
  ASSERT_NE(at, std::string::npos) << security.out;
  const double level = std::strtod(security.out.c_str() + at + overall.size(), nullptr);
  EXPECT_GT(level, 0.0) << security.out;
  EXPECT_LE(level, 2.0) << security.out;
  for (const char* allowed :
       {"RestrictAddressFamilies=~AF_(INET|INET6)", "PrivateNetwork=", "IPAddressDeny="}) {
    // Those stay open: the broker can be on another host.
    EXPECT_NE(security.out.find(std::string("✗ ") + allowed), std::string::npos) << allowed;
  }
}

// Enabled by its user, then removed: as Debian's helpers keep it, the
// enable state survives the removal (a reinstall is enabled again) and
// goes only with purge, which leaves nothing behind. Every step is logged
// in the private root's dpkg log.
TEST_F(InstallTest, EnableStateSurvivesRemoveAndPurgeLeavesNothing) {
  auto install = system_->apt_install(package_);
  ASSERT_EQ(install.exit_code, 0) << describe(install);
  EXPECT_EQ(system_->installed_version(), broker_version(PACKAGE_PORT));
  EXPECT_TRUE(paths_naming(system_->root() / "etc/systemd", UNIT).empty()) << "enabled on install";

  const auto enable = system_->systemctl({"enable", UNIT});
  ASSERT_EQ(enable.exit_code, 0) << describe(enable);
  const auto link = system_->root() / "etc/systemd/system/multi-user.target.wants" / UNIT;
  ASSERT_TRUE(fs::is_symlink(link));

  const auto remove = system_->dpkg({"-r", "sensortools"});
  ASSERT_EQ(remove.exit_code, 0) << describe(remove);
  EXPECT_EQ(system_->installed_version(), "");
  EXPECT_TRUE(fs::is_symlink(link)) << "the enable state went with remove";

  install = system_->apt_install(package_);
  ASSERT_EQ(install.exit_code, 0) << describe(install);
  EXPECT_TRUE(fs::is_symlink(link)) << "not enabled again on reinstall";
  EXPECT_TRUE(fs::exists(system_->root() / fs::read_symlink(link).relative_path()))
      << "the enable link points to no unit: " << fs::read_symlink(link);
  const auto enabled = system_->systemctl({"is-enabled", UNIT});
  EXPECT_EQ(enabled.out, "enabled\n") << describe(enabled);

  ASSERT_EQ(system_->dpkg({"-r", "sensortools"}).exit_code, 0);
  const auto purge = system_->dpkg({"-P", "sensortools"});
  ASSERT_EQ(purge.exit_code, 0) << describe(purge);
  std::vector<std::string> left = paths_naming(system_->root() / "etc", "sensorwatch");
  for (const char* dir : {"var/lib/systemd", "usr", "lib"}) {
    const auto more = paths_naming(system_->root() / dir, "sensor");
    left.insert(left.end(), more.begin(), more.end());
  }
  EXPECT_EQ(left, std::vector<std::string>{});
  const auto log = read_file(system_->log());
  for (const char* step : {"install sensortools:", "remove sensortools:", "purge sensortools:"}) {
    EXPECT_NE(log.find(step), std::string::npos) << step << " not in " << system_->log();
  }
}

// The one command of docs/packaging.md for a build for another broker (or the same
// one again): apt install --reinstall --allow-downgrades ./file.deb. It
// replaces the installed package whichever way the versions sort, never
// stops at "already the newest version", and the installed programs then
// reach the new broker.
TEST_F(InstallTest, PackageForAnotherBrokerReplacesTheInstalledOne) {
  if (!Mosquitto::available()) {
    GTEST_SKIP() << Mosquitto::missing_reason();
  }
  const auto second = package_in(SECOND_DEB_BUILD);
  ASSERT_FALSE(second.empty()) << "no .deb in " << SECOND_DEB_BUILD;
  const std::vector<std::string> replace{"--reinstall", "--allow-downgrades"};
  auto install = system_->apt_install(package_, replace);
  ASSERT_EQ(install.exit_code, 0) << describe(install);

  Mosquitto broker(SECOND_PORT, root_);
  ASSERT_TRUE(broker.start()) << broker.log();
  const auto poke = (system_->root() / "usr/bin/sensorpoke").string();
  const std::vector<std::string> command{COMMAND_TOPIC, "1", "2", "3", "4", "5", "6"};
  auto missed = run_program(poke, command, WAIT);
  EXPECT_EQ(missed.exit_code, 1) << describe(missed);

  // There and back: one way is an upgrade, the other a downgrade; then
  // the same file again.
  for (const auto& [deb, port] : std::vector<std::pair<fs::path, int>>{{second, SECOND_PORT},
                                                                       {package_, PACKAGE_PORT},
                                                                       {package_, PACKAGE_PORT},
                                                                       {second, SECOND_PORT}}) {
    SCOPED_TRACE(deb.filename().string());
    install = system_->apt_install(deb, replace);
    ASSERT_EQ(install.exit_code, 0) << describe(install);
    EXPECT_EQ(install.out.find("already the newest version"), std::string::npos) << install.out;
    EXPECT_NE(install.out.find("Unpacking sensortools (" + broker_version(port) + ")"),
              std::string::npos)
        << install.out;
    EXPECT_EQ(system_->installed_version(), broker_version(port));
  }

  auto listener =
      start_mosquitto_sub(SECOND_PORT, COMMAND_TOPIC, 1, {"-N", "-i", "replace-listener"});
  ASSERT_TRUE(broker.wait_log_contains("replace-listener 0 " + COMMAND_TOPIC, WAIT))
      << broker.log();
  const auto reached = run_program(poke, command, WAIT);
  EXPECT_EQ(reached.exit_code, 0) << describe(reached);
  ASSERT_TRUE(listener->wait_exit(WAIT)) << "nothing received";
  EXPECT_EQ(listener->out(), std::string("\x01\x02\x03\x04\x05\x06", 6));
}

// The programs of the unpacked package against a private mosquitto on the
// port they were built for.
class InstalledProgramsTest : public MosquittoTest {
protected:
  InstalledProgramsTest() : MosquittoTest(PACKAGE_PORT, WORK_DIR) {}

  void SetUp() override {
    const fs::path package = package_in(DEB_BUILD);
    ASSERT_FALSE(package.empty()) << "no .deb in " << DEB_BUILD
                                  << " (the package.make_deb fixture makes it)";
    ASSERT_FALSE(folder_.path().empty());
    root_ = folder_.path();
    const auto run =
        run_program("/usr/bin/dpkg", {"-x", package.string(), root_.string()}, TOOL_TIMEOUT);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    MosquittoTest::SetUp();
  }

  TempFolder folder_{WORK_DIR};
  fs::path root_;
};

TEST_F(InstalledProgramsTest, PublisherCommandIsReceived) {
  auto listener = start_subscriber(COMMAND_TOPIC, 1, "package-listener", {"-N"});
  ASSERT_FALSE(HasFailure());

  const auto run = run_program((root_ / "usr/bin/sensorpoke").string(),
                               {COMMAND_TOPIC, "1", "2", "3", "4", "5", "6"}, WAIT);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, COMMAND_TOPIC + "1\n2\n3\n4\n5\n6\n");
  ASSERT_TRUE(listener->wait_exit(WAIT)) << "nothing received";
  EXPECT_EQ(listener->out(), std::string("\x01\x02\x03\x04\x05\x06", 6));
}

TEST_F(InstalledProgramsTest, MonitorPrintsAReport) {
  auto watch = start_subscribed_monitor((root_ / "usr/bin/sensorwatch").string(), {}, WAIT);
  ASSERT_FALSE(HasFailure());
  const auto sent = mosquitto_pub(PACKAGE_PORT, examples::LIGHT.topic, examples::LIGHT.payload);
  ASSERT_EQ(sent.exit_code, 0) << sent.err;
  EXPECT_TRUE(watch->wait_out_lines(1, WAIT));
  watch->stop();
  EXPECT_EQ(watch->out(), examples::LIGHT.line);
}

} // namespace
