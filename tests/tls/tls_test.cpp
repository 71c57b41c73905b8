// Both real programs over TLS: against mosquitto's TLS listener for the
// table of verification outcomes and the overlap rounds, and against a
// scripted TLS broker (Python's ssl module, tls_broker.py) for what a
// client sends before the broker is verified and for packets that TLS
// records cut or join anyhow. The certificates are made at test time
// (tls_material.hpp).
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "named_rows.hpp"
#include "overlap.hpp"
#include "program_fixture.hpp"
#include "scripted_tls_broker.hpp"
#include "tls_material.hpp"

namespace {

using named_rows::PrintTo;

const std::string REQUEST_TOPIC = "546C0E83455C/LIGHT/REQ";
const std::string KEEP_ALIVE_WATCH_PATH = std::string(KEEP_ALIVE_PROGRAMS_DIR) + "/sensorwatch";
const std::string USER = "tls-user";
const std::string PASSWORD = "never-before-verified";

const TlsMaterial& material() {
  return TlsMaterial::shared();
}

// Why the programs under test cannot show TLS, or "": an ARM build made
// without the target's OpenSSL refuses the TLS options (asked here with
// a command line that connects nowhere either way).
const std::string& tls_missing() {
  static const std::string reason = [] {
    const ProgramResult probe = run_program(POKE_PATH, {"--tls", "--cert", "x"}, SOON);
    const std::string refusal = "TLS is not built into this program yet";
    return probe.err.find(refusal) == std::string::npos
               ? std::string()
               : "the programs under test were built without TLS: " + probe.err;
  }();
  return reason;
}

// Skips the case when the programs have no TLS, else checks that the
// certificates were made.
#define REQUIRE_TLS_AND_MATERIAL()                                                                 \
  do {                                                                                             \
    if (!tls_missing().empty()) {                                                                  \
      GTEST_SKIP() << tls_missing();                                                               \
    }                                                                                              \
    ASSERT_TRUE(material().made()) << material().failure();                                        \
  } while (false)

// The programs' words for the broker at `host` on the test's port, with
// TLS's options of a row and `operands` after them.
std::vector<std::string> tls_args(const std::string& host, const std::vector<std::string>& tls,
                                  const std::vector<std::string>& operands = {}) {
  std::vector<std::string> words{"-h", host, "-p", std::to_string(GROUP_PORT)};
  for (const std::string& word : tls) {
    words.push_back(material().resolve(word));
  }
  words.insert(words.end(), operands.begin(), operands.end());
  return words;
}

// The program at `path` (under its emulator, if any) run by env with
// `environment` set, and `args`.
ProgramResult run_with(const std::string& environment, const std::string& path,
                       const std::vector<std::string>& args) {
  std::vector<std::string> words = launch_words(path);
  words.insert(words.begin(), environment);
  words.insert(words.end(), args.begin(), args.end());
  return run_program("/usr/bin/env", words, SOON + SOON);
}

// A login, so that every CONNECT carries a password.
class PasswordFile {
public:
  PasswordFile()
      : path_(std::filesystem::temp_directory_path() /
              ("tls-password-" + std::to_string(getpid()))) {
    std::ofstream(path_) << PASSWORD << "\n";
  }
  ~PasswordFile() {
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
  PasswordFile(const PasswordFile&) = delete;
  PasswordFile& operator=(const PasswordFile&) = delete;

  std::vector<std::string> login() const { return {"-u", USER, "--password-file", path_.string()}; }

private:
  std::filesystem::path path_;
};

// mosquitto_pub's and mosquitto_sub's TLS words: the test authority, and
// the client certificate where the listener asks for one.
std::vector<std::string> client_tls() {
  return {"--cafile", material().ca(),         "--cert", material().cert("client"),
          "--key",    material().key("client")};
}

// One outcome of TLS with mosquitto's listener.
struct TlsRow {
  const char* name;
  const char* served;       // the listener's certificate (TlsMaterial::cert)
  bool require_certificate; // the listener wants a client certificate
  const char* host;         // -h
  std::vector<std::string> options;
  const char* failure; // the phrase of the one line, after "failed: "; nullptr: the run succeeds
};

const TlsRow TLS_ROWS[] = {
    {"TrustedByFile", "server", false, "127.0.0.1", {"--cafile", "@ca"}, nullptr},
    {"TrustedByFolderAndName", "server", false, "localhost", {"--capath", "@anchors"}, nullptr},
    {"ClientCertificateRequiredAndGiven",
     "server",
     true,
     "127.0.0.1",
     {"--cafile", "@ca", "--cert", "@cert:client", "--key", "@key:client"},
     nullptr},
    {"UnknownAuthority",
     "stranger",
     false,
     "127.0.0.1",
     {"--cafile", "@ca"},
     "the broker's certificate is not trusted (unable to get local issuer certificate): give the "
     "certificate of the authority that signed it with --cafile or --capath"},
    {"NotInTheSystemStore",
     "server",
     false,
     "127.0.0.1",
     {"--tls"},
     "the broker's certificate is not trusted ("},
    {"NameMismatchByAddress",
     "elsewhere",
     false,
     "127.0.0.1",
     {"--cafile", "@ca"},
     "the broker's certificate is not for 127.0.0.1 (a name mismatch): give -h a name or address "
     "that the certificate holds"},
    {"NameMismatchByName",
     "elsewhere",
     false,
     "localhost",
     {"--cafile", "@ca"},
     "the broker's certificate is not for localhost (a name mismatch)"},
    {"Expired",
     "expired",
     false,
     "127.0.0.1",
     {"--cafile", "@ca"},
     "the broker's certificate has expired (on 2020-12-31 00:00:00 UTC): the broker needs a new "
     "one"},
    {"ClientCertificateRequiredAndMissing",
     "server",
     true,
     "127.0.0.1",
     {"--cafile", "@ca"},
     "the broker requires a client certificate: give --cert FILE and --key FILE"},
    {"ClientCertificateOfAnotherAuthority",
     "server",
     true,
     "127.0.0.1",
     {"--cafile", "@ca", "--cert", "@cert:foreign", "--key", "@key:foreign"},
     "the broker did not accept the client certificate of --cert ("},
};

// No listener's certificate: the listener speaks plain MQTT.
const TlsRow FILE_ROWS[] = {
    {"CafileMissing",
     "server",
     false,
     "127.0.0.1",
     {"--cafile", "/nonexistent/ca.pem"},
     "--cafile /nonexistent/ca.pem cannot be used (No such file or directory)"},
    {"CapathMissing",
     "server",
     false,
     "127.0.0.1",
     {"--capath", "/nonexistent"},
     "--capath /nonexistent cannot be used (No such file or directory)"},
    {"KeyNotTheCertificates",
     "server",
     true,
     "127.0.0.1",
     {"--cafile", "@ca", "--cert", "@cert:client", "--key", "@key:server"},
     "--key "},
    {"PlainListener",
     nullptr,
     false,
     "127.0.0.1",
     {"--cafile", "@ca"},
     "the broker ended the connection during the TLS handshake (is the port its TLS port?)"},
};

// A private mosquitto on the test's port whose listener speaks TLS with
// the certificate served() names (nullptr: plain MQTT).
class TlsMosquittoTest : public MosquittoTest {
protected:
  TlsMosquittoTest() : MosquittoTest(GROUP_PORT) {}

