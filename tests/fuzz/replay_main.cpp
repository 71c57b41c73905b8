// Stands in for libFuzzer where it is not linked: feeds every file of the
// given files and folders to the target once. A build without clang thus
// still runs each seed through the target's checks (and its sanitizers).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

std::vector<std::uint8_t> file_bytes(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

int replay(const std::filesystem::path& path) {
  const std::vector<std::uint8_t> input = file_bytes(path);
  LLVMFuzzerTestOneInput(input.data(), input.size());
  return 1;
}

} // namespace

int main(int argc, char** argv) {
  int replayed = 0;
  for (int i = 1; i < argc; ++i) {
    const std::filesystem::path path(argv[i]);
    std::error_code error;
    if (std::filesystem::is_directory(path, error)) {
      for (const auto& entry : std::filesystem::directory_iterator(path)) {
        if (entry.is_regular_file()) {
          replayed += replay(entry.path());
        }
      }
    } else if (std::filesystem::is_regular_file(path, error)) {
      replayed += replay(path);
    }
  }
  std::printf("replayed %d inputs\n", replayed);
  // An empty or missing corpus would pass while testing nothing.
  return replayed > 0 ? 0 : 1;
}
