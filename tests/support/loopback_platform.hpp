// What each platform's sockets give the test peer (loopback_posix.cpp,
// loopback_winsock.cpp); loopback.cpp writes the peer once on top of it.
// A handle is a socket as an integer, -1 for none.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>

namespace loopback_platform {

// A socket listening on `address` (numeric, either family) and port (0: a
// free one), its port in `bound`; -1 when it could not be had.
std::intptr_t listen_on(const char* address, std::uint16_t port, std::uint16_t& bound);
// The next waiting connection, -1 for none.
std::intptr_t accept_one(std::intptr_t listener);
bool wait_readable(std::intptr_t handle, std::chrono::milliseconds wait);
// recv and send as the platform gives them: a count, 0 at an end, <0 an
// error.
int receive_some(std::intptr_t handle, std::span<std::uint8_t> into);
int send_some(std::intptr_t handle, std::span<const std::uint8_t> bytes);
void shut_send(std::intptr_t handle);
// A zero linger time: the close that follows sends RST instead of FIN.
void linger_zero(std::intptr_t handle);
void close_handle(std::intptr_t handle);

} // namespace loopback_platform
