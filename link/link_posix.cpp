// The broker link's verbs over POSIX sockets (link_platform.hpp), and what
// a program's process needs of the platform (process_platform.hpp). It
// keeps the states and results of the Windows Sockets layer: a connect
// bounded in time, one poll of at most a second and at most one recv per
// read.
#include <arpa/inet.h>
#include <cstddef>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <utility>

#include "link_platform.hpp"
#include "process_platform.hpp"

namespace {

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

// errno of the last send that failed.
int last_send_error = 0;

// Whether process_platform::prepare found descriptor 1 closed.
bool stdout_was_closed = false;

// connect_within's result when nothing answered in time; else 0 or errno.
constexpr int NO_ANSWER = -1;

// What the resolver is asked for (flags, family, socket type, protocol,
// the rest empty): addresses of either family, for TCP, the port given as
// a number.
constexpr addrinfo RESOLVER_HINTS{
    AI_NUMERICSERV, AF_UNSPEC, SOCK_STREAM, IPPROTO_TCP, {}, {}, {}, {}};

// A socket for `address` that is non-blocking, so that connect can be
// bounded; -1 when there is none (errno says why).
int nonblocking_socket(const addrinfo& address) {
#ifdef SOCK_NONBLOCK
  return socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK, address.ai_protocol);
#else
  const int fd = socket(address.ai_family, address.ai_socktype, address.ai_protocol);
  if (fd >= 0 && fcntl(fd, F_SETFL, O_NONBLOCK) != 0) {
    const int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
#endif
}

// How the connect that poll reported on ended: 0 when the socket became
// writable with nothing wrong (connected, with no error to ask for), else
// the socket's error.
int connect_error(const pollfd& waited) {
  if ((waited.revents & (POLLERR | POLLHUP)) == 0) {
    return 0;
  }
  int error = 0;
  socklen_t size = sizeof error;
  return getsockopt(waited.fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 ? error : errno;
}

// connect, given CONNECT_WAIT_MS to succeed: a connection that nothing answers
// (SYNs dropped by a firewall, a full accept queue) would otherwise hold
// the program for the system's whole SYN retry time, about two minutes.
// The socket is blocking again afterwards. 0, NO_ANSWER or the errno value.
int connect_within(int fd, const sockaddr* address, socklen_t length) {
  int error = connect(fd, address, length) == 0 ? 0 : errno;
  if (error == EINPROGRESS) {
    const link_platform::WaitDeadline deadline(link_platform::CONNECT_WAIT_MS);
    pollfd waiting{fd, POLLOUT, 0};
    int ready = 0;
    do {
      ready = poll(&waiting, 1, deadline.left_ms());
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) {
      error = NO_ANSWER;
    } else if (ready < 0) {
      error = errno;
    } else {
      error = connect_error(waiting);
    }
  }
  // No status flag but O_NONBLOCK was set on the new socket.
  if (error == 0 && fcntl(fd, F_SETFL, 0) != 0) {
    error = errno;
  }
  return error;
}

// Tells link.cpp which address failed and why.
void note_failure(const addrinfo& entry, int error) {
  std::array<char, link_platform::ADDRESS_TEXT_ROOM> text{};
  if (getnameinfo(entry.ai_addr, entry.ai_addrlen, text.data(), static_cast<socklen_t>(text.size()),
                  nullptr, 0, NI_NUMERICHOST) != 0) {
    std::memcpy(text.data(), "?", 2);
  }
  // NOLINTNEXTLINE(concurrency-mt-unsafe)
  link_platform::note_failed_address(text.data(),
                                     error == NO_ANSWER ? nullptr : std::strerror(error));
}

} // namespace

namespace {

// A write to a pipe whose reader has gone fails with EPIPE instead of
// ending the process.
void ignore_broken_pipes() {
  // Cannot fail: SIGPIPE is a valid signal and SIG_IGN a valid action.
  signal(SIGPIPE, SIG_IGN); // NOLINT(cert-err33-c)
}

// Refills each of standard input, output and error that is closed.
void open_closed_standard_streams() {
  // One look at all three: poll marks a closed one POLLNVAL. open() takes
  // the lowest free number, so each closed one is refilled in turn.
  std::array<pollfd, 3> standard{{{0, 0, 0}, {1, 0, 0}, {2, 0, 0}}};
  if (poll(standard.data(), standard.size(), 0) <= 0) {
    return;
  }
  for (const pollfd& entry : standard) {
    if ((entry.revents & POLLNVAL) != 0) {
      open("/dev/null", O_RDWR);
      stdout_was_closed = stdout_was_closed || entry.fd == STDOUT_FILENO;
    }
  }
}

} // namespace

namespace process_platform {

void prepare() {
  open_closed_standard_streams();
  ignore_broken_pipes();
}

bool output_was_closed() {
  return stdout_was_closed;
}

bool output_writable_within(std::int32_t wait_ms) {
  pollfd output{STDOUT_FILENO, POLLOUT, 0};
  return poll(&output, 1, wait_ms > 0 ? wait_ms : 0) > 0;
}

} // namespace process_platform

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

bool process_platform::error_is_journal() {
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

// POSIX sockets need no start.
bool start_sockets() {
  return true;
}

void stop_sockets() {}

addrinfo* resolve(const char* host, const char* service) {
  addrinfo* list = nullptr;
  const int resolved = getaddrinfo(host, service, &RESOLVER_HINTS, &list);
  if (resolved != 0) {
    // The program has one thread: strerror's shared text is safe here.
    // NOLINTNEXTLINE(concurrency-mt-unsafe)
    note_unresolved(resolved == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(resolved));
    return nullptr;
  }
  return list;
}

LinkSocket connect_next(const addrinfo*& entry) {
  const addrinfo& address = *std::exchange(entry, entry->ai_next);
  const int fd = nonblocking_socket(address);
  const int error = fd < 0 ? errno : connect_within(fd, address.ai_addr, address.ai_addrlen);
  if (error == 0) {
    return fd;
  }
  if (fd >= 0) {
    close(fd);
  }
  note_failure(address, error);
  return NO_LINK_SOCKET;
}

void send_at_once() {
  const int on = 1;
  setsockopt(native_socket(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

bool shut_send_side() {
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

// A reset that reached the connection shows as the socket's pending error:
// EPIPE when it came in CLOSE_WAIT, after the peer's end of stream.
PendingError pending_error() {
  int error = 0;
  socklen_t size = sizeof error;
  if (getsockopt(native_socket(), SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error == 0) {
    return PENDING_NONE;
  }
  return error == EPIPE ? PENDING_END_THEN_RESET : PENDING_RESET;
}

std::int32_t peek() {
  std::uint8_t byte = 0;
  const ssize_t peeked = recv(native_socket(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (peeked >= 0) {
    return static_cast<std::int32_t>(peeked);
  }
  return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? RECEIVE_AGAIN : RECEIVE_FAILED;
}

std::int32_t send_bytes(const std::uint8_t* buffer, std::int32_t length, bool quick_ack) {
  // A peer that has gone must not end the process with SIGPIPE.
  const ssize_t sent =
      send(native_socket(), buffer, static_cast<std::size_t>(length), MSG_NOSIGNAL);
  if (sent < 0) {
    last_send_error = errno;
    return -1;
  }
  if (quick_ack) {
    acknowledge_at_once();
  }
  return static_cast<std::int32_t>(sent);
}

// Linux's TCP_INFO gives the state in its first byte, which qemu-user's
// short answer holds too; a reset leaves it CLOSE. Elsewhere the state is
// not read, and only a pending error shows a reset.
TcpState tcp_state() {
#ifdef __linux__
  tcp_info info{};
  socklen_t size = sizeof info;
  if (getsockopt(native_socket(), IPPROTO_TCP, TCP_INFO, &info, &size) == 0 && size >= 1) {
    if (info.tcpi_state == TCP_CLOSE_WAIT) {
      return TCP_STATE_PEER_ENDED;
    }
    return info.tcpi_state == TCP_CLOSE ? TCP_STATE_CLOSED : TCP_STATE_OPEN;
  }
#endif
  return TCP_STATE_UNKNOWN;
}

// Linux answers a send that meets a reset with EPIPE when the reset came
// in CLOSE_WAIT, after the peer's end of stream, and ECONNRESET otherwise.
bool send_met_end() {
  return last_send_error == EPIPE;
}

void close_socket() {
  close(native_socket());
}

void free_addresses(addrinfo* first) {
  freeaddrinfo(first);
}

} // namespace link_platform
