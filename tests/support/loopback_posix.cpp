#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "loopback_platform.hpp"

namespace loopback_platform {

namespace {

int fd_of(std::intptr_t handle) {
  return static_cast<int>(handle);
}

} // namespace

// Every socket of the peer is close-on-exec, taken so at its creation: a
// program that a test starts (from any thread, at any moment) must not
// inherit the peer's listener or connection, or a program that outlives
// its test keeps the port bound for the next one.
std::intptr_t listen_on(std::uint16_t port, std::uint16_t& bound) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) {
    return -1;
  }
  const int yes = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  auto* named = reinterpret_cast<sockaddr*>(&address);
  if (bind(fd, named, length) != 0 || listen(fd, 8) != 0 || getsockname(fd, named, &length) != 0) {
    ::close(fd);
    return -1;
  }
  bound = ntohs(address.sin_port);
  return fd;
}

std::intptr_t accept_one(std::intptr_t listener) {
  const int fd = accept4(fd_of(listener), nullptr, nullptr, SOCK_CLOEXEC);
  return fd < 0 ? -1 : fd;
}

bool wait_readable(std::intptr_t handle, std::chrono::milliseconds wait) {
  pollfd waiting{fd_of(handle), POLLIN, 0};
  int ready = 0;
  do {
    ready = poll(&waiting, 1, static_cast<int>(wait.count()));
  } while (ready < 0 && errno == EINTR);
  return ready > 0;
}

int receive_some(std::intptr_t handle, std::span<std::uint8_t> into) {
  return static_cast<int>(recv(fd_of(handle), into.data(), into.size(), 0));
}

int send_some(std::intptr_t handle, std::span<const std::uint8_t> bytes) {
  return static_cast<int>(send(fd_of(handle), bytes.data(), bytes.size(), MSG_NOSIGNAL));
}

void shut_send(std::intptr_t handle) {
  shutdown(fd_of(handle), SHUT_WR);
}

void linger_zero(std::intptr_t handle) {
  linger hard{1, 0};
  setsockopt(fd_of(handle), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
}

void close_handle(std::intptr_t handle) {
  close(fd_of(handle));
}

} // namespace loopback_platform
