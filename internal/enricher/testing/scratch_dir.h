#ifndef GLEANWRIGHT_ENRICHER_TESTING_SCRATCH_DIR_H_
#define GLEANWRIGHT_ENRICHER_TESTING_SCRATCH_DIR_H_

// Test helpers shared by the engine's and the runner's tests on every
// platform (header only, so the Windows suite can use it too).

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

#include "apperr/codes.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace enricher::testing {

// A fresh empty folder under the test temporary folder, unique across test
// processes, removed with everything in it when the object goes out of scope.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& tag = "test") {
    static std::atomic<int> n{0};
    path_ = std::filesystem::path(::testing::TempDir()) /
            ("gw_" + tag + "_" + std::to_string(platform::ProcessId()) + "_" + std::to_string(n++));
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    std::filesystem::create_directories(path_, ec);
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// The whole file as bytes; empty when it cannot be read.
inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace enricher::testing

#endif  // GLEANWRIGHT_ENRICHER_TESTING_SCRATCH_DIR_H_
