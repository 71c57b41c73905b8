// The TLS verbs (tls_platform.hpp) over OpenSSL 3, for the POSIX builds.
// OpenSSL reads and writes through a BIO of the link's own over the socket
// verbs (link_platform.hpp), so that TLS keeps the plain link's sends (no
// SIGPIPE, the immediate acknowledgement) and its reads never wait: a read
// with nothing on the socket is a retry for OpenSSL, which the layer above
// turns into a wait on the socket with its own bound.
#include <dirent.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "link_platform.hpp"
#include "openssl_calls.hpp"
#include "tls_platform.hpp"

namespace {

// OpenSSL's functions, once a run asked for TLS.
const OpenSslCalls* api = nullptr;
SSL_CTX* context = nullptr;
SSL* connection = nullptr;
BIO_METHOD* link_bio_method = nullptr;
const LinkTls* run_settings = nullptr;

// What the BIO saw: the peer's TCP end, a failed recv or send.
bool stream_ended = false;
// A fatal error ended the session: no close_notify may follow.
bool session_failed = false;
// The broker asked for a client certificate and the run has none.
bool certificate_wanted = false;

// The first verification failure, and the date that goes with it.
int verify_error = X509_V_OK;
int verify_depth = 0;
constinit std::array<char, 64> verify_date{}; // NOLINT(cert-err58-cpp)

// A BIO's count as the socket verbs take it: OpenSSL asks for a record's
// worth at most, far below the cap.
std::int32_t largest_count(std::size_t size) {
  constexpr std::size_t largest = 0x7FFFFFFF;
  return static_cast<std::int32_t>(size < largest ? size : largest);
}

// BIO_read_ex over link_platform::receive: never waits.
int read_link(BIO* bio, char* buffer, std::size_t size, std::size_t* read) {
  api->BIO_clear_flags(bio, BIO_FLAGS_RWS | BIO_FLAGS_SHOULD_RETRY);
  *read = 0;
  if (!link_platform::readable_within(0)) {
    api->BIO_set_flags(bio, BIO_FLAGS_READ | BIO_FLAGS_SHOULD_RETRY);
    return 0;
  }
  // char and std::uint8_t share their representation.
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast)
  auto* bytes = reinterpret_cast<std::uint8_t*>(buffer);
  const std::int32_t received = link_platform::receive(bytes, largest_count(size));
  if (received > 0) {
    *read = static_cast<std::size_t>(received);
    return 1;
  }
  if (received == link_platform::RECEIVE_AGAIN) {
    api->BIO_set_flags(bio, BIO_FLAGS_READ | BIO_FLAGS_SHOULD_RETRY);
    return 0;
  }
  stream_ended = true;
  return 0;
}

// BIO_write_ex over link_platform::send_bytes, which blocks as the plain
// link's sends do. Every record, the handshake's too, asks for the
// broker's answer to be acknowledged at once (tls_platform::write says
// why).
int write_link(BIO* /*bio*/, const char* buffer, std::size_t size, std::size_t* written) {
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast)
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(buffer);
  const std::int32_t sent =
      link_platform::send_bytes(bytes, largest_count(size), tls_platform::QUICK_ACKS);
  if (sent < 0) {
    stream_ended = true;
    *written = 0;
    return 0;
  }
  *written = static_cast<std::size_t>(sent);
  return 1;
}

// The end of the stream tells OpenSSL that a TCP end came without a
// close_notify; a flush has nothing to do.
long control_link(BIO* /*bio*/, int command, long /*number*/, void* /*pointer*/) {
  if (command == BIO_CTRL_FLUSH) {
    return 1;
  }
  if (command == BIO_CTRL_EOF) {
    return stream_ended ? 1 : 0;
  }
  return 0;
}

int create_link(BIO* bio) {
  api->BIO_set_init(bio, 1);
  return 1;
}

bool make_bio_method() {
  if (link_bio_method != nullptr) {
    return true;
  }
  link_bio_method =
      api->BIO_meth_new(api->BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "broker link");
  return link_bio_method != nullptr && api->BIO_meth_set_read_ex(link_bio_method, read_link) == 1 &&
         api->BIO_meth_set_write_ex(link_bio_method, write_link) == 1 &&
         api->BIO_meth_set_ctrl(link_bio_method, control_link) == 1 &&
         api->BIO_meth_set_create(link_bio_method, create_link) == 1;
}

void write_date(const ASN1_TIME* time) {
  std::tm parts{};
  verify_date[0] = '\0';
  if (time != nullptr && api->ASN1_TIME_to_tm(time, &parts) == 1) {
    if (std::strftime(verify_date.data(), verify_date.size(), "%Y-%m-%d %H:%M:%S UTC", &parts) ==
        0) {
      verify_date[0] = '\0';
    }
  }
}

