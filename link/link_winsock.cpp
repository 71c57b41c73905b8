// The broker link over Windows Sockets 2.2.
#include <winsock2.h>
// After winsock2.h, which it builds on.
#include <mstcpip.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cstddef>

#include "link.hpp"

namespace {

// broker_address holds the family as link.cpp writes it.
static_assert(AF_INET == link_platform::IPV4_FAMILY);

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
  ULONG bytes_in_flight;
  // Cwnd to SynRetrans: not read.
  std::array<std::uint8_t, 56> after_in_flight; // cppcheck-suppress unusedStructMember
};
static_assert(offsetof(TcpInfoV0, bytes_in_flight) == 28 && sizeof(TcpInfoV0) == 88);
constexpr DWORD TCP_INFO_CONTROL = _WSAIORW(IOC_VENDOR, 39);
constexpr std::int32_t TCP_STATE_CLOSED = 0;
constexpr std::int32_t TCP_STATE_CLOSE_WAIT = 7;
constexpr std::int32_t TCP_STATE_TIME_WAIT = 10;

// Whether SIO_TCP_INFO answered in full each time it was asked on this
// connection; where it did not, link_finish watches for a reset instead.
bool tcp_info_whole = true;
// As in the POSIX layer: the peer's end was there before ours went out.
bool peer_ended_before_our_end = false;
// WSAGetLastError() of the last send that failed.
int last_send_error = 0;

bool read_tcp_info(TcpInfoV0& info) {
  DWORD version = 0;
  DWORD returned = 0;
  if (WSAIoctl(native_socket(), TCP_INFO_CONTROL, &version, sizeof version, &info, sizeof info,
               &returned, nullptr, nullptr) != 0 ||
      returned < sizeof info) {
    tcp_info_whole = false;
    return false;
  }
  return true;
}

// As in the POSIX layer: our end taken and nothing of ours unacknowledged.
bool peer_ended_after_us() {
  TcpInfoV0 info{};
  if (!read_tcp_info(info)) {
    return true;
  }
  const bool our_end_taken = info.state == TCP_STATE_CLOSED || info.state == TCP_STATE_TIME_WAIT;
  return our_end_taken && info.bytes_in_flight == 0;
}

// connect, given CONNECT_WAIT_MS to succeed: a connection that nothing answers
// (SYNs dropped by a firewall, a full accept queue) would otherwise hold
// the program for the system's own SYN retries. The socket is blocking
// again afterwards.
bool connect_within(SOCKET handle) {
  u_long non_blocking = 1;
  if (ioctlsocket(handle, FIONBIO, &non_blocking) == SOCKET_ERROR) {
    return false;
  }
  const auto native = link_platform::to_sockaddr<sockaddr_in>(broker_address);
  // The sockets API takes every address family as a sockaddr.
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast)
  bool connected = connect(handle, reinterpret_cast<const sockaddr*>(&native), sizeof native) == 0;
  if (!connected && WSAGetLastError() == WSAEWOULDBLOCK) {
    fd_set writable;
    writable.fd_count = 1;
    writable.fd_array[0] = handle;
    fd_set failed = writable;
    constexpr std::int32_t wait_ms = link_platform::CONNECT_WAIT_MS;
    timeval timeout{wait_ms / 1000, (wait_ms % 1000) * 1000};
    const int ready = select(0, nullptr, &writable, &failed, &timeout);
    connected = ready > 0 && writable.fd_count == 1;
  }
  u_long blocking = 0;
  return ioctlsocket(handle, FIONBIO, &blocking) != SOCKET_ERROR && connected;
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

LinkSocket connect_socket() {
  tcp_info_whole = true;
  peer_ended_before_our_end = false;
  if (WSAStartup(WINSOCK_VERSION_2_2, &winsock_data) != 0) {
    return NO_LINK_SOCKET;
  }
  const SOCKET handle = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (handle == INVALID_SOCKET) {
    WSACleanup();
    return NO_LINK_SOCKET;
  }
  if (!connect_within(handle)) {
    closesocket(handle);
    WSACleanup();
    return NO_LINK_SOCKET;
  }
  acknowledge_at_once(handle);
  return static_cast<LinkSocket>(handle);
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
  TcpInfoV0 info{};
  peer_ended_before_our_end = read_tcp_info(info) && info.state == TCP_STATE_CLOSE_WAIT;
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

bool peer_ended_first() {
  return peer_ended_before_our_end || !peer_ended_after_us();
}

bool tells_order() {
  return tcp_info_whole;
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

// Asked by the tests, which tell from it what a run could check.
// cppcheck-suppress unusedFunction
bool link_read_tcp_state() {
  return tcp_info_whole;
}
