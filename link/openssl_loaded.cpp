// OpenSSL for a dynamic build, loaded by name when the first run asks for
// TLS: the programs do not link libssl, so a plain run maps and relocates
// only the C library, as before TLS came.
#include <dlfcn.h>

#include "openssl_calls.hpp"
#include "tls_platform.hpp"

namespace {

// The library's soname: OpenSSL 3 keeps its ABI within the major version.
constexpr const char* LIBRARY = "libssl.so.3";

OpenSslCalls calls{};
bool loaded = false;

// POSIX lets dlsym's pointer be taken as the function's.
template <typename Function> bool take(void* library, const char* name, Function& member) {
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast)
  member = reinterpret_cast<Function>(dlsym(library, name));
  if (member == nullptr) {
    tls_platform::note_failure(tls_platform::FAILURE_LIBRARY, dlerror());
    return false;
  }
  return true;
}

} // namespace

const OpenSslCalls* openssl_calls() {
  if (loaded) {
    return &calls;
  }
  // Every function bound now: one that is missing shows before the
  // connect, not in the middle of a handshake.
  void* const library = dlopen(LIBRARY, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    tls_platform::note_failure(tls_platform::FAILURE_LIBRARY, dlerror());
    return nullptr;
  }
  // NOLINTNEXTLINE(cppcoreguidelines-macro-usage)
#define OPENSSL_CALL_TAKE(name) take(library, #name, calls.name)&&
  loaded = OPENSSL_CALLS(OPENSSL_CALL_TAKE) true;
#undef OPENSSL_CALL_TAKE
  return loaded ? &calls : nullptr;
}