  void SetUp() override {
    REQUIRE_TLS_AND_MATERIAL();
    MosquittoTest::SetUp();
  }

  void configure(Mosquitto& broker) override {
    if (served() != nullptr) {
      broker.use_tls({material().ca(), material().cert(served()), material().key(served()),
                      certificate_required(), ""});
    }
  }

  virtual const char* served() const { return "server"; }
  virtual bool certificate_required() const { return false; }

  // A sensorpoke run that exited 0, silent, its command received by `sub`.
  static void expect_delivered(const ProgramResult& poke, StartedProgram& sub) {
    expect_exit_status(poke, 0);
    EXPECT_EQ(poke.err, "");
    ASSERT_TRUE(sub.wait_exit(SOON)) << "no command arrived";
    EXPECT_EQ(sub.result().out, std::string("\x01\x02\x03\x04\x05\x06\n"));
  }
};

class TlsOutcome : public TlsMosquittoTest, public testing::WithParamInterface<TlsRow> {
protected:
  const char* served() const override { return GetParam().served; }
  bool certificate_required() const override { return GetParam().require_certificate; }

  // The line of a failed run, whichever program.
  std::string failed_line(const std::string& program, const char* tail) const {
    return program + ": TLS with the broker at " + GetParam().host + ":" +
           std::to_string(GROUP_PORT) + " failed: " + GetParam().failure + tail;
  }

