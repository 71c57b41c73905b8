/* The floor of scripts/bench's report figures: the least a subscriber can
 * do to print sensorwatch's light lines, in plain C. It takes whatever is
 * waiting in one read of up to 64 KiB, frames every packet of it from
 * memory, and writes the lines of that read in one write. No keep-alive (0),
 * so it never pings.
 *
 *   sub_floor PORT GATEWAY
 *
 * Subscribes to GATEWAY/LIGHT/RES, /TEMPERATURE/RES and /IO/RES at QoS 0 as
 * client "floor1" and prints each light report as sensorwatch does
 * ("Rx Mac: a 0 ff 12 34 56 Status: 1, Light value: 300"); other reports
 * it reads and drops. Runs until the broker ends the stream or it is
 * stopped; exit status 1 when the broker was not reached. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "loopback.h"

enum { CHUNK = 64 * 1024, GATEWAY = 12, REPORT = 9, LINE_MOST = 64 };

static unsigned char in[CHUNK];
/* Each packet of a read makes at most one line; a packet is at least 2 bytes. */
static char out[CHUNK / 2 * LINE_MOST];

static char* put_number(char* at, unsigned value, unsigned base) {
  char digits[12];
  int n = 0;
  do {
    digits[n++] = "0123456789abcdef"[value % base];
    value /= base;
  } while (value);
  while (n) {
    *at++ = digits[--n];
  }
  return at;
}

static char* put_text(char* at, const char* text) {
  const size_t length = strlen(text);
  memcpy(at, text, length);
  return at + length;
}

static char* light_line(char* at, const unsigned char* payload) {
  at = put_text(at, "Rx Mac: ");
  for (int i = 0; i < 6; ++i) {
    at = put_number(at, payload[i], 16);
    *at++ = ' ';
  }
  at = put_text(at, "Status: ");
  at = put_number(at, payload[6], 10);
  at = put_text(at, ", Light value: ");
  at = put_number(at, (unsigned)payload[7] | (unsigned)payload[8] << 8, 10);
  *at++ = '\n';
  return at;
}

int main(int argc, char** argv) {
  if (argc != 3 || strlen(argv[2]) != GATEWAY) {
    fputs("usage: sub_floor PORT GATEWAY\n", stderr);
    return 2;
  }
  static const char* const kinds[] = {"/LIGHT/RES", "/TEMPERATURE/RES", "/IO/RES"};
  char light[GATEWAY + 16];
  memcpy(light, argv[2], GATEWAY);
  strcpy(light + GATEWAY, kinds[0]);
  const size_t light_length = strlen(light);

  unsigned char subscribe[128];
  size_t length = 2;
  subscribe[length++] = 0x00;
  subscribe[length++] = 0x01; /* packet identifier */
  for (int k = 0; k < 3; ++k) {
    const size_t topic_length = GATEWAY + strlen(kinds[k]);
    subscribe[length++] = 0x00;
    subscribe[length++] = (unsigned char)topic_length;
    memcpy(subscribe + length, argv[2], GATEWAY);
    memcpy(subscribe + length + GATEWAY, kinds[k], strlen(kinds[k]));
    length += topic_length;
    subscribe[length++] = 0x00; /* QoS 0 */
  }
  subscribe[0] = 0x82;
  subscribe[1] = (unsigned char)(length - 2);
  static const unsigned char CONNECT[] = {0x10, 0x12, 0x00, 0x04, 'M', 'Q', 'T', 'T', 0x04, 0x02,
                                          0x00, 0x00, 0x00, 0x06, 'f', 'l', 'o', 'o', 'r',  '1'};

  const int fd = connect_loopback(argv[1]);
  if (fd < 0 || !send_all(fd, CONNECT, sizeof CONNECT) || !send_all(fd, subscribe, length)) {
    return 1;
  }
  size_t have = 0;
  for (;;) {
    const ssize_t got = recv(fd, in + have, sizeof in - have, 0);
    if (got <= 0) {
      return got == 0 ? 0 : 1;
    }
    have += (size_t)got;
    size_t at = 0;
    char* line = out;
    for (;;) {
      /* The fixed header: type, then a remaining length of 1 to 4 bytes. */
      size_t remaining = 0, head = 1;
      unsigned shift = 0;
      int whole = 0;
      while (at + head < have && head <= 4) {
        const unsigned char byte = in[at + head++];
        remaining |= (size_t)(byte & 0x7F) << shift;
        shift += 7;
        if (!(byte & 0x80)) {
          whole = 1;
          break;
        }
      }
      if (!whole || at + head + remaining > have) {
        break;
      }
      const unsigned char* body = in + at + head;
      if ((in[at] & 0xF0) == 0x30 && remaining >= 2) {
        const size_t topic_length = (size_t)body[0] << 8 | body[1];
        const size_t qos_bytes = (in[at] & 0x06) ? 2 : 0;
        if (2 + topic_length + qos_bytes + REPORT <= remaining && topic_length == light_length &&
            memcmp(body + 2, light, light_length) == 0) {
          line = light_line(line, body + 2 + topic_length + qos_bytes);
        }
      }
      at += head + remaining;
    }
    if (line > out && write(1, out, (size_t)(line - out)) != line - out) {
      return 1;
    }
    memmove(in, in + at, have - at);
    have -= at;
  }
}
