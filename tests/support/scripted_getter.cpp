#include "scripted_getter.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace codec_test {
namespace {

struct GetterScript {
  std::vector<Bytes> chunks;
  std::size_t chunk = 0;  // the chunk that the next call reads from
  std::size_t offset = 0; // bytes of it already handed out
  std::vector<std::int32_t> asked;
};

GetterScript script;

} // namespace

void script_getter(std::vector<Bytes> chunks) {
  script = GetterScript{};
  script.chunks = std::move(chunks);
}

std::int32_t scripted_get(void* /*context*/, std::uint8_t* buffer, std::int32_t count) {
  script.asked.push_back(count);
  // The codec promises at least one byte asked for.
  EXPECT_GE(count, 1) << "getter asked for " << count << " bytes";
  if (count < 1 || script.chunk >= script.chunks.size()) {
    return 0;
  }
  const Bytes& chunk = script.chunks[script.chunk];
  const std::size_t left = chunk.size() - script.offset;
  const std::size_t given = std::min(left, static_cast<std::size_t>(count));
  if (given > 0) {
    std::memcpy(buffer, chunk.data() + script.offset, given);
  }
  script.offset += given;
  if (script.offset == chunk.size()) {
    ++script.chunk;
    script.offset = 0;
  }
  return static_cast<std::int32_t>(given);
}

bool scripted_waiting() {
  return script.chunk < script.chunks.size() && script.offset < script.chunks[script.chunk].size();
}

const std::vector<std::int32_t>& getter_asked() {
  return script.asked;
}

std::size_t getter_unread() {
  std::size_t unread = 0;
  for (std::size_t i = script.chunk; i < script.chunks.size(); ++i) {
    unread += script.chunks[i].size();
  }
  // Takes off what the current chunk has already given. The offset is 0 once the script is
  // exhausted, so this cannot wrap below zero.
  return unread - script.offset;
}

} // namespace codec_test
