// The Debian package, as a user and a packager meet it. The package_debs
// fixtures build it with dpkg-buildpackage from a copy of the sources left
// as a used working tree, again from a clean copy in another folder, and
// as a later version whose options file changed upstream. The cases judge
// the upload with Debian's checkers, unpack the package with dpkg -x, or
// install it with apt and dpkg into a private system root (a copy of this
// machine's package database under the test's folder, so that the
// machine's own system is never touched, its dpkg log included), and run
// what it installs against a private mosquitto.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>

#include "examples.hpp"
#include "login_fixture.hpp"
#include "mosquitto.hpp"
#include "mosquitto_fixture.hpp"
#include "package_support.hpp"
#include "tls_material.hpp"

namespace {

using namespace package_support;

const fs::path DEB_BUILD = PACKAGE_BUILD_DIR;
const fs::path TWIN_DEB_BUILD = TWIN_PACKAGE_BUILD_DIR;
const fs::path UPGRADE_DEB_BUILD = UPGRADE_PACKAGE_BUILD_DIR;
const std::string UNIT = "sensorwatch.service";
const std::string TEMPLATE = "sensorwatch@.service";
const std::string GATEWAY = "546C0E83455C";
const std::string INSTANCE = "sensorwatch@" + GATEWAY + ".service";
const std::string COMMAND_TOPIC = GATEWAY + "/LIGHT/REQ";
const std::string VERSION = "1.0.0";
const std::string OPTIONS_FILE = "etc/default/sensorwatch";
const std::string CREDENTIAL_FILE = "etc/sensortools/password";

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
  for (const auto& name : {UNIT, TEMPLATE}) {
    const auto unit = read_file(root_ / "lib/systemd/system" / name);
    for (const char* line : {"\nDocumentation=man:sensorwatch(1)\n", "\nRestart=on-failure\n",
                             "\nAfter=network-online.target mosquitto.service\n",
                             "\nEnvironmentFile=-/etc/default/sensorwatch\n",
                             "\nLoadCredential=password:/etc/sensortools/password\n",
                             "\nLoadCredential=key:/etc/sensortools/client.key\n"}) {
      EXPECT_NE(unit.find(line), std::string::npos) << name << " lacks" << line << unit;
    }
  }
  // OpenSSL, which the programs load for TLS only: named by the package,
  // since the linker does not see it.
  const auto depends =
      run_program("/usr/bin/dpkg-deb", {"-f", package_.string(), "Depends"}, TOOL_TIMEOUT);
  EXPECT_NE(depends.out.find(", libssl3 | libssl3t64"), std::string::npos) << depends.out;
  // Commented, every option named, and no option set.
  const auto options = read_file(root_ / OPTIONS_FILE);
  for (const char* option : {"-h HOST", "-p PORT", "-i CLIENT_ID", "-g GATEWAY", "-u USER"}) {
    EXPECT_NE(options.find(std::string("#   ") + option), std::string::npos) << option;
  }
  EXPECT_NE(options.find("\nSENSORWATCH_OPTIONS=\"\"\n"), std::string::npos) << options;
  // Where the credentials go, named as the units load them.
  for (const char* file : {"# files: its first line goes into /etc/sensortools/password ",
                           "\n# /etc/sensortools/client.key (root's, mode 0600)"}) {
    EXPECT_NE(options.find(file), std::string::npos) << file << "\n" << options;
  }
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
                "./etc/default/sensorwatch", "./lib/systemd/system/sensorwatch.service",
                "./lib/systemd/system/sensorwatch@.service", "./usr/bin/sensorpoke",
                "./usr/bin/sensorwatch", "./usr/share/doc/sensortools/README.md.gz",
                "./usr/share/doc/sensortools/changelog.gz", "./usr/share/doc/sensortools/copyright",
                "./usr/share/lintian/overrides/sensortools", "./usr/share/man/man1/sensorpoke.1.gz",
                "./usr/share/man/man1/sensorwatch.1.gz"}))
      << listing.out;
}

