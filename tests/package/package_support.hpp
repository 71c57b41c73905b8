// Helpers of the package tests: files, folders and the package tools.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "run_program.hpp"
#include "test_port.hpp"
#include "text_file.hpp"

namespace package_support {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline constexpr auto TOOL_TIMEOUT = std::chrono::milliseconds(120000);
inline constexpr auto WAIT = std::chrono::milliseconds(15000);

// The port of the test's own mosquitto, claimed for the test process and
// given to the programs with -p; 0 when the pool had none free (the
// broker then does not start and the case fails).
inline const std::uint16_t PACKAGE_PORT = own_test_port();

inline bool is_executable_file(const fs::path& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & S_IXOTH) != 0;
}

// The file in `dir` whose name starts with `prefix` and ends in `suffix`,
// or empty.
inline fs::path find_file(const fs::path& dir, const std::string& prefix,
                          const std::string& suffix) {
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(dir, ignored)) {
    const auto name = entry.path().filename().string();
    if (name.size() > prefix.size() + suffix.size() && name.starts_with(prefix) &&
        name.ends_with(suffix)) {
      return entry.path();
    }
  }
  return {};
}

// Every path under `root` whose name holds `word`.
inline std::vector<std::string> paths_naming(const fs::path& root, const std::string& word) {
  std::vector<std::string> found;
  std::error_code ignored;
  for (auto it = fs::recursive_directory_iterator(root, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    if (it->path().filename().string().find(word) != std::string::npos) {
      found.push_back(it->path().string());
    }
  }
  return found;
}

// A fresh folder under `parent`, removed when the holder goes.
class TempFolder {
public:
  explicit TempFolder(const fs::path& parent) {
    std::string pattern = (parent / "root-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) {
      path_ = pattern;
    }
  }
  ~TempFolder() {
    std::error_code ignored;
    if (!path_.empty()) {
      fs::remove_all(path_, ignored);
    }
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const fs::path& path() const { return path_; }

private:
  fs::path path_;
};

// A program's run, as one text for a failure message.
inline std::string describe(const ProgramResult& run) {
  return "exit " + std::to_string(run.exit_code) + (run.timed_out ? " (timed out)" : "") +
         "\n--- stdout\n" + run.out + "\n--- stderr\n" + run.err;
}

} // namespace package_support
