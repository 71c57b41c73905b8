#include <winsock2.h>
#include <ws2tcpip.h>

#include <string>

#include "loopback_platform.hpp"

namespace loopback_platform {

namespace {

SOCKET socket_of(std::intptr_t handle) {
  return static_cast<SOCKET>(handle);
}

// The test process's own Windows Sockets start, independent of the link's.
struct WinsockSession {
  WinsockSession() {
    WSADATA data;
    WSAStartup(0x0202, &data);
  }
  ~WinsockSession() { WSACleanup(); }
};

void ensure_winsock() {
  // A local static is built on the first call alone, even with several threads, and its destructor
  // calls WSACleanup when the process exits normally.
  static const WinsockSession session;
}

// A socket handle is inheritable by default; the peer's never are, so
// that no process started beside the test holds its port.
std::intptr_t not_inherited(SOCKET handle) {
  SetHandleInformation(reinterpret_cast<HANDLE>(handle), HANDLE_FLAG_INHERIT, 0);
  return static_cast<std::intptr_t>(handle);
}

} // namespace

std::intptr_t listen_on(const char* address, std::uint16_t port, std::uint16_t& bound) {
  ensure_winsock();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
  addrinfo* found = nullptr;
  if (getaddrinfo(address, std::to_string(port).c_str(), &hints, &found) != 0) {
    return -1;
  }
  const SOCKET handle = socket(found->ai_family, SOCK_STREAM, IPPROTO_TCP);
  if (handle == INVALID_SOCKET) {
    freeaddrinfo(found);
    return -1;
  }
  not_inherited(handle);
  sockaddr_storage named{};
  int length = sizeof named;
  const bool listening = bind(handle, found->ai_addr, static_cast<int>(found->ai_addrlen)) == 0 &&
                         listen(handle, 8) == 0 &&
                         getsockname(handle, reinterpret_cast<sockaddr*>(&named), &length) == 0;
  freeaddrinfo(found);
  if (!listening) {
    closesocket(handle);
    return -1;
  }
  // The port sits at the same place in both families' records.
  bound = ntohs(reinterpret_cast<const sockaddr_in*>(&named)->sin_port);
  return static_cast<std::intptr_t>(handle);
}

std::intptr_t accept_one(std::intptr_t listener) {
  const SOCKET handle = accept(socket_of(listener), nullptr, nullptr);
  return handle == INVALID_SOCKET ? -1 : not_inherited(handle);
}

bool wait_readable(std::intptr_t handle, std::chrono::milliseconds wait) {
  fd_set readable;
  // Fills the set by hand with one socket; Winsock's fd_set is a count and an array, not a bit
  // mask.
  readable.fd_count = 1;
  readable.fd_array[0] = socket_of(handle);
  const auto count = wait.count();
  // Splits milliseconds into seconds and microseconds: 1500 becomes 1 and 500000, and 2 becomes 0
  // and 2000.
  timeval limit{static_cast<long>(count / 1000), static_cast<long>((count % 1000) * 1000)};
  // Winsock ignores the first argument. A timeout gives 0 and an error a negative value, so both
  // read as not readable.
  return select(0, &readable, nullptr, nullptr, &limit) > 0;
}

int receive_some(std::intptr_t handle, std::span<std::uint8_t> into) {
  return recv(socket_of(handle), reinterpret_cast<char*>(into.data()),
              static_cast<int>(into.size()), 0);
}

int send_some(std::intptr_t handle, std::span<const std::uint8_t> bytes) {
  return send(socket_of(handle), reinterpret_cast<const char*>(bytes.data()),
              static_cast<int>(bytes.size()), 0);
}

void shut_send(std::intptr_t handle) {
  shutdown(socket_of(handle), SD_SEND);
}

void linger_zero(std::intptr_t handle) {
  linger hard{1, 0};
  setsockopt(socket_of(handle), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&hard),
             sizeof hard);
}

void close_handle(std::intptr_t handle) {
  closesocket(socket_of(handle));
}

} // namespace loopback_platform
