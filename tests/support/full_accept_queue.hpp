// A listener on 127.0.0.1:port with an accept queue of one, which nothing
// ever accepts, filled first: the kernel then drops every SYN to it, as a
// firewall that drops connection attempts does. For tests of a connect
// that is never answered. POSIX only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

class FullAcceptQueue {
public:
  explicit FullAcceptQueue(std::uint16_t port) : port_(port) {
    // Close-on-exec, as every socket of the test peers: the program that
    // the test starts must not hold this listener or its clients.
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    const sockaddr_in address = listening_address();
    if (bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 0) != 0) {
      return;
    }
    // Linux takes one more connection than the backlog says.
    for (int i = 0; i < 8 && connects_at_once(); ++i) {
    }
    full_ = !connects_at_once();
  }
  FullAcceptQueue(const FullAcceptQueue&) = delete;
  FullAcceptQueue& operator=(const FullAcceptQueue&) = delete;
  ~FullAcceptQueue() {
    for (const int fd : clients_) {
      close(fd);
    }
    close(listener_);
  }

  // Every connect made now goes unanswered.
  bool full() const { return full_; }

private:
  sockaddr_in listening_address() const {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
  }

  // A connect of our own: true when it completes within half a second.
  // The socket is kept, completed or not, so that it holds its place.
  bool connects_at_once() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    clients_.push_back(fd);
    const sockaddr_in address = listening_address();
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      return true;
    }
    pollfd waiting{fd, POLLOUT, 0};
    return poll(&waiting, 1, 500) == 1;
  }

  std::uint16_t port_;
  int listener_ = -1;
  std::vector<int> clients_;
  bool full_ = false;
};
