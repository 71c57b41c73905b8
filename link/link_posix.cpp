// The broker link over POSIX sockets. It keeps the states and results of the
// Windows Sockets layer: one connect with the platform's blocking defaults,
// one poll of at most a second and at most one recv per read.
#include <arpa/inet.h>
#include <cstddef>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "link.hpp"

namespace {

// broker_address holds the family as link.cpp writes it.
static_assert(AF_INET == link_platform::IPV4_FAMILY);

int native_socket() {
  return static_cast<int>(link_socket);
}

// Brokers send with Nagle's algorithm on (mosquitto does by default): while
// a PINGRESP of theirs is unacknowledged they hold back the report behind
// it. Linux delays that acknowledgement until the program's next packet can
// carry it, a whole pass of the monitor later, so the link asks for an
// immediate one. The kernel drops back to delayed acknowledgements of its
// own accord whenever the connection looks interactive, so the request is
// renewed after each send, when an answer is due: measured, that serves as
// well as renewing it after each read and costs fewer calls. It is the one
// socket option the link sets; systems without it do without.
void acknowledge_at_once() {
#ifdef TCP_QUICKACK
  const int on = 1;
  setsockopt(native_socket(), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
#endif
}

// Whether the peer's end of stream had already reached us when we shut our
// send side (CLOSE_WAIT, perhaps behind bytes not yet read): the peer then
// ended on its own, not in answer to our end, and whatever we sent last
// may have met a closed socket. An end that arrives after ours went out is
// told by the state once it has been read (peer_ended_after_us).
bool peer_ended_before_our_end = false;
// Whether TCP_INFO answered in full each time it was asked on this
// connection. Emulators cut it short (qemu-user gives 4 bytes), and a
// short answer says nothing of what it leaves out: the checks that need
// it are then not made, and link_finish falls back on watching for a
// reset.
bool tcp_info_whole = true;

// errno of the last send that failed.
int last_send_error = 0;

// Whether link_prepare_process found descriptor 1 closed.
bool output_was_closed = false;

#ifdef __linux__
// The connection's TCP_INFO, when it comes back in full up to the fields
// the checks read.
bool read_tcp_info(tcp_info& info) {
  socklen_t size = sizeof info;
  constexpr socklen_t needed = offsetof(tcp_info, tcpi_unacked) + sizeof info.tcpi_unacked;
  if (getsockopt(native_socket(), IPPROTO_TCP, TCP_INFO, &info, &size) != 0 || size < needed) {
    tcp_info_whole = false;
    return false;
  }
  return true;
}
#endif

// Once the peer's end of stream has been read: whether the peer ended only
// after it had taken all we sent, our own end included. A peer that ended
// first (it dropped the connection, and our last bytes meet a closed
// socket) leaves the connection waiting for the acknowledgement of our end
// (LAST_ACK, CLOSING) or with bytes unacknowledged, for a moment before its
// reset arrives. Where the platform does not tell, the peer is believed
// here and link_finish watches for a reset instead.
bool peer_ended_after_us() {
#ifdef __linux__
  tcp_info info{};
  if (!read_tcp_info(info)) {
    return true;
  }
  const bool our_end_taken = info.tcpi_state == TCP_CLOSE || info.tcpi_state == TCP_TIME_WAIT;
  return our_end_taken && info.tcpi_unacked == 0;
#else
  return true;
#endif
}

// connect, given CONNECT_WAIT_MS to succeed: a connection that nothing answers
// (SYNs dropped by a firewall, a full accept queue) would otherwise hold
// the program for the system's whole SYN retry time, about two minutes.
// The socket is blocking again afterwards.
bool connect_within(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    return false;
  }
  const auto native = link_platform::to_sockaddr<sockaddr_in>(broker_address);
  // The sockets API takes every address family as a sockaddr.
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast)
  bool connected = connect(fd, reinterpret_cast<const sockaddr*>(&native), sizeof native) == 0;
  if (!connected && errno == EINPROGRESS) {
    const link_platform::WaitDeadline deadline(link_platform::CONNECT_WAIT_MS);
    pollfd waiting{fd, POLLOUT, 0};
    int ready = 0;
    do {
      ready = poll(&waiting, 1, deadline.left_ms());
    } while (ready < 0 && errno == EINTR);
    int error = 0;
    socklen_t size = sizeof error;
    connected = ready > 0 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
  }
  return connected && fcntl(fd, F_SETFL, flags) == 0;
}

} // namespace

void link_prepare_process() {
  // open() takes the lowest free number, so each closed one is refilled in
  // turn.
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1) {
      open("/dev/null", O_RDWR);
      output_was_closed = output_was_closed || fd == STDOUT_FILENO;
    }
  }
  // Cannot fail: SIGPIPE is a valid signal and SIG_IGN a valid action.
  signal(SIGPIPE, SIG_IGN); // NOLINT(cert-err33-c)
}

bool link_output_was_closed() {
  return output_was_closed;
}

bool link_output_writable_within(std::int32_t wait_ms) {
  pollfd output{STDOUT_FILENO, POLLOUT, 0};
  return poll(&output, 1, wait_ms > 0 ? wait_ms : 0) > 0;
}

