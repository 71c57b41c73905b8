/* The gateway scripts/bench plays: numbered light reports, QoS 0, each sent
 * at its due time, with the time it really went and how late that was, so
 * that a late publisher shows as such and not as a slow client.
 *
 *   report_pub PORT TOPIC RATE COUNT TIMES
 *
 * Report n carries n: its low 16 bits in the reading (little-endian), the
 * rest added to the status byte. RATE reports a second, the first 100 ms
 * after the CONNACK; RATE 0 sends all COUNT in one go (a burst). TIMES gets
 * one line "n SENT_NS LATE_NS" per report (CLOCK_MONOTONIC; in a burst
 * every report has the time of the first write). Exit status 0, 1 when the
 * broker was not reached or did not accept, 2 on a bad command line. */
#define _GNU_SOURCE
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "loopback.h"

enum { PAYLOAD = 9, MOST_TOPIC = 100, WAIT_MS = 2000 };

static const unsigned char HEAD[] = {0x0A, 0x00, 0xFF, 0x12, 0x34, 0x56, 0x01};
static const unsigned char CONNECT[] = {0x10, 0x19, 0x00, 0x04, 'M',  'Q', 'T', 'T', 0x04,
                                        0x02, 0x00, 0x3C, 0x00, 0x0D, 'b', 'e', 'n', 'c',
                                        'h',  '-',  'r',  'e',  'p',  'o', 'r', 't', 's'};

static int64_t now_ns(void) {
  struct timespec at;
  clock_gettime(CLOCK_MONOTONIC, &at);
  return (int64_t)at.tv_sec * 1000000000 + at.tv_nsec;
}

/* The PUBLISH of report n into packet; its length. */
static size_t report(unsigned char* packet, const char* topic, size_t topic_length, long n) {
  packet[0] = 0x30;
  packet[1] = (unsigned char)(2 + topic_length + PAYLOAD);
  packet[2] = (unsigned char)(topic_length >> 8);
  packet[3] = (unsigned char)(topic_length & 0xFF);
  memcpy(packet + 4, topic, topic_length);
  unsigned char* payload = packet + 4 + topic_length;
  memcpy(payload, HEAD, sizeof HEAD);
  payload[6] = (unsigned char)(HEAD[6] + (n >> 16));
  payload[7] = (unsigned char)(n & 0xFF);
  payload[8] = (unsigned char)((n >> 8) & 0xFF);
  return 4 + topic_length + PAYLOAD;
}

int main(int argc, char** argv) {
  if (argc != 6) {
    fputs("usage: report_pub PORT TOPIC RATE COUNT TIMES\n", stderr);
    return 2;
  }
  const char* topic = argv[2];
  const size_t topic_length = strlen(topic);
  const double rate = strtod(argv[3], NULL);
  const long count = strtol(argv[4], NULL, 10);
  if (topic_length == 0 || topic_length > MOST_TOPIC || rate < 0 || count <= 0) {
    return 2;
  }
  const size_t packet_size = 4 + topic_length + PAYLOAD;
  int64_t* sent = calloc((size_t)count, sizeof *sent);
  int64_t* late = calloc((size_t)count, sizeof *late);
  unsigned char* packets = calloc(rate > 0 ? 1 : (size_t)count, packet_size);
  if (!sent || !late || !packets) {
    return 1;
  }
  /* Wake at the due time, not up to 50 us after it. */
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);

  const int fd = connect_loopback(argv[1]);
  const int one = 1;
  if (fd < 0 || setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0 ||
      !send_all(fd, CONNECT, sizeof CONNECT)) {
    perror("report_pub: the broker");
    return 1;
  }
  unsigned char answer[4];
  struct pollfd waiting = {fd, POLLIN, 0};
  if (poll(&waiting, 1, WAIT_MS) != 1 || recv(fd, answer, sizeof answer, MSG_WAITALL) != 4 ||
      answer[0] != 0x20 || answer[3] != 0) {
    fputs("report_pub: no CONNACK\n", stderr);
    return 1;
  }

  if (rate == 0) {
    size_t length = 0;
    for (long n = 0; n < count; ++n) {
      length += report(packets + length, topic, topic_length, n);
    }
    const int64_t start = now_ns();
    if (!send_all(fd, packets, length)) {
      return 1;
    }
    for (long n = 0; n < count; ++n) {
      sent[n] = start;
    }
  } else {
    const int64_t start = now_ns() + 100000000;
    for (long n = 0; n < count; ++n) {
      const int64_t due = start + (int64_t)((double)n * 1e9 / rate);
      const struct timespec at = {(time_t)(due / 1000000000), (long)(due % 1000000000)};
      while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, NULL) != 0) {
      }
      const size_t length = report(packets, topic, topic_length, n);
      sent[n] = now_ns();
      late[n] = sent[n] - due;
      if (!send_all(fd, packets, length)) {
        return 1;
      }
    }
  }
  static const unsigned char DISCONNECT[] = {0xE0, 0x00};
  send_all(fd, DISCONNECT, sizeof DISCONNECT);
  close(fd);

  FILE* out = fopen(argv[5], "w");
  if (!out) {
    return 1;
  }
  for (long n = 0; n < count; ++n) {
    fprintf(out, "%ld %lld %lld\n", n, (long long)sent[n], (long long)late[n]);
  }
  return fclose(out) == 0 ? 0 : 1;
}
