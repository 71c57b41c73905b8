// The broker link over Windows Sockets 2.2.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>

#include "broker_settings.hpp"
#include "link.hpp"

namespace {

constexpr WORD WINSOCK_VERSION_2_2 = 0x0202;
constexpr long READ_WAIT_SECONDS = 1;

WSADATA winsock_data;
LinkStatus status = LINK_NOT_OPENED;

BrokerAddress make_broker_address() {
  BrokerAddress address{};
  inet_pton(AF_INET, BROKER_ADDRESS_TEXT, address.address.data());
  address.family = AF_INET;
  address.port = htons(BROKER_PORT);
  return address;
}

sockaddr_in to_sockaddr(const BrokerAddress& address) {
  static_assert(sizeof(sockaddr_in) == sizeof(BrokerAddress));
  sockaddr_in native{};
  native.sin_family = address.family;
  native.sin_port = address.port;
  std::memcpy(&native.sin_addr, address.address.data(), address.address.size());
  return native;
}

SOCKET native_socket() {
  return static_cast<SOCKET>(link_socket);
}

} // namespace

BrokerAddress broker_address = make_broker_address();
LinkSocket link_socket = NO_LINK_SOCKET;

void link_open() {
  status = LINK_UNREACHABLE;
  if (WSAStartup(WINSOCK_VERSION_2_2, &winsock_data) != 0) {
    return;
  }
  const SOCKET handle = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (handle == INVALID_SOCKET) {
    WSACleanup();
    return;
  }
  link_socket = static_cast<LinkSocket>(handle);
  const sockaddr_in native = to_sockaddr(broker_address);
  if (connect(handle, reinterpret_cast<const sockaddr*>(&native), sizeof native) == SOCKET_ERROR) {
    closesocket(handle);
    link_socket = NO_LINK_SOCKET;
    WSACleanup();
    return;
  }
  status = LINK_UP;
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
  const int received = recv(native_socket(), reinterpret_cast<char*>(buffer), count, 0);
  if (received > 0) {
    return received;
  }
  // The first end that recv reports is the one kept: after a reset the
  // later reads see an end of stream, which would hide the break.
  if (status == LINK_UP) {
    status = received == 0 ? LINK_CLOSED : LINK_BROKEN;
  }
  return 0;
}

std::int32_t link_send(const std::uint8_t* buffer, std::int32_t length) {
  if (length <= 0 || link_socket == NO_LINK_SOCKET) {
    return 0;
  }
  const int sent = send(native_socket(), reinterpret_cast<const char*>(buffer), length, 0);
  if (sent != SOCKET_ERROR) {
    return sent;
  }
  // A reset often reaches the program through a send, after which recv sees
  // only the end of the stream.
  if (status == LINK_UP) {
    status = LINK_BROKEN;
  }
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

LinkStatus link_status() {
  return status;
}

const char* link_broker_text() {
  return BROKER_ADDRESS_TEXT;
}

std::uint16_t link_broker_port() {
  return BROKER_PORT;
}
