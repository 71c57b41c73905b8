#include <winsock2.h>
#include <ws2tcpip.h>

#include "loopback.hpp"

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

bool wait_readable(std::intptr_t handle, std::chrono::milliseconds wait) {
  fd_set readable;
  readable.fd_count = 1;
  readable.fd_array[0] = socket_of(handle);
  const auto count = wait.count();
  timeval limit{static_cast<long>(count / 1000), static_cast<long>((count % 1000) * 1000)};
  return select(0, &readable, nullptr, nullptr, &limit) > 0;
}

} // namespace

int LoopbackConnection::receive(std::span<std::uint8_t> into, std::chrono::milliseconds wait) {
  if (!is_open()) {
    return -2;
  }
  if (!wait_readable(handle_, wait)) {
    return -1;
  }
  const int got = recv(socket_of(handle_), reinterpret_cast<char*>(into.data()),
                       static_cast<int>(into.size()), 0);
  return got == SOCKET_ERROR ? -2 : got;
}

bool LoopbackConnection::send(std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (is_open() && done < bytes.size()) {
    const int sent = ::send(socket_of(handle_), reinterpret_cast<const char*>(bytes.data() + done),
                            static_cast<int>(bytes.size() - done), 0);
    if (sent == SOCKET_ERROR || sent == 0) {
      return false;
    }
    done += static_cast<std::size_t>(sent);
  }
  return done == bytes.size();
}

void LoopbackConnection::close() {
  if (is_open()) {
    shutdown(socket_of(handle_), SD_SEND);
    closesocket(socket_of(handle_));
    handle_ = -1;
  }
}

void LoopbackConnection::drop() {
  if (is_open()) {
    closesocket(socket_of(handle_));
    handle_ = -1;
  }
}

void LoopbackConnection::reset() {
  if (is_open()) {
    linger hard{1, 0};
    setsockopt(socket_of(handle_), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&hard),
               sizeof hard);
    closesocket(socket_of(handle_));
    handle_ = -1;
  }
}

LoopbackListener::LoopbackListener(std::uint16_t port) {
  ensure_winsock();
  const SOCKET handle = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (handle == INVALID_SOCKET) {
    return;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof address;
  if (bind(handle, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(handle, 8) != 0 ||
      getsockname(handle, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    closesocket(handle);
    return;
  }
  handle_ = static_cast<std::intptr_t>(handle);
  port_ = ntohs(address.sin_port);
}

LoopbackConnection LoopbackListener::accept(std::chrono::milliseconds wait) {
  if (!is_listening() || !wait_readable(handle_, wait)) {
    return LoopbackConnection{};
  }
  const SOCKET handle = ::accept(socket_of(handle_), nullptr, nullptr);
  return LoopbackConnection{handle == INVALID_SOCKET ? -1 : static_cast<std::intptr_t>(handle)};
}

void LoopbackListener::close() {
  if (is_listening()) {
    closesocket(socket_of(handle_));
    handle_ = -1;
  }
}
