// The broker link over Windows Sockets 2.2.
#include <winsock2.h>
#include <ws2tcpip.h>

#include "link_shared.hpp"

namespace {

constexpr WORD WINSOCK_VERSION_2_2 = 0x0202;
constexpr long READ_WAIT_SECONDS = 1;

WSADATA winsock_data;
SOCKET native_socket() {
  return static_cast<SOCKET>(link_socket);
}

} // namespace

BrokerAddress broker_address = link_shared::make_broker_address();
LinkSocket link_socket = NO_LINK_SOCKET;

void link_prepare_process() {
  // Nothing to do: a socket is a handle of its own kind, never one of the C
  // runtime's descriptor numbers, so a closed standard stream cannot hand
  // its number to the connection; and there is no SIGPIPE.
}

void link_open() {
  link_shared::status = LINK_UNREACHABLE;
  if (WSAStartup(WINSOCK_VERSION_2_2, &winsock_data) != 0) {
    return;
  }
  const SOCKET handle = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (handle == INVALID_SOCKET) {
    WSACleanup();
    return;
  }
  link_socket = static_cast<LinkSocket>(handle);
  const sockaddr_in native = link_shared::to_sockaddr(broker_address);
  // The sockets API takes every address family as a sockaddr.
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast)
  if (connect(handle, reinterpret_cast<const sockaddr*>(&native), sizeof native) == SOCKET_ERROR) {
    closesocket(handle);
    link_socket = NO_LINK_SOCKET;
    WSACleanup();
    return;
  }
  link_shared::status = LINK_UP;
}

std::int32_t link_read(std::uint8_t* buffer, std::int32_t count) {
  if (link_socket == NO_LINK_SOCKET) {
    return 0;
  }
  fd_set readable;
  readable.fd_count = 1;
  readable.fd_array[0] = native_socket();
  timeval wait{READ_WAIT_SECONDS, 0};
  const int ready = select(static_cast<int>(link_socket), &readable, nullptr, nullptr, &wait);
  if (ready == 0 || ready == SOCKET_ERROR) {
    return 0;
  }
  // Windows Sockets takes its bytes as char.
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast)
  const int received = recv(native_socket(), reinterpret_cast<char*>(buffer), count, 0);
  if (received > 0) {
    return received;
  }
  link_shared::note_down(received == 0 ? LINK_CLOSED : LINK_BROKEN);
  return 0;
}

bool link_bytes_waiting() {
  if (link_socket == NO_LINK_SOCKET) {
    return false;
  }
  fd_set readable;
  readable.fd_count = 1;
  readable.fd_array[0] = native_socket();
  timeval no_wait{0, 0};
  return select(static_cast<int>(link_socket), &readable, nullptr, nullptr, &no_wait) > 0;
}

std::int32_t link_send(const std::uint8_t* buffer, std::int32_t length) {
  if (length <= 0 || link_socket == NO_LINK_SOCKET) {
    return 0;
  }
  // Windows Sockets takes its bytes as char.
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast)
  const int sent = send(native_socket(), reinterpret_cast<const char*>(buffer), length, 0);
  if (sent != SOCKET_ERROR) {
    return sent;
  }
  // A reset often reaches the program through a send, after which recv sees
  // only the end of the stream.
  link_shared::note_down(LINK_BROKEN);
  return -1;
}

void link_close() {
  // A link that never came up has already stopped Windows Sockets, and a
  // second WSACleanup would take away a start made by someone else in the
  // process.
  if (link_socket == NO_LINK_SOCKET) {
    return;
  }
  shutdown(native_socket(), SD_SEND);
  closesocket(native_socket());
  WSACleanup();
  link_socket = NO_LINK_SOCKET;
}