// The fields a user reads with apt show: one version for every site.
TEST_F(PackageTest, ControlFieldsAndMaintainerScripts) {
  const auto fields = control();
  EXPECT_NE(fields.find("Package: sensortools\n"), std::string::npos) << fields;
  EXPECT_NE(fields.find("\nVersion: " + VERSION + "\n"), std::string::npos) << fields;
  EXPECT_EQ(fields.find("\nSource: "), std::string::npos) << "source and binary versions differ";
  EXPECT_NE(fields.find("/etc/default/sensorwatch"), std::string::npos) << fields;
  EXPECT_NE(fields.find("\nMulti-Arch: foreign\n"), std::string::npos) << fields;
  EXPECT_NE(fields.find("\nHomepage: https://"), std::string::npos) << fields;
  // The runtimes the programs load, as dpkg-shlibdeps found them.
  for (const char* library : {"libc6 (>= ", "libstdc++6 (>= "}) {
    EXPECT_NE(fields.find(library), std::string::npos) << library << "\n" << fields;
  }
  for (const char* script : {"postinst", "prerm", "postrm"}) {
    EXPECT_TRUE(is_executable_file(root_ / "DEBIAN" / script)) << script;
  }
  EXPECT_EQ(read_file(root_ / "DEBIAN/conffiles"), "/" + OPTIONS_FILE + "\n");
  // What dh_installsystemd wrote: never enabled on install (and
  // deb-systemd-invoke starts no disabled unit), restarted on upgrade,
  // stopped on removal.
  const auto postinst = read_file(root_ / "DEBIAN/postinst");
  for (const char* part :
       {"deb-systemd-helper --quiet was-enabled 'sensorwatch.service'", "_dh_action=restart",
        "deb-systemd-invoke $_dh_action 'sensorwatch.service'"}) {
    EXPECT_NE(postinst.find(part), std::string::npos) << part << "\n" << postinst;
  }
  EXPECT_NE(read_file(root_ / "DEBIAN/prerm").find("deb-systemd-invoke stop '" + UNIT + "'"),
            std::string::npos);
}

