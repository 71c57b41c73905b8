// The broker link's verbs over Windows Sockets 2.2 (link_platform.hpp), and
// what a program's process needs of Windows (process_platform.hpp).
#include <winsock2.h>
// After winsock2.h, which it builds on.
#include <mstcpip.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <utility>

#include "link_platform.hpp"
#include "process_platform.hpp"
#include "windows_message.hpp"

namespace {

constexpr WORD WINSOCK_VERSION_2_2 = 0x0202;

// What the resolver is asked for (flags, family, socket type, protocol,
// the rest empty): addresses of either family, for TCP, the port given as
// a number.
constexpr addrinfo RESOLVER_HINTS{
    AI_NUMERICSERV, AF_UNSPEC, SOCK_STREAM, IPPROTO_TCP, {}, {}, {}, {}};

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
constexpr std::int32_t TCP_STATE_CLOSED_CODE = 0;
constexpr std::int32_t TCP_STATE_CLOSE_WAIT_CODE = 7;

// WSAGetLastError() of the last send that failed.
int last_send_error = 0;

// connect_within's result when nothing answered in time; else 0 or the
// Windows Sockets error.
constexpr int NO_ANSWER = -1;

// connect, given CONNECT_WAIT_MS to succeed: a connection that nothing answers
// (SYNs dropped by a firewall, a full accept queue) would otherwise hold
// the program for the system's own SYN retries. The socket is blocking
// again afterwards. 0, NO_ANSWER or the error.
int connect_within(SOCKET handle, const sockaddr* address, int length) {
  u_long non_blocking = 1;
  if (ioctlsocket(handle, FIONBIO, &non_blocking) == SOCKET_ERROR) {
    return WSAGetLastError();
  }
  const bool at_once = connect(handle, address, length) == 0;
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
  if (!windows_message(static_cast<DWORD>(error), text)) {
    std::snprintf(text.data(), text.size(), "error %d", error);
  }
}

// Tells link.cpp which address failed and why.
void note_failure(const addrinfo& entry, int error) {
  std::array<char, link_platform::ADDRESS_TEXT_ROOM> text{};
  if (getnameinfo(entry.ai_addr, static_cast<socklen_t>(entry.ai_addrlen), text.data(),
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

} // namespace

namespace process_platform {

void prepare() {
  // Nothing to do: a socket is a handle of its own kind, never one of the C
  // runtime's descriptor numbers, so a closed standard stream cannot hand
  // its number to the connection; and there is no SIGPIPE.
}

bool output_was_closed() {
  const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  return output == nullptr || output == INVALID_HANDLE_VALUE;
}

bool output_writable_within(std::int32_t wait_ms) {
  // Windows cannot wait on a console or pipe handle for room, and its
  // standard handles do not refuse a write for want of it; a short pause
  // stands in, so that a caller that retries does not spin.
  constexpr std::int32_t PAUSE_MS = 10;
  Sleep(static_cast<DWORD>(std::clamp(wait_ms, 0, PAUSE_MS)));
  return true;
}

// Windows has no journal.
bool error_is_journal() {
  return false;
}

} // namespace process_platform

namespace link_platform {

bool start_sockets() {
  return WSAStartup(WINSOCK_VERSION_2_2, &winsock_data) == 0;
}

void stop_sockets() {
  WSACleanup();
}

addrinfo* resolve(const char* host, const char* service) {
  addrinfo* list = nullptr;
  const int resolved = getaddrinfo(host, service, &RESOLVER_HINTS, &list);
  if (resolved != 0) {
    std::array<char, REASON_TEXT_ROOM> reason{};
    error_text(resolved, reason);
    note_unresolved(reason.data());
    return nullptr;
  }
  return list;
}

LinkSocket connect_next(const addrinfo*& entry) {
  const addrinfo& address = *std::exchange(entry, entry->ai_next);
  const SOCKET handle = socket(address.ai_family, address.ai_socktype, address.ai_protocol);
  const int error = handle == INVALID_SOCKET ? WSAGetLastError()
                                             : connect_within(handle, address.ai_addr,
                                                              static_cast<int>(address.ai_addrlen));
  if (error == 0) {
    acknowledge_at_once(handle);
    return static_cast<LinkSocket>(handle);
  }
  if (handle != INVALID_SOCKET) {
    closesocket(handle);
  }
  note_failure(address, error);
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

// The acknowledgement frequency is set once, at the connect: nothing to
// renew per send.
std::int32_t send_bytes(const std::uint8_t* buffer, std::int32_t length, bool /*quick_ack*/) {
  // Windows Sockets takes its bytes as char.
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast)
  const int sent = send(native_socket(), reinterpret_cast<const char*>(buffer), length, 0);
  if (sent == SOCKET_ERROR) {
    last_send_error = WSAGetLastError();
    return -1;
  }
  return sent;
}

void send_at_once() {
  const BOOL on = TRUE;
  // Windows Sockets takes its option values as char.
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast)
  setsockopt(native_socket(), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on),
             sizeof on);
}

bool shut_send_side() {
  return shutdown(native_socket(), SD_SEND) != SOCKET_ERROR;
}

// A link that never came up has already stopped Windows Sockets
// (link.cpp's open stops it when no address connected), and link.cpp
// closes only a socket that is there: a second WSACleanup would take away a
// start made by someone else in the process.
void close_socket() {
  closesocket(native_socket());
  WSACleanup();
}

void free_addresses(addrinfo* first) {
  freeaddrinfo(first);
}

// Windows keeps a reset as the socket's pending error, without telling
// whether the peer's end of stream came before it; Wine's recv gives the
// end of stream for a reset and tells the reset only as POLLERR.
PendingError pending_error() {
  int error = 0;
  int size = sizeof error;
  // Windows Sockets hands option values over as char.
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast)
  if (getsockopt(native_socket(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size) ==
          0 &&
      error != 0) {
    return PENDING_RESET;
  }
  WSAPOLLFD state{native_socket(), POLLRDNORM, 0};
  return WSAPoll(&state, 1, 0) == 1 && (state.revents & POLLERR) != 0 ? PENDING_RESET
                                                                      : PENDING_NONE;
}

// SIO_TCP_INFO's state where Windows answers it (10 1703 and later);
// elsewhere (Wine, older releases) only a reset shows, as pending_error
// tells it, and an end of stream behind unread bytes shows once they are
// read.
TcpState tcp_state() {
  TcpInfoV0 info{};
  DWORD version = 0;
  DWORD returned = 0;
  if (WSAIoctl(native_socket(), TCP_INFO_CONTROL, &version, sizeof version, &info, sizeof info,
               &returned, nullptr, nullptr) != 0 ||
      returned < sizeof info.state) {
    return TCP_STATE_UNKNOWN;
  }
  if (info.state == TCP_STATE_CLOSE_WAIT_CODE) {
    return TCP_STATE_PEER_ENDED;
  }
  return info.state == TCP_STATE_CLOSED_CODE ? TCP_STATE_CLOSED : TCP_STATE_OPEN;
}

// Wine passes Linux's EPIPE for a send after the peer's end and its reset
// on as WSAESHUTDOWN; any other failure is taken for a reset.
bool send_met_end() {
  return last_send_error == WSAESHUTDOWN;
}

} // namespace link_platform