// Called for every certificate of the chain: keeps the first failure and
// its date, and changes nothing of the verdict.
int note_verification(int verified, X509_STORE_CTX* store) {
  if (verified == 0 && verify_error == X509_V_OK) {
    verify_error = api->X509_STORE_CTX_get_error(store);
    verify_depth = api->X509_STORE_CTX_get_error_depth(store);
    const X509* certificate = api->X509_STORE_CTX_get_current_cert(store);
    if (verify_error == X509_V_ERR_CERT_HAS_EXPIRED && certificate != nullptr) {
      write_date(api->X509_get0_notAfter(certificate));
    } else if (verify_error == X509_V_ERR_CERT_NOT_YET_VALID && certificate != nullptr) {
      write_date(api->X509_get0_notBefore(certificate));
    }
  }
  return verified;
}

// Called when the broker asks for a client certificate and none was set.
int note_certificate_request(SSL* /*ssl*/, X509** /*certificate*/, EVP_PKEY** /*key*/) {
  certificate_wanted = true;
  return 0;
}

// A key file is read without a passphrase: nothing may prompt a service.
int no_passphrase(char* /*buffer*/, int /*size*/, int /*writing*/, void* /*data*/) {
  return 0;
}

// The library's words for the last error of its queue, a system error's
// own where one is queued; the queue is emptied.
const char* library_reason() {
  const char* reason = nullptr;
  for (unsigned long code = api->ERR_get_error(); code != 0; code = api->ERR_get_error()) {
    if (ERR_SYSTEM_ERROR(code)) {
      // NOLINTNEXTLINE(concurrency-mt-unsafe): one thread
      reason = std::strerror(ERR_GET_REASON(code));
      continue;
    }
    const char* text = api->ERR_reason_error_string(code);
    if (text != nullptr && reason == nullptr) {
      reason = text;
    }
  }
  return reason != nullptr ? reason : "unknown reason";
}

bool file_failed(const char* option, const char* path) {
  tls_platform::note_file_failure(option, path, library_reason());
  return false;
}

bool load_anchors(const LinkTls& settings) {
  if (settings.cafile != nullptr && api->SSL_CTX_load_verify_file(context, settings.cafile) != 1) {
    return file_failed("--cafile", settings.cafile);
  }
  if (settings.capath != nullptr) {
    // OpenSSL reads the folder only when it looks for an issuer: one that
    // is not there would only show as an untrusted certificate.
    DIR* folder = opendir(settings.capath);
    if (folder == nullptr) {
      // NOLINTNEXTLINE(concurrency-mt-unsafe): one thread
      tls_platform::note_file_failure("--capath", settings.capath, std::strerror(errno));
      return false;
    }
    closedir(folder);
    if (api->SSL_CTX_load_verify_dir(context, settings.capath) != 1) {
      return file_failed("--capath", settings.capath);
    }
  }
  if (settings.cafile == nullptr && settings.capath == nullptr &&
      api->SSL_CTX_set_default_verify_paths(context) != 1) {
    tls_platform::note_failure(tls_platform::FAILURE_OTHER, library_reason());
    return false;
  }
  return true;
}

bool load_client_certificate(const LinkTls& settings) {
  if (settings.certfile == nullptr) {
    return true;
  }
  if (api->SSL_CTX_use_certificate_chain_file(context, settings.certfile) != 1) {
    return file_failed("--cert", settings.certfile);
  }
  if (api->SSL_CTX_use_PrivateKey_file(context, settings.keyfile, SSL_FILETYPE_PEM) != 1) {
    return file_failed("--key", settings.keyfile);
  }
  if (api->SSL_CTX_check_private_key(context) != 1) {
    api->ERR_clear_error();
    tls_platform::note_file_failure("--key", settings.keyfile,
                                    "it is not the key of the certificate of --cert");
    return false;
  }
  return true;
}

tls_platform::Failure verify_failure(long error) {
  switch (error) {
  case X509_V_ERR_HOSTNAME_MISMATCH:
  case X509_V_ERR_IP_ADDRESS_MISMATCH:
    return tls_platform::FAILURE_NAME_MISMATCH;
  case X509_V_ERR_CERT_HAS_EXPIRED:
    return tls_platform::FAILURE_EXPIRED;
  case X509_V_ERR_CERT_NOT_YET_VALID:
    return tls_platform::FAILURE_NOT_YET_VALID;
  case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
  case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
  case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
  case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
  case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
  case X509_V_ERR_CERT_UNTRUSTED:
  case X509_V_ERR_CERT_REJECTED:
    return tls_platform::FAILURE_NOT_TRUSTED;
  default:
    return tls_platform::FAILURE_NOT_VERIFIED;
  }
}

