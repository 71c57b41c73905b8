// The TLS verbs (tls_platform.hpp) for a build without a TLS library yet
// (an ARM build without the target's OpenSSL): TLS is refused before any
// connection, so no verb but available() and prepare() is reached.
#include "tls_platform.hpp"

namespace tls_platform {

bool available() {
  return false;
}

bool takes_anchor_folder() {
  return false;
}

bool prepare(const LinkTls& /*settings*/) {
  note_failure(FAILURE_NOT_BUILT, "");
  return false;
}

bool begin(const char* /*host*/) {
  return false;
}

Step handshake_step() {
  return STEP_FAILED;
}

std::int32_t read(std::uint8_t* /*buffer*/, std::int32_t /*count*/, bool /*keep*/) {
  return -1;
}

std::int32_t write(const std::uint8_t* /*buffer*/, std::int32_t /*length*/) {
  return -1;
}

bool holds_bytes() {
  return false;
}

void send_close_notify() {}

void end() {}

} // namespace tls_platform
