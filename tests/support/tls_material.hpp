// Certificates for the TLS tests, made at test time with the openssl
// command in a fresh temporary folder (removed with the object), so that
// nothing is committed and nothing in the tree expires: a test authority,
// a second authority that the programs are never told of, and
// certificates signed by them, each with its key (PEM, no passphrase).
//
//   const TlsMaterial& tls = TlsMaterial::shared();
//   ASSERT_TRUE(tls.made()) << tls.failure();
//   broker.use_tls({tls.ca(), tls.cert("server"), tls.key("server")});
#pragma once

#include <filesystem>
#include <string>
#include <vector>

inline constexpr char OPENSSL_PATH[] = "/usr/bin/openssl";

// The keys of every certificate: small, quick EC keys (P-256), or RSA
// keys, whose signatures Wine's crypt32 checks right every time (it
// refuses the ECDSA signatures whose r or s is shorter than 32 bytes,
// about one in a hundred).
enum class TlsKeys { EC, RSA };

class TlsMaterial {
public:
  explicit TlsMaterial(TlsKeys keys = TlsKeys::EC);
  ~TlsMaterial();
  TlsMaterial(const TlsMaterial&) = delete;
  TlsMaterial& operator=(const TlsMaterial&) = delete;

  // One set for the whole test process, made at the first call.
  static const TlsMaterial& shared();
  // The same with RSA keys (the Windows build's cases under Wine).
  static const TlsMaterial& shared_rsa();

  bool made() const { return failure_.empty(); }
  // The command that failed and what it said; empty once all were made.
  const std::string& failure() const { return failure_; }

  // The test authority's certificate: the programs' --cafile.
  std::string ca() const;
  // A folder with the test authority under its hashed name: --capath.
  std::string ca_folder() const;
  // The other authority's certificate.
  std::string other_ca() const;

  // Certificates by name, each with its key:
  //   server      the test authority's, for localhost and 127.0.0.1
  //   elsewhere   the test authority's, for elsewhere.example only
  //   expired     the test authority's, for localhost and 127.0.0.1,
  //               valid only in 2020
  //   stranger    the other authority's, for localhost and 127.0.0.1
  //   client      the test authority's client certificate
  //   foreign     the other authority's client certificate
  std::string cert(const std::string& name) const;
  std::string key(const std::string& name) const;

  // A word of a test's row as the programs are given it: "@ca", "@anchors"
  // (ca_folder), "@other-ca", "@cert:NAME" and "@key:NAME" the files of
  // those names; any other word as it is.
  std::string resolve(const std::string& word) const;

private:
  bool make();
  bool openssl(const std::string& what, const std::vector<std::string>& args);

  std::vector<std::string> new_key_;
  std::filesystem::path folder_;
  std::string failure_;
};
