// What a platform's TLS file (tls_openssl.cpp, tls_schannel.cpp;
// tls_none.cpp where TLS is not built in) provides to tls.cpp, the TLS layer that is written
// once: a few verbs on one TLS session over link_socket, whose bytes go
// through the socket verbs of link_platform.hpp. Only link/ includes this
// header.
#pragma once

#include <cstdint>

#include "link.hpp"

namespace tls_platform {

// Whether this build has a TLS library at all.
bool available();

// Whether prepare() takes LinkTls::capath, a folder of trust anchors.
bool takes_anchor_folder();

// Sets up what every session of the run shares: TLS 1.2 or later, the
// broker's certificate verified against the trust anchors of `settings`
// (the system's when it names none), the client certificate and its key.
// False after noting why (note_failure).
bool prepare(const LinkTls& settings);

// A new session on link_socket for the broker `host` as the user gave it:
// the name sent for SNI when it is a DNS name, and the certificate checked
// against it (a DNS name, or an IP address as such). False after noting
// why.
bool begin(const char* host);

// A step of a non-blocking exchange (the handshake, the close_notify).
enum Step : std::int32_t {
  STEP_DONE = 0,
  STEP_WANTS_READ = 1, // call again once the socket is readable
  STEP_FAILED = 2,     // noted (note_failure) for the handshake
};

// One step of the handshake; STEP_DONE only once the broker's certificate
// chain and name are verified.
Step handshake_step();

// The decrypted stream, as link_platform's receive: bytes placed at
// buffer, 0 at the peer's close_notify, link_platform::RECEIVE_AGAIN
// while no whole record has come, RECEIVE_FAILED for anything else (a
// TCP end without close_notify among them). Never waits. `keep` leaves
// the bytes for the next read (a peek).
std::int32_t read(std::uint8_t* buffer, std::int32_t count, bool keep);

// Encrypts and sends all of `buffer`: its length, or -1 when the socket
// failed.
std::int32_t write(const std::uint8_t* buffer, std::int32_t length);

// What a platform's sends of TLS records, the handshake's included, pass
// as link_platform::send_bytes's quick_ack, whatever the program asked for
// plain TCP: a TLS 1.3 broker sends session tickets that nothing of ours
// answers, and with Nagle's algorithm on its side its next record (the
// CONNACK, the report behind a PINGRESP) waits for their acknowledgement,
// which the delayed acknowledgement holds back 40 ms.
inline constexpr bool QUICK_ACKS = true;

// Whether decrypted bytes are held that no read has taken yet.
bool holds_bytes();

// Sends the close_notify, once.
void send_close_notify();

// Ends the session (link_socket stays for the caller to close).
void end();

// Why TLS failed, for the line a program prints: the kinds that a user
// acts on differently.
enum Failure : std::int32_t {
  FAILURE_NONE = 0,
  FAILURE_NOT_BUILT = 1,            // no TLS in this build
  FAILURE_FILE = 2,                 // a file of the settings cannot be used (detail: the option)
  FAILURE_NOT_TRUSTED = 3,          // no chain to the trust anchors
  FAILURE_NAME_MISMATCH = 4,        // the certificate is not for the host
  FAILURE_EXPIRED = 5,              // detail: when
  FAILURE_NOT_YET_VALID = 6,        // detail: from when
  FAILURE_NOT_VERIFIED = 7,         // any other verification failure
  FAILURE_NO_COMMON_PROTOCOL = 8,   // no TLS 1.2 or later at the broker
  FAILURE_CERTIFICATE_REQUIRED = 9, // the broker wants a client certificate
  FAILURE_CERTIFICATE_REFUSED = 10, // the broker did not accept ours
  FAILURE_NOT_TLS = 11,             // the broker's answer is no TLS
  FAILURE_ENDED = 12,               // the broker ended the connection in the handshake
  FAILURE_OTHER = 13,               // anything else (detail: the library's words)
  FAILURE_LIBRARY = 14,             // the TLS library cannot be loaded (detail: why)
};

// Written by tls.cpp for the platform files: what link_tls_failure() will
// say. The first failure of an open or a session is kept; `detail` (the
// library's words, a date; may be null) is copied.
void note_failure(Failure kind, const char* detail);
// A file of the settings that cannot be used: the option that named it,
// the path and why.
void note_file_failure(const char* option, const char* path, const char* reason);

} // namespace tls_platform
