#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "loopback.hpp"

namespace {

int fd_of(std::intptr_t handle) {
  return static_cast<int>(handle);
}

bool wait_readable(std::intptr_t handle, std::chrono::milliseconds wait) {
  pollfd waiting{fd_of(handle), POLLIN, 0};
  int ready = 0;
  do {
    ready = poll(&waiting, 1, static_cast<int>(wait.count()));
  } while (ready < 0 && errno == EINTR);
  return ready > 0;
}

} // namespace

int LoopbackConnection::receive(std::span<std::uint8_t> into, std::chrono::milliseconds wait) {
  if (!is_open()) {
    return -2;
  }
  if (!wait_readable(handle_, wait)) {
    return -1;
  }
  const ssize_t got = recv(fd_of(handle_), into.data(), into.size(), 0);
  return got < 0 ? -2 : static_cast<int>(got);
}

bool LoopbackConnection::send(std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (is_open() && done < bytes.size()) {
    const ssize_t sent =
        ::send(fd_of(handle_), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (sent <= 0) {
      return false;
    }
    done += static_cast<std::size_t>(sent);
  }
  return done == bytes.size();
}

void LoopbackConnection::close() {
  if (is_open()) {
    shutdown(fd_of(handle_), SHUT_WR);
    ::close(fd_of(handle_));
    handle_ = -1;
  }
}

void LoopbackConnection::drop() {
  if (is_open()) {
    ::close(fd_of(handle_));
    handle_ = -1;
  }
}

void LoopbackConnection::reset() {
  if (is_open()) {
    // A zero linger time makes close send RST instead of FIN.
    linger hard{1, 0};
    setsockopt(fd_of(handle_), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(fd_of(handle_));
    handle_ = -1;
  }
}

LoopbackListener::LoopbackListener(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (fd < 0) {
    return;
  }
  const int yes = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(fd, 8) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    return;
  }
  handle_ = fd;
  port_ = ntohs(address.sin_port);
}

LoopbackConnection LoopbackListener::accept(std::chrono::milliseconds wait) {
  if (!is_listening() || !wait_readable(handle_, wait)) {
    return LoopbackConnection{};
  }
  const int fd = ::accept(fd_of(handle_), nullptr, nullptr);
  return LoopbackConnection{fd < 0 ? -1 : fd};
}

void LoopbackListener::close() {
  if (is_listening()) {
    ::close(fd_of(handle_));
    handle_ = -1;
  }
}
