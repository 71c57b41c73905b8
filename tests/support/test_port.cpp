#include "test_port.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

namespace {

struct Range {
  std::uint32_t first = 0;
  std::uint32_t last = 0;
};

bool parse_range(const std::string& text, Range& range) {
  const std::size_t dash = text.find('-');
  if (dash == std::string::npos) {
    return false;
  }
  char* end = nullptr;
  const unsigned long first = std::strtoul(text.c_str(), &end, 10);
  if (end != text.c_str() + dash) {
    return false;
  }
  const unsigned long last = std::strtoul(text.c_str() + dash + 1, &end, 10);
  if (*end != '\0' || first < 1024 || last > 65535 || first > last) {
    return false;
  }
  range = Range{static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(last)};
  return true;
}

Range pool() {
  Range range;
  const char* given = std::getenv("SENSORTOOLS_TEST_PORTS");
  if (given != nullptr && *given != '\0' && parse_range(given, range)) {
    return range;
  }
  parse_range(TEST_PORT_POOL, range);
  return range;
}

// The kernel's range for the local ports of outgoing connections.
Range ephemeral() {
  Range range{32768, 60999};
  std::ifstream file("/proc/sys/net/ipv4/ip_local_port_range");
  std::uint32_t low = 0;
  std::uint32_t high = 0;
  if (file >> low >> high) {
    range = Range{low, high};
  }
  return range;
}

// Whether a listener could bind 127.0.0.1:port now, as the tests' brokers
// do (SO_REUSEADDR: a connection of an earlier test in TIME_WAIT does not
// stand in the way, a listener does).
bool bindable(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return false;
  }
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the sockets API
  const bool bound = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return bound;
}

// Takes the port's lock for good (its descriptor stays open, close-on-exec
// so that no started program holds it); false when another process has it.
bool lock_port(const std::filesystem::path& folder, std::uint32_t port) {
  const std::string path = (folder / (std::to_string(port) + ".lock")).string();
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    return false;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return false;
  }
  return true;
}

std::mutex claim_mutex;

} // namespace

std::string test_port_pool() {
  const Range range = pool();
  return std::to_string(range.first) + "-" + std::to_string(range.last);
}

std::uint16_t claim_test_port() {
  const std::lock_guard lock(claim_mutex);
  const Range range = pool();
  const Range kernel = ephemeral();
  if (range.first == 0) {
    return 0;
  }
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / "sensortools-test-ports";
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  std::filesystem::permissions(folder, std::filesystem::perms::all, ignored);
  // Each process starts its search at a place of its own, so that tests
  // started together do not all queue for the first ports.
  const std::uint32_t size = range.last - range.first + 1;
  const std::uint32_t start = static_cast<std::uint32_t>(getpid()) % size;
  for (std::uint32_t step = 0; step < size; ++step) {
    const std::uint32_t port = range.first + (start + step) % size;
    if (port == 1883 || (port >= kernel.first && port <= kernel.last)) {
      continue;
    }
    if (lock_port(folder, port) && bindable(static_cast<std::uint16_t>(port))) {
      return static_cast<std::uint16_t>(port);
    }
    // A locked port that something still listens on stays locked by this
    // process, so that no other test takes it either.
  }
  return 0;
}

std::uint16_t own_test_port() {
  static const std::uint16_t port = claim_test_port();
  return port;
}
