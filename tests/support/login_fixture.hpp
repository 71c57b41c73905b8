// A private mosquitto that lets in only the clients it knows by name and
// password (allow_anonymous false), each with its own access in the ACL,
// and the password files the programs read with --password-file.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "mosquitto_fixture.hpp"

namespace logins {

// Distinctive, so that a search of any output cannot meet it by chance.
inline const MosquittoLogin GOOD{"sensor-admin", "Zq7-quokka-LOGIN-secret", "readwrite"};
inline const MosquittoLogin NO_READ{"sensor-writer", "Wr1te-only-quokka", "write"};
inline const MosquittoLogin NO_WRITE{"sensor-reader", "Re4d-only-quokka", "read"};
inline const std::string WRONG_PASSWORD = "Wr0ng-quokka-REFUSED-secret";

} // namespace logins

class LoginMosquittoTest : public MosquittoTest {
protected:
  using MosquittoTest::MosquittoTest;

  void configure(Mosquitto& broker) override {
    ASSERT_TRUE(broker.require_logins({logins::GOOD, logins::NO_READ, logins::NO_WRITE}))
        << "mosquitto_passwd failed";
  }

  // A file holding `password` on its first line, in the broker's folder.
  std::string password_file(const std::string& password) {
    const auto path = broker().folder() / ("password-" + std::to_string(files_++));
    std::ofstream(path) << password << "\n";
    return path.string();
  }

  // The program's login options for `user` with `password`.
  std::vector<std::string> login_args(const std::string& user, const std::string& password) {
    return {"-u", user, "--password-file", password_file(password)};
  }

  // mosquitto_pub's and mosquitto_sub's login options.
  static std::vector<std::string> client_login(const MosquittoLogin& login) {
    return {"-u", login.user, "-P", login.password};
  }

private:
  int files_ = 0;
};
