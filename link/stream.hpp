// The connection's byte stream as link.cpp reads and writes it: the
// socket's own verbs (link_platform.hpp) for plain TCP, or TLS over them
// when link_set_tls turned it on (tls.cpp, over the TLS verbs of
// tls_platform.hpp). Each verb keeps the meaning and the results of the
// socket verb of its name, so that link.cpp's logic is the same for both.
// Only link/ includes this header.
#pragma once

#include <cstdint>

#include "link_platform.hpp"

namespace link_stream {

// Before the connect: when TLS is on, what every session shares set up
// from link_set_tls's settings, their files read. False after the failure
// was noted (link_tls_failure).
bool prepare();

// After the socket connected: the TLS handshake, when TLS is on, within
// `wait_ms` milliseconds (what is left of the connect bound), the broker's
// certificate and name verified before it returns true. False after the
// failure was noted (link_tls_failure). Nothing to do for plain TCP.
bool start(std::int32_t wait_ms);

// As link_platform's verbs of the same names. Under TLS, "readable" and
// the bytes are the decrypted stream's: readable_within is true while the
// TLS layer holds decrypted bytes, whatever the socket says, and false for
// a socket whose bytes made no whole record yet; 0 is the peer's
// close_notify, and a TCP end without one is RECEIVE_FAILED (a stream cut
// short).
bool readable_within(std::int32_t wait_ms);
std::int32_t receive(std::uint8_t* buffer, std::int32_t count);
std::int32_t peek();
// Under TLS every record asks for the quick acknowledgement, whatever
// `quick_ack` says (tls_platform::QUICK_ACKS tells why).
std::int32_t send_bytes(const std::uint8_t* buffer, std::int32_t length, bool quick_ack);
// Under TLS the close_notify goes out first, then the TCP end.
bool shut_send_side();
// Under TLS a close_notify that has not gone out yet goes first.
void close_socket();

} // namespace link_stream
