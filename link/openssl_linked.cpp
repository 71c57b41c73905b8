// OpenSSL for a static build: the table holds the linked functions, so
// the TLS code is the same as where OpenSSL is loaded on demand.
#include "openssl_calls.hpp"

namespace {

// NOLINTNEXTLINE(cppcoreguidelines-macro-usage)
#define OPENSSL_CALL_LINK(name) &::name,
constinit const OpenSslCalls calls{OPENSSL_CALLS(OPENSSL_CALL_LINK)};
#undef OPENSSL_CALL_LINK

} // namespace

const OpenSslCalls* openssl_calls() {
  return &calls;
}