// Built twice from the same sources in two folders: the same package, bit
// for bit, and the same debug symbols.
TEST_F(PackageTest, TwoFoldersGiveTheSamePackage) {
  for (const char* prefix : {"sensortools_", "sensortools-dbgsym_"}) {
    const auto here = find_file(DEB_BUILD, prefix, ".deb");
    const auto there = find_file(TWIN_DEB_BUILD, prefix, ".deb");
    ASSERT_FALSE(here.empty() || there.empty()) << prefix << " missing in a build";
    EXPECT_EQ(here.filename(), there.filename());
    const auto a = read_file(here);
    const auto b = read_file(there);
    EXPECT_GT(a.size(), 1000U) << here;
    EXPECT_TRUE(a == b) << here << " and " << there << " differ";
  }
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
  // The fixture left build folders, logs, a Wine prefix and Node modules
  // in the tree it packed: none of them is in the source package.
  const auto source = find_file(DEB_BUILD, "sensortools_", ".tar.xz");
  const auto members = run_program("/usr/bin/tar", {"-tJf", source.string()}, TOOL_TIMEOUT);
  ASSERT_EQ(members.exit_code, 0) << describe(members);
  EXPECT_NE(members.out.find("sensortools-1.0.0/debian/rules\n"), std::string::npos);
  for (const char* left :
       {"build-demo", "/build/", "CMakeCache.txt", ".log\n", "wineprefix", "node_modules"}) {
    EXPECT_EQ(members.out.find(left), std::string::npos) << left << " in the source package";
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
  EXPECT_EQ(depends.out, "sensortools (= " + VERSION + ")\n");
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

TEST_F(PackageTest, ManualPagesPassMandocAndNameTheDefaultBroker) {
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
    EXPECT_NE(text.find("This build connects to 127.0.0.1:1883"), std::string::npos) << text;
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

// Both units as systemd reads them (the template through one instance):
// valid, the manual page found, and sandboxed to an exposure of 1.1 or
// lower. Left open: sockets to any address, for a broker on another host.
TEST_F(InstallTest, UnitsPassSystemdVerifyAndAreSandboxed) {
  const auto install = system_->apt_install(package_);
  ASSERT_EQ(install.exit_code, 0) << describe(install);
  EXPECT_TRUE(fs::is_regular_file(system_->root() / "lib/systemd/system" / TEMPLATE));
  for (const auto& unit : {UNIT, INSTANCE}) {
    SCOPED_TRACE(unit);
    const auto verify = system_->analyze({"verify", unit});
    EXPECT_EQ(verify.exit_code, 0) << describe(verify);
    EXPECT_EQ(verify.err, "");

    const auto security = system_->analyze({"security", "--offline=true", unit});
    EXPECT_EQ(security.exit_code, 0) << describe(security);
    const std::string overall = "Overall exposure level for " + unit + ": ";
    const auto at = security.out.find(overall);
    ASSERT_NE(at, std::string::npos) << security.out;
    const double level = std::strtod(security.out.c_str() + at + overall.size(), nullptr);
    EXPECT_GT(level, 0.0) << security.out;
    EXPECT_LE(level, 1.1) << security.out;
    for (const char* allowed :
         {"RestrictAddressFamilies=~AF_(INET|INET6)", "RestrictAddressFamilies=~AF_UNIX",
          "PrivateNetwork=", "IPAddressDeny="}) {
      EXPECT_NE(security.out.find(std::string("✗ ") + allowed), std::string::npos) << allowed;
    }
  }
}

// Enabled by its user, then removed: as Debian's helpers keep it, the
// enable state survives the removal (a reinstall is enabled again) and
// goes only with purge, which leaves nothing behind. Every step is logged
// in the private root's dpkg log.
TEST_F(InstallTest, EnableStateSurvivesRemoveAndPurgeLeavesNothing) {
  auto install = system_->apt_install(package_);
  ASSERT_EQ(install.exit_code, 0) << describe(install);
  EXPECT_EQ(system_->installed_version(), VERSION);
  EXPECT_TRUE(paths_naming(system_->root() / "etc/systemd", UNIT).empty()) << "enabled on install";
  // The options file in place; the credential file made empty, root's alone.
  EXPECT_TRUE(fs::is_regular_file(system_->root() / OPTIONS_FILE));
  const auto credential = system_->root() / CREDENTIAL_FILE;
  struct stat info {};
  ASSERT_EQ(stat(credential.c_str(), &info), 0) << credential;
  EXPECT_EQ(info.st_mode & 07777, 0600U);
  EXPECT_EQ(info.st_uid, 0U);
  EXPECT_EQ(info.st_size, 0);
  ASSERT_EQ(stat(credential.parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0077, 0U) << "the credential's folder is open to others";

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
  std::vector<std::string> left = paths_naming(system_->root() / "etc", "sensor");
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

// An upgrade whose options file changed upstream, answered as apt's
// unattended runs answer dpkg's prompt (--force-confold): a file the site
// edited is kept, the new one set beside it; an unedited one is replaced
// by the new one. Purge then takes the file and what dpkg set beside it.
struct UpgradeRow {
  const char* name;
  bool edited;
};

class ConffileUpgrade : public InstallTest, public testing::WithParamInterface<UpgradeRow> {};

TEST_P(ConffileUpgrade, FollowsDpkgsRules) {
  const auto upgrade = package_in(UPGRADE_DEB_BUILD);
  ASSERT_FALSE(upgrade.empty()) << "no .deb in " << UPGRADE_DEB_BUILD;
  auto install = system_->apt_install(package_);
  ASSERT_EQ(install.exit_code, 0) << describe(install);
  const auto options = system_->root() / OPTIONS_FILE;
  const std::string shipped = read_file(options);
  const std::string site = "SENSORWATCH_OPTIONS=\"-h broker.invalid -p 1884\"\n";
  if (GetParam().edited) {
    std::ofstream(options, std::ios::trunc) << site;
  }

  const auto run = system_->dpkg({"--force-confold", "-i", upgrade.string()});
  ASSERT_EQ(run.exit_code, 0) << describe(run);
  EXPECT_EQ(system_->installed_version(), "1.0.1");
  const std::string now = read_file(options);
  const auto beside = fs::path(options.string() + ".dpkg-dist");
  if (GetParam().edited) {
    EXPECT_EQ(now, site);
    EXPECT_NE(read_file(beside).find("# Changed upstream in 1.0.1.\n"), std::string::npos);
  } else {
    EXPECT_NE(now, shipped);
    EXPECT_NE(now.find("# Changed upstream in 1.0.1.\n"), std::string::npos) << now;
    EXPECT_FALSE(fs::exists(beside));
  }

  ASSERT_EQ(system_->dpkg({"-P", "sensortools"}).exit_code, 0);
  EXPECT_EQ(paths_naming(system_->root() / "etc", "sensor"), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Sites, ConffileUpgrade,
                         testing::Values(UpgradeRow{"edited", true}, UpgradeRow{"unedited", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The programs of the unpacked package against a private mosquitto on the
// group's port, told it with -p.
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

  const auto run = run_program(
      (root_ / "usr/bin/sensorpoke").string(),
      {"-p", std::to_string(PACKAGE_PORT), COMMAND_TOPIC, "1", "2", "3", "4", "5", "6"}, WAIT);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, COMMAND_TOPIC + "1\n2\n3\n4\n5\n6\n");
  ASSERT_TRUE(listener->wait_exit(WAIT)) << "nothing received";
  EXPECT_EQ(listener->out(), std::string("\x01\x02\x03\x04\x05\x06", 6));
}

TEST_F(InstalledProgramsTest, MonitorPrintsAReport) {
  auto watch = start_subscribed_monitor((root_ / "usr/bin/sensorwatch").string(),
                                        {"-p", std::to_string(PACKAGE_PORT)}, WAIT);
  ASSERT_FALSE(HasFailure());
  const auto sent = mosquitto_pub(PACKAGE_PORT, examples::LIGHT.topic, examples::LIGHT.payload);
  ASSERT_EQ(sent.exit_code, 0) << sent.err;
  EXPECT_TRUE(watch->wait_out_lines(1, WAIT));
  watch->stop();
  EXPECT_EQ(watch->out(), examples::LIGHT.line);
}

// A unit's command line as systemd runs it: the environment files read
// in order (NAME=value, the value in double quotes or bare; a later file's
// assignment wins), then each word of ExecStart with %i put in, and a bare
// $NAME split on blanks into words (none when unset or empty).
std::vector<std::string> unit_command(const std::string& unit, const std::string& instance,
                                      const std::vector<fs::path>& environment_files) {
  std::map<std::string, std::string> environment;
  for (const auto& file : environment_files) {
    std::istringstream lines(read_file(file));
    for (std::string line; std::getline(lines, line);) {
      const auto equals = line.find('=');
      if (line.empty() || line.front() == '#' || equals == std::string::npos) {
        continue;
      }
      std::string value = line.substr(equals + 1);
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      environment[line.substr(0, equals)] = value;
    }
  }
  const std::string key = "\nExecStart=";
  const auto at = unit.find(key);
  if (at == std::string::npos) {
    return {};
  }
  std::istringstream words(unit.substr(at + key.size(), unit.find('\n', at + 1) - at - key.size()));
  std::vector<std::string> command;
  for (std::string word; words >> word;) {
    for (auto i = word.find("%i"); i != std::string::npos; i = word.find("%i")) {
      word.replace(i, 2, instance);
    }
    if (word.starts_with('$')) {
      std::istringstream parts(environment[word.substr(1)]);
      for (std::string part; parts >> part;) {
        command.push_back(part);
      }
    } else {
      command.push_back(word);
    }
  }
  return command;
}

struct UnitRow {
  const char* name;
  const char* unit;
  const char* instance;
  const char* client_id;
  bool tls; // over TLS with a client certificate, its key the service's credential
};

// Each unit of the unpacked package, its options file edited as a site
// would (the broker's port and a user), the password in a credential
// directory as systemd lays it out, against a mosquitto that wants the
// login: the monitor connects under the unit's client identifier and
// prints a report. Over TLS too, to a broker that wants a client
// certificate, whose key the service has only as its credential.
class UnitCommandLine : public LoginMosquittoTest, public testing::WithParamInterface<UnitRow> {
protected:
  UnitCommandLine() : LoginMosquittoTest(PACKAGE_PORT, WORK_DIR) {}

  void configure(Mosquitto& broker) override {
    LoginMosquittoTest::configure(broker);
    if (GetParam().tls) {
      const TlsMaterial& material = TlsMaterial::shared();
      ASSERT_TRUE(material.made()) << material.failure();
      broker.use_tls({material.ca(), material.cert("server"), material.key("server"), true, ""});
    }
  }

  // The TLS words of the site's options and of mosquitto_pub: the test
  // authority, and for mosquitto_pub its own client certificate.
  static std::string site_tls() {
    return " --cafile " + TlsMaterial::shared().ca() + " --cert " +
           TlsMaterial::shared().cert("client");
  }
  static std::vector<std::string> pub_tls() {
    const TlsMaterial& material = TlsMaterial::shared();
    return {"--cafile", material.ca(),         "--cert", material.cert("client"),
            "--key",    material.key("client")};
  }

  void SetUp() override {
    const fs::path package = package_in(DEB_BUILD);
    ASSERT_FALSE(package.empty()) << "no .deb in " << DEB_BUILD;
    ASSERT_FALSE(folder_.path().empty());
    root_ = folder_.path();
    const auto run =
        run_program("/usr/bin/dpkg", {"-x", package.string(), root_.string()}, TOOL_TIMEOUT);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    LoginMosquittoTest::SetUp();
  }

  TempFolder folder_{WORK_DIR};
  fs::path root_;
};

TEST_P(UnitCommandLine, ReachesABrokerWithALogin) {
  const auto options = root_ / OPTIONS_FILE;
  std::string text = read_file(options);
  const std::string unset = "\nSENSORWATCH_OPTIONS=\"\"\n";
  const auto at = text.find(unset);
  ASSERT_NE(at, std::string::npos) << text;
  text.replace(at, unset.size(),
               "\nSENSORWATCH_OPTIONS=\"-h 127.0.0.1  -p " + std::to_string(PACKAGE_PORT) + " -u " +
                   logins::GOOD.user + (GetParam().tls ? site_tls() : "") + "\"\n");
  std::ofstream(options, std::ios::trunc) << text;
  const auto credentials = root_ / "credentials";
  fs::create_directory(credentials);
  std::ofstream(credentials / "password") << logins::GOOD.password << "\n";
  fs::permissions(credentials / "password", fs::perms::owner_read);
  if (GetParam().tls) {
    fs::copy_file(TlsMaterial::shared().key("client"), credentials / "key");
  }

  const auto unit = read_file(root_ / "lib/systemd/system" / GetParam().unit);
  // The template's own file is optional and missing here.
  auto command = unit_command(unit, GetParam().instance,
                              {options, root_ / (OPTIONS_FILE + "@" + GetParam().instance)});
  ASSERT_FALSE(command.empty()) << unit;
  ASSERT_EQ(command.front(), "/usr/bin/sensorwatch");
  command.front() = (root_ / "usr/bin/sensorwatch").string();
  command.insert(command.begin(), "CREDENTIALS_DIRECTORY=" + credentials.string());

  StartedProgram watch("/usr/bin/env", command);
  ASSERT_TRUE(watch.started());
  EXPECT_TRUE(wait_subscribed(GetParam().client_id, examples::LIGHT.topic, WAIT))
      << broker().log() << "\n"
      << watch.err();
  std::vector<std::string> pub = client_login(logins::GOOD);
  if (GetParam().tls) {
    const std::vector<std::string> tls = pub_tls();
    pub.insert(pub.end(), tls.begin(), tls.end());
  }
  const auto sent =
      mosquitto_pub(PACKAGE_PORT, examples::LIGHT.topic, examples::LIGHT.payload, pub);
  ASSERT_EQ(sent.exit_code, 0) << sent.err;
  EXPECT_TRUE(watch.wait_out_lines(1, WAIT)) << watch.err();
  watch.stop();
  EXPECT_EQ(watch.out(), examples::LIGHT.line);
  EXPECT_EQ(watch.err().find(logins::GOOD.password), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Units, UnitCommandLine,
    testing::Values(UnitRow{"single", "sensorwatch.service", "", "123456", false},
                    UnitRow{"instance", "sensorwatch@.service", "546C0E83455C",
                            "sensorwatch546C0E83455C", false},
                    UnitRow{"tls_client_certificate", "sensorwatch.service", "", "123456", true}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
