/* The least a one-shot command can cost: the exchange sensorpoke makes,
 * written as plainly as C and a static link allow, so that scripts/bench
 * can show sensorpoke's figures as ratios to it.
 *
 *   poke_limit PORT TOPIC B1 B2 B3 B4 B5 B6     (bytes in hexadecimal)
 *
 * Connects to 127.0.0.1:PORT, sends the CONNECT of client "pubme", reads
 * the CONNACK, sends a QoS 0 PUBLISH of the six bytes on TOPIC and a
 * PINGREQ in one send, waits for the PINGRESP (the broker answers in
 * order, so it has read the command), shuts the send side and waits for
 * the broker to end the stream. Prints nothing on success; exit status 0 when the broker
 * accepted the session, answered the PINGREQ and ended the stream, 1
 * otherwise. */
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "loopback.h"

enum { PAYLOAD = 6, PACKET = 200, WAIT_MS = 1000 };

static const unsigned char CONNECT[] = {0x10, 0x11, 0x00, 0x04, 'M', 'Q', 'T', 'T', 0x04, 0x02,
                                        0x00, 0x14, 0x00, 0x05, 'p', 'u', 'b', 'm', 'e'};

/* One recv after a wait of at most WAIT_MS: >0 bytes, 0 end of stream,
 * -1 an error or nothing in time. */
static ssize_t receive(int fd, unsigned char* into, size_t size) {
  struct pollfd waiting = {fd, POLLIN, 0};
  if (poll(&waiting, 1, WAIT_MS) <= 0) {
    return -1;
  }
  return recv(fd, into, size, 0);
}

int main(int argc, char** argv) {
  if (argc != 3 + PAYLOAD) {
    static const char usage[] = "usage: poke_limit PORT TOPIC B1 B2 B3 B4 B5 B6\n";
    (void)!write(2, usage, sizeof usage - 1);
    return 2;
  }
  const size_t topic_length = strlen(argv[2]);
  const size_t remaining = 2 + topic_length + PAYLOAD;
  if (remaining > 127) {
    return 2; /* one length byte is all this client writes */
  }
  unsigned char publish[PACKET];
  publish[0] = 0x30;
  publish[1] = (unsigned char)remaining;
  publish[2] = (unsigned char)(topic_length >> 8);
  publish[3] = (unsigned char)(topic_length & 0xFF);
  memcpy(publish + 4, argv[2], topic_length);
  for (int i = 0; i < PAYLOAD; ++i) {
    publish[4 + topic_length + (size_t)i] = (unsigned char)strtoul(argv[3 + i], NULL, 16);
  }

  const int fd = connect_loopback(argv[1]);
  if (fd < 0) {
    return 1;
  }
  unsigned char answer[PACKET];
  int ok = send(fd, CONNECT, sizeof CONNECT, MSG_NOSIGNAL) == (ssize_t)sizeof CONNECT;
  ok = ok && receive(fd, answer, 4) == 4 && answer[0] == 0x20 && answer[3] == 0;
  /* The PINGREQ goes in the PUBLISH's send: sent on its own it would wait,
   * by Nagle's rule, for the broker's delayed ACK of the PUBLISH (40 ms on
   * Linux), as nothing the broker sends back would carry that ACK sooner. */
  const size_t length = 2 + remaining + 2;
  publish[length - 2] = 0xC0;
  publish[length - 1] = 0x00;
  ok = ok && send(fd, publish, length, MSG_NOSIGNAL) == (ssize_t)length;
  ok = ok && receive(fd, answer, 2) == 2 && answer[0] == 0xD0 && answer[1] == 0;
  shutdown(fd, SHUT_WR);
  ssize_t got = 1;
  while (got > 0) {
    got = receive(fd, answer, sizeof answer);
  }
  close(fd);
  return ok && got == 0 ? 0 : 1;
}
