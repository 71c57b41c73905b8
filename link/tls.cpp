// The connection's byte stream (stream.hpp): the socket verbs as they are
// for plain TCP, or TLS over them, written once over the TLS verbs of
// tls_platform.hpp. Also the words of every TLS failure, in fixed room.
#include <array>
#include <cstdio>
#include <cstring>

#include "link.hpp"
#include "stream.hpp"
#include "tls_platform.hpp"

namespace {

using link_platform::WaitDeadline;

LinkTls settings{false, nullptr, nullptr, nullptr, nullptr};
// A session runs on the socket: from the start of the handshake to the close.
bool session = false;
bool close_notify_sent = false;

// Room for the longest line's part: a path, a date or the library's words.
constinit std::array<char, 512> failure_text{}; // NOLINT(cert-err58-cpp)

bool failure_noted() {
  return failure_text[0] != '\0';
}

// The failure's words, `value` between the two parts; the first failure
// of a run is kept.
void note_text(const char* before, const char* value, const char* after) {
  if (failure_noted()) {
    return;
  }
  std::snprintf(failure_text.data(), failure_text.size(), "%s%s%s", before,
                value != nullptr ? value : "", after);
}

// The session, ended where it began; the socket is closed by the caller.
void end_session() {
  if (session) {
    tls_platform::end();
    session = false;
  }
}

// TLS's own end of the stream, before the TCP end: without it the
// broker cannot tell our end from a connection cut short.
void end_tls_stream() {
  if (session && !close_notify_sent) {
    tls_platform::send_close_notify();
    close_notify_sent = true;
  }
}

bool handshake(std::int32_t wait_ms) {
  const WaitDeadline bound(wait_ms);
  for (;;) {
    switch (tls_platform::handshake_step()) {
    case tls_platform::STEP_DONE:
      return true;
    case tls_platform::STEP_FAILED:
      return false;
    case tls_platform::STEP_WANTS_READ:
      break;
    }
    if (!link_platform::readable_within(bound.left_ms())) {
      std::array<char, 16> seconds{};
      std::snprintf(seconds.data(), seconds.size(), "%d",
                    static_cast<int>(link_platform::CONNECT_WAIT_MS / 1000));
      note_text("the broker did not complete the TLS handshake within ", seconds.data(), " s");
      return false;
    }
  }
}

} // namespace

void tls_platform::note_failure(Failure kind, const char* detail) {
  switch (kind) {
  case FAILURE_NONE:
    return;
  case FAILURE_NOT_BUILT:
    return note_text("TLS is not built into this program yet", detail, "");
  case FAILURE_FILE:
    return note_text("", detail, "");
  case FAILURE_NOT_TRUSTED:
    return note_text(
        "the broker's certificate is not trusted (", detail,
        "): give the certificate of the authority that signed it with --cafile or --capath");
  case FAILURE_NAME_MISMATCH:
    // The host as the user gave it is the name the check used.
    return note_text("the broker's certificate is not for ", link_broker_text(),
                     " (a name mismatch): give -h a name or address that the certificate holds");
  case FAILURE_EXPIRED:
    return note_text("the broker's certificate has expired (", detail,
                     "): the broker needs a new one");
  case FAILURE_NOT_YET_VALID:
    return note_text("the broker's certificate is not valid yet (", detail,
                     "): check this machine's clock");
  case FAILURE_NOT_VERIFIED:
    return note_text("the broker's certificate cannot be verified (", detail, ")");
  case FAILURE_NO_COMMON_PROTOCOL:
    return note_text("the broker and this program have no TLS version in common (", detail,
                     "): this program needs TLS 1.2 or later");
  case FAILURE_CERTIFICATE_REQUIRED:
    return note_text("the broker requires a client certificate", detail,
                     ": give --cert FILE and --key FILE");
  case FAILURE_CERTIFICATE_REFUSED:
    return note_text("the broker did not accept the client certificate of --cert (", detail, ")");
  case FAILURE_NOT_TLS:
    return note_text("the broker's answer is not TLS (", detail, "): is the port its TLS port?");
  case FAILURE_ENDED:
    return note_text("the broker ended the connection during the TLS handshake", detail, "");
  case FAILURE_LIBRARY:
    return note_text("OpenSSL 3 cannot be loaded (", detail, "): install libssl3");
  case FAILURE_OTHER:
    break;
  }
  note_text("the TLS handshake with the broker failed (", detail, ")");
}

// Only a TLS library's file reads files (none in the Windows build yet).
// cppcheck-suppress unusedFunction
void tls_platform::note_file_failure(const char* option, const char* path, const char* reason) {
  std::array<char, 400> text{};
  std::snprintf(text.data(), text.size(), "%s %s cannot be used (%s)", option, path, reason);
  note_failure(FAILURE_FILE, text.data());
}

void link_set_tls(const LinkTls& tls) {
  settings = tls;
}

bool link_tls_available() {
  return tls_platform::available();
}

bool link_tls_takes_anchor_folder() {
  return tls_platform::takes_anchor_folder();
}

const char* link_tls_failure() {
  return failure_text.data();
}

namespace link_stream {

bool prepare() {
  failure_text[0] = '\0';
  close_notify_sent = false;
  end_session();
  if (!settings.on) {
    return true;
  }
  session = true;
  if (tls_platform::prepare(settings)) {
    return true;
  }
  end_session();
  return false;
}

bool start(std::int32_t wait_ms) {
  if (!settings.on) {
    return true;
  }
  // The broker hears nothing of ours but the handshake until its
  // certificate and name are verified: a failure ends the open here.
  if (tls_platform::begin(link_broker_text()) && handshake(wait_ms)) {
    return true;
  }
  end_session();
  return false;
}

bool readable_within(std::int32_t wait_ms) {
  if (!session) {
    return link_platform::readable_within(wait_ms);
  }
  // Bytes already decrypted are waiting, whatever the socket says; the
  // socket's bytes may make no whole record yet, or one that carries no
  // data (a session ticket): then the wait goes on.
  const WaitDeadline deadline(wait_ms);
  for (;;) {
    if (tls_platform::holds_bytes()) {
      return true;
    }
    if (!link_platform::readable_within(deadline.left_ms())) {
      return false;
    }
    std::uint8_t byte = 0;
    if (tls_platform::read(&byte, 1, true) != link_platform::RECEIVE_AGAIN) {
      return true;
    }
  }
}

std::int32_t receive(std::uint8_t* buffer, std::int32_t count) {
  return session ? tls_platform::read(buffer, count, false) : link_platform::receive(buffer, count);
}

std::int32_t peek() {
  if (!session) {
    return link_platform::peek();
  }
  std::uint8_t byte = 0;
  return tls_platform::read(&byte, 1, true);
}

std::int32_t send_bytes(const std::uint8_t* buffer, std::int32_t length, bool quick_ack) {
  return session ? tls_platform::write(buffer, length)
                 : link_platform::send_bytes(buffer, length, quick_ack);
}

bool shut_send_side() {
  end_tls_stream();
  return link_platform::shut_send_side();
}

void close_socket() {
  end_tls_stream();
  end_session();
  link_platform::close_socket();
}

} // namespace link_stream