  // The broker took no client of ours as an MQTT client: no CONNECT, so
  // no password, reached it.
  void expect_no_client_connected() {
    EXPECT_EQ(broker().log().find(" as pubme"), std::string::npos) << broker().log();
    EXPECT_EQ(broker().log().find(" as 123456"), std::string::npos) << broker().log();
  }

  PasswordFile password_;
};

TEST_P(TlsOutcome, Sensorpoke) {
  const TlsRow& row = GetParam();
  std::unique_ptr<StartedProgram> sub;
  if (row.failure == nullptr) {
    sub = start_subscriber(REQUEST_TOPIC, 1, "tls-listener", client_tls());
  }
  std::vector<std::string> options = row.options;
  const std::vector<std::string> login = password_.login();
  options.insert(options.end(), login.begin(), login.end());
  const ProgramResult poke = run_program(
      POKE_PATH, tls_args(row.host, options, {REQUEST_TOPIC, "1", "2", "3", "4", "5", "6"}),
      SOON + SOON);
  // Without a broker's answer, the "Error" line comes first, as for a
  // broker that cannot be reached.
  EXPECT_EQ(poke.out,
            (row.failure == nullptr ? "" : "Error\n") + REQUEST_TOPIC + "1\n2\n3\n4\n5\n6\n");
  if (row.failure == nullptr) {
    expect_delivered(poke, *sub);
    return;
  }
  expect_exit_status(poke, 1);
  const std::string line = failed_line("sensorpoke", "");
  EXPECT_TRUE(poke.err.starts_with(line)) << poke.err << "\nnot starting with\n" << line;
  expect_one_err_line(poke, line.substr(0, line.find('(')));
  expect_no_client_connected();
}

TEST_P(TlsOutcome, Sensorwatch) {
  const TlsRow& row = GetParam();
  std::vector<std::string> options = row.options;
  const std::vector<std::string> login = password_.login();
  options.insert(options.end(), login.begin(), login.end());
  if (row.failure != nullptr) {
    const ProgramResult watch = run_program(WATCH_PATH, tls_args(row.host, options), SOON + SOON);
    expect_exit_status(watch, 1);
    const std::string line = failed_line("sensorwatch", "");
    EXPECT_TRUE(watch.err.starts_with(line)) << watch.err << "\nnot starting with\n" << line;
    EXPECT_TRUE(watch.err.ends_with("; exiting\n")) << watch.err;
    expect_one_err_line(watch, line.substr(0, line.find('(')));
    EXPECT_EQ(watch.out, "");
    expect_no_client_connected();
    return;
  }
  auto watch = start_subscribed_monitor(WATCH_PATH, tls_args(row.host, options));
  const ProgramResult sent =
      mosquitto_pub(GROUP_PORT, examples::LIGHT.topic, examples::LIGHT.payload, client_tls());
  EXPECT_EQ(sent.exit_code, 0) << sent.err;
  EXPECT_TRUE(watch->wait_out_contains(LIGHT_LINE, SOON)) << watch->out() << watch->err();
  watch->stop();
  EXPECT_EQ(watch->result().out, LIGHT_LINE);
  EXPECT_EQ(watch->result().err, "");
}

INSTANTIATE_TEST_SUITE_P(Mosquitto, TlsOutcome, testing::ValuesIn(TLS_ROWS), named_rows::row_name);
INSTANTIATE_TEST_SUITE_P(Files, TlsOutcome, testing::ValuesIn(FILE_ROWS), named_rows::row_name);

// With TLS and no -p, the port is 8883: whatever listens there, if
// anything, the line names it (nothing MQTT reaches it: it cannot be
// verified against the test authority).
TEST(TlsPort, DefaultsTo8883) {
  REQUIRE_TLS_AND_MATERIAL();
  const ProgramResult poke = run_program(
      POKE_PATH,
      {"-h", "127.0.0.1", "--cafile", material().ca(), "demo/cmd", "1", "2", "3", "4", "5", "6"},
      SOON + SOON);
  expect_exit_status(poke, 1);
  EXPECT_NE(poke.err.find("127.0.0.1:8883"), std::string::npos) << poke.err;
}

// A service's client key as its credential: sensorpoke given --cert and
// no --key takes $CREDENTIALS_DIRECTORY/key, as the unit lays it out;
// an unfilled credential (a line break, as the unit's fallback) or none is
// no key, and --cert alone is refused as without a service.
struct KeyCredentialRow {
  const char* name;
  const char* key; // the credential's content: "@key:client", another text, or nullptr: no file
  bool delivered;
};

const KeyCredentialRow KEY_CREDENTIAL_ROWS[] = {
    {"TakenForCertWithoutKey", "@key:client", true},
    {"UnfilledIsNoKey", "\n", false},
    {"NoneIsNoKey", nullptr, false},
};

class KeyCredential : public TlsMosquittoTest,
                      public testing::WithParamInterface<KeyCredentialRow> {
protected:
  bool certificate_required() const override { return true; }
};

TEST_P(KeyCredential, Sensorpoke) {
  const KeyCredentialRow& row = GetParam();
  const std::filesystem::path credentials =
      std::filesystem::temp_directory_path() / ("tls-credentials-" + std::to_string(getpid()));
  std::filesystem::create_directories(credentials);
  if (row.key != nullptr) {
    const std::string key = material().resolve(row.key);
    if (key != row.key) {
      std::filesystem::copy_file(key, credentials / "key");
    } else {
      std::ofstream(credentials / "key") << key;
    }
  }
  std::unique_ptr<StartedProgram> sub;
  if (row.delivered) {
    sub = start_subscriber(REQUEST_TOPIC, 1, "tls-listener", client_tls());
  }
  const ProgramResult poke =
      run_with("CREDENTIALS_DIRECTORY=" + credentials.string(), POKE_PATH,
               tls_args("127.0.0.1", {"--cafile", "@ca", "--cert", "@cert:client"},
                        {REQUEST_TOPIC, "1", "2", "3", "4", "5", "6"}));
  std::filesystem::remove_all(credentials);
  if (row.delivered) {
    expect_delivered(poke, *sub);
    return;
  }
  expect_exit_status(poke, 2);
  EXPECT_EQ(poke.err, "sensorpoke: --cert: a client certificate needs its key (--key FILE); try "
                      "sensorpoke --help\n");
}

INSTANTIATE_TEST_SUITE_P(Service, KeyCredential, testing::ValuesIn(KEY_CREDENTIAL_ROWS),
                         named_rows::row_name);

// Where OpenSSL is loaded on demand, a plain run never maps it (the
// loader's own account of every file it loads, LD_DEBUG=files), and a run
// that asks for TLS does, before it connects. Nothing listens on the
// test's port: both programs end at the refused connect.
struct LoadRow {
  const char* name;
  const char* program; // "watch" or "poke"
  bool tls;
};

const LoadRow LOAD_ROWS[] = {
    {"SensorpokePlain", "poke", false},
    {"SensorpokeTls", "poke", true},
    {"SensorwatchPlain", "watch", false},
    {"SensorwatchTls", "watch", true},
};

class OpenSslLoad : public testing::TestWithParam<LoadRow> {
protected:
  void SetUp() override {
    if (!TLS_LOADED_ON_DEMAND) {
      GTEST_SKIP() << "this build links OpenSSL statically";
    }
    REQUIRE_TLS_AND_MATERIAL();
  }