void note_verify_failure(long error) {
  const tls_platform::Failure kind = verify_failure(error);
  std::array<char, 160> detail{};
  if (kind == tls_platform::FAILURE_EXPIRED || kind == tls_platform::FAILURE_NOT_YET_VALID) {
    std::snprintf(detail.data(), detail.size(), "%s%s %s",
                  verify_depth > 0 ? "the certificate of its authority, " : "",
                  kind == tls_platform::FAILURE_EXPIRED ? "on" : "from", verify_date.data());
  } else {
    std::snprintf(detail.data(), detail.size(), "%s", api->X509_verify_cert_error_string(error));
  }
  api->ERR_clear_error();
  tls_platform::note_failure(kind, detail.data());
}

// What an alert of the broker's or a refusal of the library's says, by the
// library's reason code; FAILURE_NONE for a reason that tells nothing
// beyond a broken stream.
tls_platform::Failure alert_failure(int reason) {
  switch (reason) {
  case SSL_R_TLSV13_ALERT_CERTIFICATE_REQUIRED:
    return tls_platform::FAILURE_CERTIFICATE_REQUIRED;
  case SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE:
  case SSL_R_TLSV1_ALERT_UNKNOWN_CA:
  case SSL_R_SSLV3_ALERT_BAD_CERTIFICATE:
  case SSL_R_SSLV3_ALERT_CERTIFICATE_UNKNOWN:
  case SSL_R_SSLV3_ALERT_CERTIFICATE_EXPIRED:
  case SSL_R_SSLV3_ALERT_CERTIFICATE_REVOKED:
  case SSL_R_SSLV3_ALERT_UNSUPPORTED_CERTIFICATE:
  case SSL_R_TLSV1_ALERT_ACCESS_DENIED:
  case SSL_R_TLSV1_ALERT_DECRYPT_ERROR:
    // The broker's verdict on our certificate, or on the lack of one.
    if (certificate_wanted) {
      return tls_platform::FAILURE_CERTIFICATE_REQUIRED;
    }
    if (run_settings != nullptr && run_settings->certfile != nullptr &&
        reason != SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE) {
      return tls_platform::FAILURE_CERTIFICATE_REFUSED;
    }
    return tls_platform::FAILURE_OTHER;
  case SSL_R_UNSUPPORTED_PROTOCOL:
  case SSL_R_TLSV1_ALERT_PROTOCOL_VERSION:
  case SSL_R_NO_PROTOCOLS_AVAILABLE:
  case SSL_R_VERSION_TOO_LOW:
  case SSL_R_WRONG_SSL_VERSION:
    return tls_platform::FAILURE_NO_COMMON_PROTOCOL;
  case SSL_R_WRONG_VERSION_NUMBER:
  case SSL_R_PACKET_LENGTH_TOO_LONG:
  case SSL_R_HTTP_REQUEST:
  case SSL_R_UNKNOWN_PROTOCOL:
    return tls_platform::FAILURE_NOT_TLS;
  case SSL_R_UNEXPECTED_EOF_WHILE_READING:
    return tls_platform::FAILURE_ENDED;
  default:
    return tls_platform::FAILURE_NONE;
  }
}

void note_handshake_failure(int error) {
  const long verified = api->SSL_get_verify_result(connection);
  if (verified != X509_V_OK) {
    note_verify_failure(verified);
    return;
  }
  const unsigned long code = api->ERR_peek_last_error();
  tls_platform::Failure kind =
      error == SSL_ERROR_SSL ? alert_failure(ERR_GET_REASON(code)) : tls_platform::FAILURE_ENDED;
  if (kind == tls_platform::FAILURE_NONE) {
    kind = tls_platform::FAILURE_OTHER;
  }
  if (kind == tls_platform::FAILURE_ENDED) {
    api->ERR_clear_error();
    tls_platform::note_failure(kind, certificate_wanted ? " (it wants a client certificate: give "
                                                          "--cert FILE and --key FILE)"
                                                        : " (is the port its TLS port?)");
    return;
  }
  if (kind == tls_platform::FAILURE_CERTIFICATE_REQUIRED) {
    api->ERR_clear_error();
    tls_platform::note_failure(kind, "");
    return;
  }
  tls_platform::note_failure(kind, library_reason());
}

} // namespace

