#include "tls_material.hpp"

#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <system_error>
#include <vector>

#include "run_program.hpp"
#include "text_file.hpp"

namespace {

using namespace std::chrono_literals;

// Small, quick keys: the tests are about verification, not strength.
const std::vector<std::string> NEW_EC_KEY{"-newkey", "ec", "-pkeyopt",
                                          "ec_paramgen_curve:prime256v1", "-nodes"};
const std::vector<std::string> NEW_RSA_KEY{"-newkey", "rsa:2048", "-nodes"};

// The subject alternative names of a server certificate (the check is on
// these, never on the common name) or a client's.
const std::string LOCAL_NAMES = "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
const std::string ELSEWHERE_NAMES = "subjectAltName=DNS:elsewhere.example\n";
const std::string CLIENT_USE = "extendedKeyUsage=clientAuth\n";

// `openssl ca`'s settings for the expired certificate, whose dates are
// given outright (openssl x509 takes only a number of days from now).
const std::string CA_CONFIG = "[ca]\n"
                              "default_ca = test\n"
                              "[test]\n"
                              "database = index.txt\n"
                              "new_certs_dir = .\n"
                              "serial = serial.txt\n"
                              "default_md = sha256\n"
                              "policy = anything\n"
                              "copy_extensions = none\n"
                              "[anything]\n"
                              "commonName = supplied\n";

} // namespace

TlsMaterial::TlsMaterial(TlsKeys keys) : new_key_(keys == TlsKeys::EC ? NEW_EC_KEY : NEW_RSA_KEY) {
  std::error_code ignored;
  std::string pattern = (std::filesystem::temp_directory_path(ignored) / "tls-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    failure_ = "no temporary folder";
    return;
  }
  folder_ = pattern;
  make();
}

TlsMaterial::~TlsMaterial() {
  std::error_code ignored;
  if (!folder_.empty()) {
    std::filesystem::remove_all(folder_, ignored);
  }
}

const TlsMaterial& TlsMaterial::shared() {
  static const TlsMaterial material;
  return material;
}

const TlsMaterial& TlsMaterial::shared_rsa() {
  static const TlsMaterial material(TlsKeys::RSA);
  return material;
}

std::string TlsMaterial::ca() const {
  return (folder_ / "ca.pem").string();
}

std::string TlsMaterial::ca_folder() const {
  return (folder_ / "anchors").string();
}

std::string TlsMaterial::other_ca() const {
  return (folder_ / "other-ca.pem").string();
}

std::string TlsMaterial::cert(const std::string& name) const {
  return (folder_ / (name + ".pem")).string();
}

std::string TlsMaterial::key(const std::string& name) const {
  return (folder_ / (name + ".key")).string();
}

std::string TlsMaterial::resolve(const std::string& word) const {
  if (word == "@ca") {
    return ca();
  }
  if (word == "@anchors") {
    return ca_folder();
  }
  if (word == "@other-ca") {
    return other_ca();
  }
  if (word.starts_with("@cert:")) {
    return cert(word.substr(6));
  }
  if (word.starts_with("@key:")) {
    return key(word.substr(5));
  }
  return word;
}

bool TlsMaterial::openssl(const std::string& what, const std::vector<std::string>& args) {
  // openssl ca writes its database beside the folder's other files.
  std::vector<std::string> words{"-c", "cd \"$0\" && exec \"$@\"", folder_.string(), OPENSSL_PATH};
  words.insert(words.end(), args.begin(), args.end());
  const ProgramResult result = run_program("/bin/sh", words, 60s);
  if (result.exited() && result.exit_code == 0) {
    return true;
  }
  failure_ = "openssl " + what + " failed: " + result.err;
  return false;
}

bool TlsMaterial::make() {
  std::ofstream(folder_ / "local.ext") << LOCAL_NAMES;
  std::ofstream(folder_ / "elsewhere.ext") << ELSEWHERE_NAMES;
  std::ofstream(folder_ / "client.ext") << CLIENT_USE;
  std::ofstream(folder_ / "ca.cnf") << CA_CONFIG;
  std::ofstream(folder_ / "index.txt");
  std::ofstream(folder_ / "serial.txt") << "1000\n";

  const auto authority = [this](const std::string& name, const std::string& subject) {
    std::vector<std::string> args{"req",   "-x509",   "-days",       "2",    "-subj",
                                  subject, "-keyout", name + ".key", "-out", name + ".pem"};
    args.insert(args.begin() + 2, new_key_.begin(), new_key_.end());
    return openssl("req " + name, args);
  };
  const auto request = [this](const std::string& name) {
    std::vector<std::string> args{"req",         "-subj", "/CN=" + name, "-keyout",
                                  name + ".key", "-out",  name + ".csr"};
    args.insert(args.begin() + 1, new_key_.begin(), new_key_.end());
    return openssl("req " + name, args);
  };
  // A certificate for `name` signed by `ca`, valid from now for two days.
  const auto sign = [this](const std::string& name, const std::string& ca,
                           const std::string& extensions) {
    return openssl("x509 " + name, {"x509", "-req", "-in", name + ".csr", "-CA", ca + ".pem",
                                    "-CAkey", ca + ".key", "-CAcreateserial", "-days", "2",
                                    "-extfile", extensions, "-out", name + ".pem"});
  };
  if (!authority("ca", "/CN=sensortools test authority") ||
      !authority("other-ca", "/CN=sensortools other authority")) {
    return false;
  }
  const std::pair<std::string, std::string> signed_by_ca[] = {
      {"server", "local.ext"}, {"elsewhere", "elsewhere.ext"}, {"client", "client.ext"}};
  for (const auto& [name, extensions] : signed_by_ca) {
    if (!request(name) || !sign(name, "ca", extensions)) {
      return false;
    }
  }
  if (!request("stranger") || !sign("stranger", "other-ca", "local.ext") || !request("foreign") ||
      !sign("foreign", "other-ca", "client.ext") || !request("expired")) {
    return false;
  }
  if (!openssl("ca expired",
               {"ca", "-batch", "-config", "ca.cnf", "-cert", "ca.pem", "-keyfile", "ca.key",
                "-startdate", "20200101000000Z", "-enddate", "20201231000000Z", "-notext",
                "-extfile", "local.ext", "-in", "expired.csr", "-out", "expired.pem"})) {
    return false;
  }
  // --capath wants each authority under its subject's hash.
  std::filesystem::create_directories(folder_ / "anchors");
  std::filesystem::copy_file(folder_ / "ca.pem", folder_ / "anchors" / "ca.pem");
  return openssl("rehash anchors", {"rehash", "anchors"});
}
