// A TCP peer on 127.0.0.1 (or another local address) for tests: a listener that accepts one
// connection at a time and a connection with timed reads, writes, a clean close and a reset. Tests
// stand on it to play the broker's side of the link. loopback.cpp writes it once over each
// platform's sockets (loopback_platform.hpp); what needs no socket is here.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <utility>

class LoopbackConnection {
public:
  LoopbackConnection() = default;
  explicit LoopbackConnection(std::intptr_t handle) : handle_(handle) {}
  LoopbackConnection(LoopbackConnection&& other) noexcept
      : handle_(std::exchange(other.handle_, -1)) {}
  LoopbackConnection& operator=(LoopbackConnection&& other) noexcept {
    if (this != &other) {
      close();
      handle_ = std::exchange(other.handle_, -1);
    }
    return *this;
  }
  LoopbackConnection(const LoopbackConnection&) = delete;
  LoopbackConnection& operator=(const LoopbackConnection&) = delete;
  ~LoopbackConnection() { close(); }

  bool is_open() const { return handle_ != -1; }
  // Bytes received within the wait: >0 a count, 0 the peer ended the
  // stream, -1 nothing arrived in time, -2 an error.
  int receive(std::span<std::uint8_t> into, std::chrono::milliseconds wait);
  // Writes every byte; false when the connection refused them.
  bool send(std::span<const std::uint8_t> bytes);
  // Ends the stream in order (FIN).
  void close();
  // Ends it with a reset (RST) instead of an orderly close.
  void reset();
  // Closes the socket at once, as a broker that drops a client does: its end
  // of stream goes out, and whatever the client sends, or had sent and was
  // still unread, is answered with a reset. Unlike close(), nothing the
  // client sends from now on is acknowledged as taken.
  void drop();

private:
  std::intptr_t handle_ = -1;
};

class LoopbackListener {
public:
  // Listens on 127.0.0.1:port; port 0 takes a free one.
  explicit LoopbackListener(std::uint16_t port);
  // Listens on `address`, numeric text of either family ("::1",
  // "fe80::1%lo" with its scope), and port.
  LoopbackListener(const char* address, std::uint16_t port);
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;
  ~LoopbackListener() { close(); }

  bool is_listening() const { return handle_ != -1; }
  std::uint16_t port() const { return port_; }
  // The next connection, or one that is not open when none came in time.
  LoopbackConnection accept(std::chrono::milliseconds wait);
  void close();

private:
  std::intptr_t handle_ = -1;
  std::uint16_t port_ = 0;
};
