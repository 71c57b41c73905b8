#include <winsock2.h>
#include <ws2tcpip.h>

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
  static const WinsockSession session;
}

// A socket handle is inheritable by default; the peer's never are, so
// that no process started beside the test holds its port.
std::intptr_t not_inherited(SOCKET handle) {
  SetHandleInformation(reinterpret_cast<HANDLE>(handle), HANDLE_FLAG_INHERIT, 0);
  return static_cast<std::intptr_t>(handle);
}

} // namespace

std::intptr_t listen_on(std::uint16_t port, std::uint16_t& bound) {
  ensure_winsock();
  const SOCKET handle = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (handle == INVALID_SOCKET) {
    return -1;
  }
  not_inherited(handle);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof address;
  auto* named = reinterpret_cast<sockaddr*>(&address);
  if (bind(handle, named, length) != 0 || listen(handle, 8) != 0 ||
      getsockname(handle, named, &length) != 0) {
    closesocket(handle);
    return -1;
  }
  bound = ntohs(address.sin_port);
  return static_cast<std::intptr_t>(handle);
}

std::intptr_t accept_one(std::intptr_t listener) {
  const SOCKET handle = accept(socket_of(listener), nullptr, nullptr);
  return handle == INVALID_SOCKET ? -1 : not_inherited(handle);
}

bool wait_readable(std::intptr_t handle, std::chrono::milliseconds wait) {
  fd_set readable;
  readable.fd_count = 1;
  readable.fd_array[0] = socket_of(handle);
  const auto count = wait.count();
  timeval limit{static_cast<long>(count / 1000), static_cast<long>((count % 1000) * 1000)};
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
