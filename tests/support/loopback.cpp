#include "loopback.hpp"

#include "loopback_platform.hpp"

using namespace loopback_platform;

int LoopbackConnection::receive(std::span<std::uint8_t> into, std::chrono::milliseconds wait) {
  if (!is_open()) {
    return -2;
  }
  if (!wait_readable(handle_, wait)) {
    return -1;
  }
  const int got = receive_some(handle_, into);
  return got < 0 ? -2 : got;
}

bool LoopbackConnection::send(std::span<const std::uint8_t> bytes) {
  // The platform may take only part of the bytes: if 60 of 100 go out, the next round offers the
  // remaining 40.
  std::size_t done = 0;
  while (is_open() && done < bytes.size()) {
    const int sent = send_some(handle_, bytes.subspan(done));
    if (sent <= 0) {
      return false;
    }
    done += static_cast<std::size_t>(sent);
  }
  return done == bytes.size();
}

void LoopbackConnection::close() {
  if (is_open()) {
    shut_send(handle_);
    close_handle(std::exchange(handle_, -1));
  }
}

void LoopbackConnection::drop() {
  if (is_open()) {
    close_handle(std::exchange(handle_, -1));
  }
}

void LoopbackConnection::reset() {
  if (is_open()) {
    linger_zero(handle_);
    close_handle(std::exchange(handle_, -1));
  }
}

LoopbackListener::LoopbackListener(std::uint16_t port) : LoopbackListener("127.0.0.1", port) {}

LoopbackListener::LoopbackListener(const char* address, std::uint16_t port) {
  // In the body: port_'s own initializer would undo what listen_on set.
  handle_ = listen_on(address, port, port_);
}

LoopbackConnection LoopbackListener::accept(std::chrono::milliseconds wait) {
  if (!is_listening() || !wait_readable(handle_, wait)) {
    return LoopbackConnection{};
  }
  // A failed accept gives -1, which makes a connection that is not open.
  return LoopbackConnection{accept_one(handle_)};
}

void LoopbackListener::close() {
  if (is_listening()) {
    close_handle(std::exchange(handle_, -1));
  }
}
