// The broker link over Windows Sockets 2.2.
#include <winsock2.h>
// After winsock2.h, which it builds on.
#include <mstcpip.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "link.hpp"

namespace {

constexpr WORD WINSOCK_VERSION_2_2 = 0x0202;

WSADATA winsock_data;
SOCKET native_socket() {
  return static_cast<SOCKET>(link_socket);
}

// Brokers send with Nagle's algorithm on (mosquitto does by default): while
// a PINGRESP of theirs is unacknowledged they hold back the report behind
// it, and Windows delays acknowledgements by up to 200 ms. Linux's
// TCP_QUICKACK has no Windows twin; the nearest is the socket's delayed
// acknowledgement frequency, which at 1 acknowledges every segment at once
// for the socket's whole life. Windows releases without it refuse the
// call, and the connection keeps the system's delayed acknowledgements. It
// is the one socket option the link sets.
void acknowledge_at_once(SOCKET handle) {
#ifdef SIO_TCP_SET_ACK_FREQUENCY
  unsigned char every_segment = 1;
  DWORD returned = 0;
  WSAIoctl(handle, SIO_TCP_SET_ACK_FREQUENCY, &every_segment, sizeof every_segment, nullptr, 0,
           &returned, nullptr, nullptr);
#endif
}

// The connection's TCP state, as SIO_TCP_INFO gives it (Windows 10 1703
// and later; earlier releases and Wine refuse the call). Its record and
// code as Windows documents them, which the build's headers declare only
// for Windows 10 targets.
struct TcpInfoV0 {
  std::int32_t state; // TCPSTATE
  // Mss, ConnectionTimeMs, TimestampsEnabled, RttUs, MinRttUs: not read.
  std::array<std::uint8_t, 24> before_in_flight; // cppcheck-suppress unusedStructMember
  ULONG bytes_in_flight;                         // cppcheck-suppress unusedStructMember
  // Cwnd to SynRetrans: not read.
  std::array<std::uint8_t, 56> after_in_flight; // cppcheck-suppress unusedStructMember
};
static_assert(offsetof(TcpInfoV0, bytes_in_flight) == 28 && sizeof(TcpInfoV0) == 88);
constexpr DWORD TCP_INFO_CONTROL = _WSAIORW(IOC_VENDOR, 39);
constexpr std::int32_t TCP_STATE_CLOSED = 0;
constexpr std::int32_t TCP_STATE_CLOSE_WAIT = 7;

// WSAGetLastError() of the last send that failed.
int last_send_error = 0;

// connect_within's result when nothing answered in time; else 0 or the
// Windows Sockets error.
constexpr int NO_ANSWER = -1;

// connect, given CONNECT_WAIT_MS to succeed: a connection that nothing answers
// (SYNs dropped by a firewall, a full accept queue) would otherwise hold
// the program for the system's own SYN retries. The socket is blocking
// again afterwards. 0, NO_ANSWER or the error.
int connect_within(SOCKET handle, const sockaddr_storage& address, int length) {
  u_long non_blocking = 1;
  if (ioctlsocket(handle, FIONBIO, &non_blocking) == SOCKET_ERROR) {
    return WSAGetLastError();
  }
  // The sockets API takes every address family as a sockaddr.
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast)
  const bool at_once = connect(handle, reinterpret_cast<const sockaddr*>(&address), length) == 0;
  int error = at_once ? 0 : WSAGetLastError();
  if (error == WSAEWOULDBLOCK) {
    fd_set writable;
    writable.fd_count = 1;
    writable.fd_array[0] = handle;
    fd_set failed = writable;
    constexpr std::int32_t wait_ms = link_platform::CONNECT_WAIT_MS;
    timeval timeout{wait_ms / 1000, (wait_ms % 1000) * 1000};
    const int ready = select(0, nullptr, &writable, &failed, &timeout);
    int size = sizeof error;
    if (ready == 0) {
      error = NO_ANSWER;
    } else if (ready == SOCKET_ERROR) {
      error = WSAGetLastError();
    } else if (writable.fd_count == 1) {
      error = 0;
      // Windows Sockets hands option values over as char.
      // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast)
    } else if (getsockopt(handle, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size) !=
                   0 ||
               error == 0) {
      error = WSAECONNREFUSED;
    }
  }
  u_long blocking = 0;
  if (ioctlsocket(handle, FIONBIO, &blocking) == SOCKET_ERROR && error == 0) {
    error = WSAGetLastError();
  }
  return error;
}