namespace tls_platform {

bool available() {
  return true;
}

bool takes_anchor_folder() {
  return true;
}

bool prepare(const LinkTls& settings) {
  run_settings = &settings;
  api = openssl_calls();
  if (api == nullptr) {
    return false;
  }
  api->SSL_CTX_free(context);
  api->ERR_clear_error();
  context = api->SSL_CTX_new(api->TLS_client_method());
  if (context == nullptr || !make_bio_method() ||
      api->SSL_CTX_ctrl(context, SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_2_VERSION, nullptr) != 1) {
    note_failure(FAILURE_OTHER, library_reason());
    return false;
  }
  api->SSL_CTX_set_verify(context, SSL_VERIFY_PEER, note_verification);
  api->SSL_CTX_set_default_passwd_cb(context, no_passphrase);
  api->SSL_CTX_set_client_cert_cb(context, note_certificate_request);
  return load_anchors(settings) && load_client_certificate(settings);
}

bool begin(const char* host) {
  stream_ended = false;
  session_failed = false;
  certificate_wanted = false;
  verify_error = X509_V_OK;
  verify_depth = 0;
  verify_date[0] = '\0';
  connection = api->SSL_new(context);
  BIO* bio = connection != nullptr ? api->BIO_new(link_bio_method) : nullptr;
  if (bio == nullptr) {
    note_failure(FAILURE_OTHER, library_reason());
    return false;
  }
  api->SSL_set_bio(connection, bio, bio);
  // The host as given, never unchecked: an address literal against the
  // certificate's addresses, anything else as a DNS name, which SNI names.
  X509_VERIFY_PARAM* check = api->SSL_get0_param(connection);
  api->X509_VERIFY_PARAM_set_hostflags(check, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (api->X509_VERIFY_PARAM_set1_ip_asc(check, host) != 1) {
    api->ERR_clear_error();
    // The control call takes any pointer, and only reads the name.
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-const-cast)
    char* const name = const_cast<char*>(host);
    const bool sent_as_sni = api->SSL_ctrl(connection, SSL_CTRL_SET_TLSEXT_HOSTNAME,
                                           TLSEXT_NAMETYPE_host_name, name) == 1;
    if (!sent_as_sni || api->SSL_set1_host(connection, host) != 1) {
      note_failure(FAILURE_OTHER, library_reason());
      return false;
    }
  }
  return true;
}

Step handshake_step() {
  api->ERR_clear_error();
  const int result = api->SSL_connect(connection);
  if (result == 1) {
    return STEP_DONE;
  }
  const int error = api->SSL_get_error(connection, result);
  if (error == SSL_ERROR_WANT_READ) {
    return STEP_WANTS_READ;
  }
  session_failed = true;
  note_handshake_failure(error);
  return STEP_FAILED;
}

std::int32_t read(std::uint8_t* buffer, std::int32_t count, bool keep) {
  api->ERR_clear_error();
  std::size_t got = 0;
  const auto size = static_cast<std::size_t>(count);
  const int read = keep ? api->SSL_peek_ex(connection, buffer, size, &got)
                        : api->SSL_read_ex(connection, buffer, size, &got);
  if (read == 1) {
    return static_cast<std::int32_t>(got);
  }
  const int error = api->SSL_get_error(connection, read);
  if (error == SSL_ERROR_WANT_READ) {
    return link_platform::RECEIVE_AGAIN;
  }
  if (error == SSL_ERROR_ZERO_RETURN) {
    return 0;
  }
  session_failed = true;
  // A broker that checks the client certificate after the handshake (TLS
  // 1.3) tells its verdict here.
  const tls_platform::Failure kind = error == SSL_ERROR_SSL
                                         ? alert_failure(ERR_GET_REASON(api->ERR_peek_last_error()))
                                         : FAILURE_NONE;
  if (kind == FAILURE_CERTIFICATE_REQUIRED) {
    note_failure(kind, "");
  } else if (kind == FAILURE_CERTIFICATE_REFUSED) {
    note_failure(kind, library_reason());
  }
  api->ERR_clear_error();
  return link_platform::RECEIVE_FAILED;
}

std::int32_t write(const std::uint8_t* buffer, std::int32_t length) {
  api->ERR_clear_error();
  std::size_t written = 0;
  if (api->SSL_write_ex(connection, buffer, static_cast<std::size_t>(length), &written) == 1) {
    return static_cast<std::int32_t>(written);
  }
  session_failed = true;
  api->ERR_clear_error();
  return -1;
}

bool holds_bytes() {
  return api->SSL_pending(connection) > 0;
}

void send_close_notify() {
  if (!session_failed) {
    api->SSL_shutdown(connection);
    api->ERR_clear_error();
  }
}

void end() {
  if (api == nullptr) {
    return; // OpenSSL could not be had: nothing began
  }
  api->SSL_free(connection);
  connection = nullptr;
  api->SSL_CTX_free(context);
  context = nullptr;
}

} // namespace tls_platform
