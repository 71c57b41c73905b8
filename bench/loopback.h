/* What scripts/bench's C clients share: a TCP connection to the broker on
 * 127.0.0.1, and a send that goes on until every byte is sent. */
#ifndef BENCH_LOOPBACK_H
#define BENCH_LOOPBACK_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

/* The connected socket, or -1. */
static inline int connect_loopback(const char* port) {
  struct sockaddr_in broker;
  memset(&broker, 0, sizeof broker);
  broker.sin_family = AF_INET;
  broker.sin_port = htons((unsigned short)strtoul(port, NULL, 10));
  broker.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int fd = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (fd >= 0 && connect(fd, (const struct sockaddr*)&broker, sizeof broker) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

/* 1 once all `length` bytes are sent, 0 when the connection failed first. */
static inline int send_all(int fd, const unsigned char* bytes, size_t length) {
  while (length > 0) {
    const ssize_t sent = send(fd, bytes, length, MSG_NOSIGNAL);
    if (sent <= 0) {
      return 0;
    }
    bytes += sent;
    length -= (size_t)sent;
  }
  return 1;
}

#endif