// The system's message for a Windows Sockets error, without its closing
// full stop and line end, or its number where the system has none.
void error_text(int error, std::array<char, link_platform::REASON_TEXT_ROOM>& text) {
  DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                static_cast<DWORD>(error), 0, text.data(),
                                static_cast<DWORD>(text.size()), nullptr);
  while (length > 0 && std::strchr(" .\r\n", text[length - 1]) != nullptr) {
    --length;
  }
  if (length == 0) {
    std::snprintf(text.data(), text.size(), "error %d", error);
    return;
  }
  text[length] = '\0';
}

// The resolver's addresses, copied out so that its list is freed at once;
// a name with more addresses than this is tried on its first ones.
struct Candidates {
  std::array<sockaddr_storage, 16> address{};
  std::array<int, 16> length{};
  std::size_t count = 0;
};

// Resolves `host` into `found`; false, after telling why, when it does not.
bool resolve(const char* host, std::uint16_t port, Candidates& found) {
  std::array<char, 8> service{};
  std::to_chars(service.data(), service.data() + service.size() - 1, port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const int resolved = getaddrinfo(host, service.data(), &hints, &list);
  if (resolved != 0) {
    std::array<char, link_platform::REASON_TEXT_ROOM> reason{};
    error_text(resolved, reason);
    link_platform::note_unresolved(reason.data());
    return false;
  }
  for (const addrinfo* entry = list; entry != nullptr && found.count < found.address.size();
       entry = entry->ai_next) {
    std::memcpy(&found.address[found.count], entry->ai_addr, entry->ai_addrlen);
    found.length[found.count++] = static_cast<int>(entry->ai_addrlen);
  }
  freeaddrinfo(list);
  return true;
}

// Tells link.cpp which address failed and why. The length and the error
// are the sockets API's own, told apart by their names.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
void note_failure(const sockaddr_storage& address, int length, int error) {
  std::array<char, link_platform::ADDRESS_TEXT_ROOM> text{};
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast)
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&address), length, text.data(),
                  static_cast<DWORD>(text.size()), nullptr, 0, NI_NUMERICHOST) != 0) {
    std::memcpy(text.data(), "?", 2);
  }
  if (error == NO_ANSWER) {
    link_platform::note_failed_address(text.data(), nullptr);
    return;
  }
  std::array<char, link_platform::REASON_TEXT_ROOM> reason{};
  error_text(error, reason);
  link_platform::note_failed_address(text.data(), reason.data());
}

// A blocking socket connected to the address, or INVALID_SOCKET after
// telling why not.
SOCKET connect_to(const sockaddr_storage& address, int length) {
  const SOCKET handle = socket(address.ss_family, SOCK_STREAM, IPPROTO_TCP);
  const int error =
      handle == INVALID_SOCKET ? WSAGetLastError() : connect_within(handle, address, length);
  if (error == 0) {
    return handle;
  }
  if (handle != INVALID_SOCKET) {
    closesocket(handle);
  }
  note_failure(address, length, error);
  return INVALID_SOCKET;
}

} // namespace

void link_prepare_process() {
  // Nothing to do: a socket is a handle of its own kind, never one of the C
  // runtime's descriptor numbers, so a closed standard stream cannot hand
  // its number to the connection; and there is no SIGPIPE.
}

bool link_output_was_closed() {
  const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  return output == nullptr || output == INVALID_HANDLE_VALUE;
}

bool link_output_writable_within(std::int32_t wait_ms) {
  // Windows cannot wait on a console or pipe handle for room, and its
  // standard handles do not refuse a write for want of it; a short pause
  // stands in, so that a caller that retries does not spin.
  constexpr std::int32_t PAUSE_MS = 10;
  Sleep(static_cast<DWORD>(std::clamp(wait_ms, 0, PAUSE_MS)));
  return true;
}

// Windows has no journal.
bool link_error_is_journal() {
  return false;
}