namespace {

// Reads one decimal number of "device:inode" from `at`, up to `end`.
bool read_number(const char*& at, const char* end, std::uintmax_t& value) {
  const auto result = std::from_chars(at, end, value);
  at = result.ptr;
  return result.ec == std::errc{};
}

// Whether `text` is "device:inode" of this very device and inode.
bool names_file(const char* text, std::uintmax_t device, std::uintmax_t inode) {
  const char* at = text;
  const char* end = text + std::strlen(text);
  std::uintmax_t named_device = 0;
  std::uintmax_t named_inode = 0;
  if (!read_number(at, end, named_device) || at == end || *at != ':') {
    return false;
  }
  ++at;
  return read_number(at, end, named_inode) && at == end && named_device == device &&
         named_inode == inode;
}

} // namespace

bool link_error_is_journal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr) {
    return false;
  }
  struct stat status {};
  if (fstat(STDERR_FILENO, &status) != 0) {
    return false;
  }
  return names_file(stream, status.st_dev, status.st_ino);
}

namespace link_platform {

LinkSocket connect_socket() {
  peer_ended_before_our_end = false;
  tcp_info_whole = true;
  const int fd = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (fd < 0) {
    return NO_LINK_SOCKET;
  }
  if (!connect_within(fd)) {
    close(fd);
    return NO_LINK_SOCKET;
  }
  return fd;
}

bool shut_send_side() {
#ifdef __linux__
  tcp_info info{};
  peer_ended_before_our_end = read_tcp_info(info) && info.tcpi_state == TCP_CLOSE_WAIT;
#else
  tcp_info_whole = false;
#endif
  return shutdown(native_socket(), SHUT_WR) == 0;
}

bool readable_within(std::int32_t wait_ms) {
  pollfd waiting{native_socket(), POLLIN, 0};
  int ready = 0;
  do {
    ready = poll(&waiting, 1, wait_ms > 0 ? wait_ms : 0);
  } while (ready < 0 && errno == EINTR);
  return ready > 0;
}

std::int32_t receive(std::uint8_t* buffer, std::int32_t count) {
  const ssize_t received = recv(native_socket(), buffer, static_cast<std::size_t>(count), 0);
  if (received < 0) {
    return errno == EINTR ? RECEIVE_AGAIN : RECEIVE_FAILED;
  }
  return static_cast<std::int32_t>(received);
}

// A reset that reached the connection shows as the socket's pending error.
bool reset_seen() {
  int error = 0;
  socklen_t size = sizeof error;
  return getsockopt(native_socket(), SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error != 0;
}

bool peer_ended_first() {
  return peer_ended_before_our_end || !peer_ended_after_us();
}

bool tells_order() {
  return tcp_info_whole;
}

std::int32_t peek() {
  std::uint8_t byte = 0;
  const ssize_t peeked = recv(native_socket(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (peeked >= 0) {
    return static_cast<std::int32_t>(peeked);
  }
  return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? RECEIVE_AGAIN : RECEIVE_FAILED;
}

std::int32_t send_bytes(const std::uint8_t* buffer, std::int32_t length) {
  // A peer that has gone must not end the process with SIGPIPE.
  const ssize_t sent =
      send(native_socket(), buffer, static_cast<std::size_t>(length), MSG_NOSIGNAL);
  if (sent < 0) {
    last_send_error = errno;
    return -1;
  }
  acknowledge_at_once();
  return static_cast<std::int32_t>(sent);
}

// Linux's TCP_INFO gives the state in its first byte, which qemu-user's
// short answer holds too. A reset leaves the state CLOSE, with EPIPE as
// the pending error when the peer's end of stream had come before it;
// elsewhere only a pending error shows a reset.
LinkStatus peer_end() {
#ifdef __linux__
  tcp_info info{};
  socklen_t size = sizeof info;
  if (getsockopt(native_socket(), IPPROTO_TCP, TCP_INFO, &info, &size) == 0 && size >= 1) {
    if (info.tcpi_state == TCP_CLOSE_WAIT) {
      return LINK_CLOSED;
    }
    if (info.tcpi_state != TCP_CLOSE) {
      return LINK_UP;
    }
  }
#endif
  int error = 0;
  socklen_t error_size = sizeof error;
  if (getsockopt(native_socket(), SOL_SOCKET, SO_ERROR, &error, &error_size) != 0 || error == 0) {
    return LINK_UP;
  }
  return error == EPIPE ? LINK_CLOSED : LINK_BROKEN;
}

// Linux answers a send that meets a reset with EPIPE when the reset came
// in CLOSE_WAIT, after the peer's end of stream, and ECONNRESET otherwise.
bool send_met_end() {
  return last_send_error == EPIPE;
}

void close_socket() {
  shutdown(native_socket(), SHUT_WR);
  close(native_socket());
}

} // namespace link_platform

// Asked by the tests, which tell from it what a run could check.
// cppcheck-suppress unusedFunction
bool link_read_tcp_state() {
  return tcp_info_whole;
}