  // The program's run (under its emulator, if any), under env with
  // `environment` first.
  ProgramResult run(const std::string& environment) const {
    const LoadRow& row = GetParam();
    const std::vector<std::string> tls =
        row.tls ? std::vector<std::string>{"--cafile", "@ca"} : std::vector<std::string>{};
    const std::vector<std::string> operands =
        row.program == std::string("poke")
            ? std::vector<std::string>{REQUEST_TOPIC, "1", "2", "3", "4", "5", "6"}
            : std::vector<std::string>{};
    return run_with(environment, row.program == std::string("poke") ? POKE_PATH : WATCH_PATH,
                    tls_args("127.0.0.1", tls, operands));
  }
};

TEST_P(OpenSslLoad, OnlyARunWithTlsLoadsLibssl) {
  const ProgramResult result = run("LD_DEBUG=files");
  expect_exit_status(result, 1);
  EXPECT_EQ(result.err.find("file=libssl.so.3") != std::string::npos, GetParam().tls) << result.err;
}

// A libssl.so.3 that cannot be loaded (here an empty file, found first on
// the library path) is a line that says so, with exit 1, and no crash;
// a plain run does not notice it.
TEST_P(OpenSslLoad, ALibraryThatCannotBeLoadedIsALine) {
  if (programs_emulated()) {
    GTEST_SKIP() << "natively only: the emulator's words set the loader's library path";
  }
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("no-libssl-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "libssl.so.3").flush();
  const ProgramResult result = run("LD_LIBRARY_PATH=" + folder.string());
  std::filesystem::remove_all(folder);
  expect_exit_status(result, 1);
  const std::string program =
      GetParam().program == std::string("poke") ? "sensorpoke" : "sensorwatch";
  const std::string line = program +
                           ": TLS with the broker at 127.0.0.1:" + std::to_string(GROUP_PORT) +
                           " failed: OpenSSL 3 cannot be loaded (" + folder.string() +
                           "/libssl.so.3: file too short): install libssl3";
  if (GetParam().tls) {
    EXPECT_TRUE(result.err.starts_with(line)) << result.err << "\nnot starting with\n" << line;
    expect_one_err_line(result, line);
  } else {
    EXPECT_EQ(result.err.find("OpenSSL"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("127.0.0.1:" + std::to_string(GROUP_PORT)), std::string::npos)
        << result.err;
  }
}

INSTANTIATE_TEST_SUITE_P(Programs, OpenSslLoad, testing::ValuesIn(LOAD_ROWS), named_rows::row_name);

// Tests against the scripted TLS broker: a port and the certificates.
class ScriptedTlsTest : public testing::Test {
protected:
  void SetUp() override {
    ASSERT_NE(GROUP_PORT, 0) << "no free port in " << test_port_pool();
    REQUIRE_TLS_AND_MATERIAL();
  }
};

// What a client sent once TLS was up, with each certificate the scripted
// broker serves and each TLS version it allows: the CONNECT with its
// password when the broker was verified (which shows that the record holds
// what a client sends), not one byte when it was not, and the run's one
// line then. Here too the broker that allows TLS 1.1 alone: mosquitto's
// tls_version is the lowest version it allows, not the only one.
struct BeforeVerificationRow {
  const char* name;
  const char* served;
  const char* highest_version; // tls_broker.py --highest-version ("": its default)
  const char* failure;         // nullptr: verified
  bool lax_library = false;    // the programs' OpenSSL allows TLS 1.0 and 1.1 too
};

// An OpenSSL configuration that lets TLS 1.0 and 1.1 through, as some
// systems' do; written once, beside the certificates (and removed with
// them).
std::string lax_openssl_conf() {
  static const std::filesystem::path path = [] {
    const auto file = std::filesystem::path(material().ca()).parent_path() / "lax-openssl.cnf";
    std::ofstream(file) << "openssl_conf = conf\n[conf]\nssl_conf = ssl\n[ssl]\n"
                           "system_default = lax\n[lax]\nMinProtocol = TLSv1\n"
                           "CipherString = DEFAULT@SECLEVEL=0\n";
    return file;
  }();
  return path.string();
}

const BeforeVerificationRow BEFORE_VERIFICATION_ROWS[] = {
    {"Trusted", "server", "", nullptr},
    {"UnknownAuthority", "stranger", "", "the broker's certificate is not trusted ("},
    {"NameMismatch", "elsewhere", "",
     "the broker's certificate is not for 127.0.0.1 (a name mismatch)"},
    {"Expired", "expired", "", "the broker's certificate has expired (on 2020-12-31 00:00:00 UTC)"},
    {"OnlyTls11AtTheBroker", "server", "1.1",
     "the broker and this program have no TLS version in common ("},
    {"OnlyTls10AtTheBroker", "server", "1.0",
     "the broker and this program have no TLS version in common ("},
    {"OnlyTls11AtTheBrokerOnALaxSystem", "server", "1.1",
     "the broker and this program have no TLS version in common (", true},
};

class PasswordBeforeVerification : public ScriptedTlsTest,
                                   public testing::WithParamInterface<BeforeVerificationRow> {
protected:
  // `program` run against the scripted broker: what the broker decrypted.
  std::string decrypted_from(const std::string& program, const std::vector<std::string>& operands) {
    const BeforeVerificationRow& row = GetParam();
    std::vector<std::string> broker_options;
    if (*row.highest_version != '\0') {
      broker_options = {"--highest-version", row.highest_version};
    }
    ScriptedTlsBroker broker(material(), GROUP_PORT, row.served, "joined", {}, broker_options);
    EXPECT_TRUE(broker.listening(SOON)) << broker.process().err();
    std::vector<std::string> options{"--cafile", "@ca"};
    const std::vector<std::string> login = password_.login();
    options.insert(options.end(), login.begin(), login.end());
    std::vector<std::string> words = tls_args("127.0.0.1", options, operands);
    std::string path = program;
    if (row.lax_library) {
      // A system whose OpenSSL allows TLS 1.0 and 1.1 (OPENSSL_CONF), so
      // that only the programs' own floor stands between them and TLS 1.1.
      // The program as the test support starts it (under an emulator
      // for an ARM build's), behind env.
      std::vector<std::string> launch = launch_words(program);
      launch.insert(launch.begin(), "OPENSSL_CONF=" + lax_openssl_conf());
      words.insert(words.begin(), launch.begin(), launch.end());
      path = "/usr/bin/env";
    }
    StartedProgram run(path, words);
    if (row.failure == nullptr) {
      // The monitor runs on against a verified broker: the CONNECT is what
      // is waited for.
      const auto give_up = Clock::now() + SOON;
      while (broker.record().find(PASSWORD) == std::string::npos && Clock::now() < give_up) {
        std::this_thread::sleep_for(20ms);
      }
    } else {
      EXPECT_TRUE(run.wait_exit(SOON)) << run.err();
      run.stop();
      const ProgramResult result = run.result();
      expect_exit_status(result, 1);
      const std::string line = "TLS with the broker at " + BROKER_TEXT + " failed: " + row.failure;
      expect_one_err_line(result, line);
      EXPECT_TRUE(broker.process().wait_exit(SOON)) << broker.process().out();
      EXPECT_NE(broker.process().out().find("handshake failed"), std::string::npos)
          << broker.process().out();
    }
    run.stop();
    broker.process().stop();
    return broker.record();
  }

  PasswordFile password_;
};

TEST_P(PasswordBeforeVerification, Sensorpoke) {
  const std::string decrypted =
      decrypted_from(POKE_PATH, {REQUEST_TOPIC, "1", "2", "3", "4", "5", "6"});
  if (GetParam().failure == nullptr) {
    EXPECT_NE(decrypted.find(PASSWORD), std::string::npos) << decrypted.size() << " bytes";
  } else {
    EXPECT_EQ(decrypted, "");
  }
}

TEST_P(PasswordBeforeVerification, Sensorwatch) {
  const std::string decrypted = decrypted_from(WATCH_PATH, {});
  if (GetParam().failure == nullptr) {
    EXPECT_NE(decrypted.find(PASSWORD), std::string::npos) << decrypted.size() << " bytes";
  } else {
    EXPECT_EQ(decrypted, "");
  }
}

INSTANTIATE_TEST_SUITE_P(ScriptedBroker, PasswordBeforeVerification,
                         testing::ValuesIn(BEFORE_VERIFICATION_ROWS), named_rows::row_name);

using scripted_tls::REFUSED_LINE;

// TLS records cut the stream anywhere or join packets: each build of the
// monitor prints every report of it from what it has received, the
// broker sending nothing after it (not even a PINGRESP), so a monitor that
// waited on the socket while decrypted bytes were held would print
// nothing more.
struct RecordRow {
  const char* name;
  const char* records; // tls_broker.py --records
  bool keep_alive;     // the MONITOR_PINGS=keep-alive build
  int repeats;         // times the stream is sent
};

// Sixteen streams in one record are more than one read of the link takes
// (4 KiB): the rest waits decrypted in OpenSSL, not on the socket.
const RecordRow RECORD_ROWS[] = {
    {"ByteByByte", "split", false, 1},         {"AllInOne", "joined", false, 1},
    {"ByteByByteKeepAlive", "split", true, 1}, {"AllInOneKeepAlive", "joined", true, 1},
    {"BeyondOneRead", "joined", false, 16},    {"BeyondOneReadKeepAlive", "joined", true, 16},
};

class TlsRecords : public ScriptedTlsTest, public testing::WithParamInterface<RecordRow> {};

TEST_P(TlsRecords, EveryReportPrints) {
  const RecordRow& row = GetParam();
  std::vector<Bytes> packets;
  std::string lines;
  std::string notices;
  for (int i = 0; i < row.repeats; ++i) {
    packets.insert(packets.end(), scripted_tls::REPORT_STREAM.begin(),
                   scripted_tls::REPORT_STREAM.end());
    lines += scripted_tls::REPORT_LINES;
    notices += REFUSED_LINE;
  }
  ScriptedTlsBroker broker(material(), GROUP_PORT, "server", row.records, packets);
  ASSERT_TRUE(broker.listening(SOON)) << broker.process().err();
  StartedProgram watch(row.keep_alive ? KEEP_ALIVE_WATCH_PATH : WATCH_PATH,
                       tls_args("127.0.0.1", {"--cafile", "@ca"}));
  EXPECT_TRUE(watch.wait_out_lines(static_cast<std::size_t>(3 * row.repeats), SOON))
      << watch.out() << watch.err();
  EXPECT_TRUE(watch.wait_err_contains(notices, SOON)) << watch.err();
  watch.stop();
  EXPECT_EQ(watch.result().out, lines);
  EXPECT_EQ(watch.result().err, notices);
}

INSTANTIATE_TEST_SUITE_P(ScriptedBroker, TlsRecords, testing::ValuesIn(RECORD_ROWS),
                         named_rows::row_name);

using scripted_tls::EndRow;

class TlsEnd : public ScriptedTlsTest, public testing::WithParamInterface<EndRow> {};

TEST_P(TlsEnd, EndsTheMonitorWithItsLine) {
  ScriptedTlsBroker broker(material(), GROUP_PORT, "server", "joined",
                           {publish(examples::LIGHT.topic, LIGHT_REPORT)},
                           {"--end", GetParam().end});
  ASSERT_TRUE(broker.listening(SOON)) << broker.process().err();
  const ProgramResult watch =
      run_program(WATCH_PATH, tls_args("127.0.0.1", {"--cafile", "@ca"}), SOON);
  EXPECT_EQ(watch.out, LIGHT_LINE);
  expect_monitor_gave_up(watch, GetParam().reason);
  EXPECT_EQ(watch.err, "sensorwatch: " + std::string(GetParam().reason) + " at " + BROKER_TEXT +
                           "; exiting\n");
}

INSTANTIATE_TEST_SUITE_P(ScriptedBroker, TlsEnd, testing::ValuesIn(scripted_tls::END_ROWS),
                         named_rows::row_name);

// sensorpoke's end over TLS: the PINGRESP, then its close_notify before
// the TCP end, which the broker reads as the end of the stream.
using TlsPokeEnd = ScriptedTlsTest;

TEST_F(TlsPokeEnd, SendsCloseNotifyAfterThePingresp) {
  ScriptedTlsBroker broker(material(), GROUP_PORT, "server", "joined", {}, {"--pings"});
  ASSERT_TRUE(broker.listening(SOON)) << broker.process().err();
  const ProgramResult poke = run_program(
      POKE_PATH,
      tls_args("127.0.0.1", {"--cafile", "@ca"}, {REQUEST_TOPIC, "1", "2", "3", "4", "5", "6"}),
      SOON);
  expect_exit_status(poke, 0);
  EXPECT_EQ(poke.err, "");
  EXPECT_TRUE(broker.process().wait_exit(SOON));
  EXPECT_EQ(broker.process().out(), "listening\nclosed with close_notify\n");
  // CONNECT, PUBLISH and PINGREQ, in that order, and nothing after them.
  const std::string record = broker.record();
  ASSERT_GE(record.size(), 2U);
  EXPECT_EQ(static_cast<std::uint8_t>(record[0]) >> 4, CONNECT_TYPE);
  EXPECT_EQ(record.substr(record.size() - 2), std::string("\xC0\x00", 2));
}

// A peer that takes the connection and never answers the ClientHello:
// the handshake is held to the connect bound of 10 s, and nothing but the
// ClientHello goes out (a TLS record of the handshake, content type 22).
using TlsHandshake = ScriptedTlsTest;

TEST_F(TlsHandshake, IsGivenTheConnectBound) {
  if (programs_emulated()) {
    GTEST_SKIP() << "natively only: the other TLS cases show the same link under emulation";
  }
  ScriptedTlsBroker silent(material(), GROUP_PORT, "server", "joined", {}, {"--silent"});
  ASSERT_TRUE(silent.listening(SOON)) << silent.process().err();
  const ProgramResult poke = run_program(
      POKE_PATH,
      tls_args("127.0.0.1", {"--cafile", "@ca"}, {REQUEST_TOPIC, "1", "2", "3", "4", "5", "6"}),
      SOON + SOON);
  expect_exit_status(poke, 1);
  EXPECT_EQ(poke.err, "sensorpoke: TLS with the broker at " + BROKER_TEXT +
                          " failed: the broker did not complete the TLS handshake within 10 s\n");
  EXPECT_TRUE(silent.process().wait_exit(SOON));
  const std::string record = silent.record();
  ASSERT_FALSE(record.empty());
  EXPECT_EQ(static_cast<std::uint8_t>(record[0]), 0x16);
  EXPECT_EQ(record.find(PASSWORD), std::string::npos);
}

// Runs started together as one client over TLS, the broker taking one
// session over from another: no run that exited 0 lost its command.
class TlsOverlap : public TlsMosquittoTest {};

TEST_F(TlsOverlap, NoRunThatExitedZeroLostItsCommand) {
  constexpr int ROUNDS = 5;
  constexpr int PER_ROUND = 10;
  std::vector<std::string> extra = client_tls();
  extra.insert(extra.end(), OVERLAP_SUBSCRIBER_FORMAT.begin(), OVERLAP_SUBSCRIBER_FORMAT.end());
  auto sub = start_subscriber(REQUEST_TOPIC, ROUNDS * PER_ROUND, "tls-listener", extra);
  const OverlapFigures figures = run_overlapping(POKE_PATH, REQUEST_TOPIC, ROUNDS, PER_ROUND, *sub,
                                                 tls_args("127.0.0.1", {"--cafile", "@ca"}));
  std::printf("mosquitto over TLS, %d rounds of %d runs together: %s\n", ROUNDS, PER_ROUND,
              describe(figures).c_str());
  EXPECT_EQ(figures.lost_but_zero, 0) << describe(figures);
  EXPECT_EQ(figures.other_endings, 0) << figures.first_other;
  EXPECT_GT(figures.exited_zero, 0) << describe(figures);
}

} // namespace
