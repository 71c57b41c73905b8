// Standard output, written so that nothing is lost on the way: the one
// writer of both programs' lines.
//
// The stream is unbuffered: C libraries drop what a buffered flush could
// not write, where an unbuffered write reports how much went out, and the
// rest can be written again. A non-blocking standard output (O_NONBLOCK,
// inherited from whoever started the program) that is full refuses with
// EAGAIN; that is a reader that is slow, not gone, so the writer waits for
// room as a blocking write would, and gives up the wait only when the link
// goes down meanwhile.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <utility>

#include "console.hpp"
#include "link.hpp"
#include "process_platform.hpp"

namespace {

constexpr std::int32_t ROOM_WAIT_SLICE_MS = 1000;

int failed_with = 0;
bool room_given_up = false;
std::chrono::steady_clock::duration longest_write{};

struct Gathered {
  bool on = false;
  std::size_t length = 0;
  std::array<char, GATHERED_OUTPUT_ROOM> text{};
};
constinit Gathered gathered{}; // NOLINT(cert-err58-cpp)

// Waits for standard output to take more, the link looked at between
// slices; false when the link went down first. The TCP state tells an end
// that waits behind reports not yet read, which a look at the next byte
// would never reach while the output holds the reading up.
bool wait_for_room() {
  while (!process_platform::output_writable_within(ROOM_WAIT_SLICE_MS)) {
    if (link_check() != LINK_UP || link_peer_ended()) {
      room_given_up = true;
      return false;
    }
  }
  return true;
}

bool write_all(const char* text, std::size_t length) {
  std::size_t done = 0;
  while (done < length) {
    errno = 0;
    done += std::fwrite(text + done, 1, length - done, stdout);
    if (done == length) {
      break;
    }
    const int error = errno;
    if (error != EAGAIN && error != EINTR) {
      failed_with = error != 0 ? error : EIO;
      return false;
    }
    std::clearerr(stdout);
    if (error == EAGAIN && !wait_for_room()) {
      return false;
    }
  }
  return true;
}

// Every write of standard output, timed.
bool write_timed(const char* text, std::size_t length) {
  const auto started = std::chrono::steady_clock::now();
  const bool written = write_all(text, length);
  longest_write = std::max(longest_write, std::chrono::steady_clock::now() - started);
  return written;
}

} // namespace

void prepare_output() {
  failed_with = 0;
  room_given_up = false;
  longest_write = {};
  gathered.on = false;
  gathered.length = 0;
  // Cannot fail: a valid mode, no buffer.
  std::setvbuf(stdout, nullptr, _IONBF, 0); // NOLINT(cert-err33-c)
}

bool write_output(const char* text, std::size_t length) {
  if (failed_with != 0 || room_given_up) {
    return false;
  }
  if (!gathered.on) {
    return write_timed(text, length);
  }
  if (length > gathered.text.size() - gathered.length && !flush_output()) {
    return false;
  }
  if (length > gathered.text.size()) {
    return write_timed(text, length);
  }
  std::memcpy(gathered.text.data() + gathered.length, text, length);
  gathered.length += length;
  return true;
}

bool flush_output() {
  if (gathered.length == 0) {
    return true;
  }
  const std::size_t length = std::exchange(gathered.length, 0);
  if (failed_with != 0 || room_given_up) {
    return false;
  }
  return write_timed(gathered.text.data(), length);
}

void gather_output(bool on) {
  if (!on) {
    flush_output();
  }
  gathered.on = on;
}

// A C-style variadic function, since only such carries printf's format
// check; va_list is an array on some platforms, and va_start and va_end
// take it.
// NOLINTBEGIN(cert-dcl50-cpp, cppcoreguidelines-pro-bounds-array-to-pointer-decay)
void print_output(const char* format, ...) {
  std::array<char, OUTPUT_TEXT_ROOM> text{};
  std::va_list values{};
  va_start(values, format);
  const int length = std::vsnprintf(text.data(), text.size(), format, values);
  va_end(values);
  if (length > 0) {
    write_output(text.data(), std::min(static_cast<std::size_t>(length), text.size() - 1));
  }
}
// NOLINTEND(cert-dcl50-cpp, cppcoreguidelines-pro-bounds-array-to-pointer-decay)

int output_failure() {
  return failed_with;
}

bool output_given_up_for_link() {
  return room_given_up;
}

int output_lost_reason() {
  return room_given_up ? EAGAIN : failed_with;
}

std::chrono::steady_clock::duration take_output_stall() {
  const auto longest = longest_write;
  longest_write = {};
  return longest;
}
