// The broker link over POSIX sockets. It keeps the states and results of the
// Windows Sockets layer: one connect with the platform's blocking defaults,
// one poll of at most a second and at most one recv per read.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "link_shared.hpp"

namespace {

constexpr int READ_WAIT_MS = 1000;

int native_socket() {
  return static_cast<int>(link_socket);
}

} // namespace

BrokerAddress broker_address = link_shared::make_broker_address();
LinkSocket link_socket = NO_LINK_SOCKET;

void link_prepare_process() {
  // open() takes the lowest free number, so each closed one is refilled in
  // turn.
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1) {
      open("/dev/null", O_RDWR);
    }
  }
  // Cannot fail: SIGPIPE is a valid signal and SIG_IGN a valid action.
  signal(SIGPIPE, SIG_IGN); // NOLINT(cert-err33-c)
}

void link_open() {
  const int fd = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (fd < 0) {
    link_shared::status = LINK_UNREACHABLE;
    return;
  }
  link_socket = fd;
  const sockaddr_in native = link_shared::to_sockaddr(broker_address);
  // The sockets API takes every address family as a sockaddr.
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast)
  if (connect(fd, reinterpret_cast<const sockaddr*>(&native), sizeof native) != 0) {
    close(fd);
    link_socket = NO_LINK_SOCKET;
    link_shared::status = LINK_UNREACHABLE;
    return;
  }
  link_shared::status = LINK_UP;
}

std::int32_t link_read(std::uint8_t* buffer, std::int32_t count) {
  // A link that is down has no socket to wait on: its reads end at once.
  if (link_socket == NO_LINK_SOCKET) {
    return 0;
  }
  pollfd waiting{native_socket(), POLLIN, 0};
  if (poll(&waiting, 1, READ_WAIT_MS) <= 0) {
    return 0;
  }
  const ssize_t received = recv(native_socket(), buffer, static_cast<std::size_t>(count), 0);
  if (received > 0) {
    return static_cast<std::int32_t>(received);
  }
  link_shared::note_down(received == 0 ? LINK_CLOSED : LINK_BROKEN);
  return 0;
}

bool link_bytes_waiting() {
  if (link_socket == NO_LINK_SOCKET) {
    return false;
  }
  pollfd waiting{native_socket(), POLLIN, 0};
  return poll(&waiting, 1, 0) > 0;
}

std::int32_t link_send(const std::uint8_t* buffer, std::int32_t length) {
  if (length <= 0 || link_socket == NO_LINK_SOCKET) {
    return 0;
  }
  // A peer that has gone must not end the process with SIGPIPE.
  const ssize_t sent =
      send(native_socket(), buffer, static_cast<std::size_t>(length), MSG_NOSIGNAL);
  if (sent >= 0) {
    return static_cast<std::int32_t>(sent);
  }
  // A reset often reaches the program through a send, after which recv sees
  // only the end of the stream.
  link_shared::note_down(LINK_BROKEN);
  return -1;
}

void link_close() {
  if (link_socket == NO_LINK_SOCKET) {
    return;
  }
  shutdown(native_socket(), SHUT_WR);
  close(native_socket());
  link_socket = NO_LINK_SOCKET;
}