namespace link_platform {

LinkSocket connect_socket(const char* host, std::uint16_t port) {
  if (WSAStartup(WINSOCK_VERSION_2_2, &winsock_data) != 0) {
    return NO_LINK_SOCKET;
  }
  Candidates found;
  if (resolve(host, port, found)) {
    for (std::size_t i = 0; i < found.count; ++i) {
      const SOCKET handle = connect_to(found.address[i], found.length[i]);
      if (handle != INVALID_SOCKET) {
        acknowledge_at_once(handle);
        return static_cast<LinkSocket>(handle);
      }
    }
  }
  WSACleanup();
  return NO_LINK_SOCKET;
}

// One select on the link's socket alone; false on a time-out or a failure.
bool readable_within(std::int32_t wait_ms) {
  fd_set readable;
  readable.fd_count = 1;
  readable.fd_array[0] = native_socket();
  const std::int32_t wait = wait_ms > 0 ? wait_ms : 0;
  timeval timeout{wait / 1000, (wait % 1000) * 1000};
  const int ready = select(static_cast<int>(link_socket), &readable, nullptr, nullptr, &timeout);
  return ready != 0 && ready != SOCKET_ERROR;
}

std::int32_t receive(std::uint8_t* buffer, std::int32_t count) {
  // WSAECONNRESET, WSAECONNABORTED and the like: the peer broke off.
  // Windows Sockets takes its bytes as char.
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast)
  const int received = recv(native_socket(), reinterpret_cast<char*>(buffer), count, 0);
  return received == SOCKET_ERROR ? RECEIVE_FAILED : received;
}

std::int32_t peek() {
  char byte = 0;
  const int peeked = recv(native_socket(), &byte, 1, MSG_PEEK);
  if (peeked != SOCKET_ERROR) {
    return peeked;
  }
  return WSAGetLastError() == WSAEWOULDBLOCK ? RECEIVE_AGAIN : RECEIVE_FAILED;
}

std::int32_t send_bytes(const std::uint8_t* buffer, std::int32_t length) {
  // Windows Sockets takes its bytes as char.
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast)
  const int sent = send(native_socket(), reinterpret_cast<const char*>(buffer), length, 0);
  if (sent == SOCKET_ERROR) {
    last_send_error = WSAGetLastError();
    return -1;
  }
  return sent;
}

bool shut_send_side() {
  return shutdown(native_socket(), SD_SEND) != SOCKET_ERROR;
}

// A link that never came up has already stopped Windows Sockets (see
// connect_socket), and link.cpp closes only a socket that is there: a
// second WSACleanup would take away a start made by someone else in the
// process.
void close_socket() {
  shutdown(native_socket(), SD_SEND);
  closesocket(native_socket());
  WSACleanup();
}

// Whether a reset has reached the connection. Windows keeps it as the
// socket's pending error; Wine's recv gives the end of stream for a reset
// and tells the reset only as POLLERR.
bool reset_seen() {
  int error = 0;
  int size = sizeof error;
  // Windows Sockets hands option values over as char.
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast)
  if (getsockopt(native_socket(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size) ==
          0 &&
      error != 0) {
    return true;
  }
  WSAPOLLFD state{native_socket(), POLLRDNORM, 0};
  return WSAPoll(&state, 1, 0) == 1 && (state.revents & POLLERR) != 0;
}

// SIO_TCP_INFO's state where Windows answers it (10 1703 and later);
// elsewhere (Wine, older releases) only a reset shows, as reset_seen tells
// it, and an end of stream behind unread bytes shows once they are read.
LinkStatus peer_end() {
  TcpInfoV0 info{};
  DWORD version = 0;
  DWORD returned = 0;
  if (WSAIoctl(native_socket(), TCP_INFO_CONTROL, &version, sizeof version, &info, sizeof info,
               &returned, nullptr, nullptr) == 0 &&
      returned >= sizeof info.state) {
    if (info.state == TCP_STATE_CLOSE_WAIT) {
      return LINK_CLOSED;
    }
    if (info.state == TCP_STATE_CLOSED) {
      return LINK_BROKEN;
    }
    return LINK_UP;
  }
  return reset_seen() ? LINK_BROKEN : LINK_UP;
}

// Wine passes Linux's EPIPE for a send after the peer's end and its reset
// on as WSAESHUTDOWN; any other failure is taken for a reset.
bool send_met_end() {
  return last_send_error == WSAESHUTDOWN;
}

} // namespace link_platform
