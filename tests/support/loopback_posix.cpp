#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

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
std::intptr_t listen_on(const char* address, std::uint16_t port, std::uint16_t& bound) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
  addrinfo* found = nullptr;
  if (getaddrinfo(address, std::to_string(port).c_str(), &hints, &found) != 0) {
    return -1;
  }
  const int fd = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) {
    freeaddrinfo(found);
    return -1;
  }
  const int yes = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_storage named{};
  socklen_t length = sizeof named;
  const bool listening = bind(fd, found->ai_addr, found->ai_addrlen) == 0 && listen(fd, 8) == 0 &&
                         getsockname(fd, reinterpret_cast<sockaddr*>(&named), &length) == 0;
  freeaddrinfo(found);
  if (!listening) {
    ::close(fd);
    return -1;
  }
  // The port sits at the same place in both families' records.
  bound = ntohs(reinterpret_cast<const sockaddr_in*>(&named)->sin_port);
  return fd;
}

std::intptr_t accept_one(std::intptr_t listener) {
  const int fd = accept4(fd_of(listener), nullptr, nullptr, SOCK_CLOEXEC);
  return fd < 0 ? -1 : fd;
}

bool wait_readable(std::intptr_t handle, std::chrono::milliseconds wait) {
  pollfd waiting{fd_of(handle), POLLIN, 0};
  int ready = 0;
  // A signal can interrupt poll before the time is up; the wait then starts again at its full
  // length.
  do {
    ready = poll(&waiting, 1, static_cast<int>(wait.count()));
  } while (ready < 0 && errno == EINTR);
  return ready > 0;
}

int receive_some(std::intptr_t handle, std::span<std::uint8_t> into) {
  return static_cast<int>(recv(fd_of(handle), into.data(), into.size(), 0));
}

int send_some(std::intptr_t handle, std::span<const std::uint8_t> bytes) {
  // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE and by
  // default end the test process instead of returning an error.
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
