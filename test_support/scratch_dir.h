// A scratch directory for tests, benchmarks and fuzz targets:
//
//   testsupport::ScratchDir dir("store");
//   writeSomething(dir / "active");      // dir.path() + "/active"
//
// Made fresh under the temporary directory (TMPDIR, or another root) with a
// name of lower-case letters and digits only, so that no test that looks up
// names ignoring case can meet it in another case. Removed with everything in
// it; links inside are removed, never followed.
#pragma once

#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "test_support/files.h"

namespace testsupport {

class ScratchDir {
 public:
  explicit ScratchDir(std::string_view prefix = "tavo-test",
                      const std::filesystem::path& root = std::filesystem::temp_directory_path()) {
    static constexpr char DIGITS[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::mt19937_64 rng(std::random_device{}());
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string name(prefix);
      name += '-';
      for (int i = 0; i < 12; ++i) name += DIGITS[rng() % 36];
      const std::filesystem::path p = root / name;
      std::error_code ec;
      if (std::filesystem::create_directory(p, ec)) {
        std::filesystem::permissions(p, std::filesystem::perms::owner_all, ec);
        path_ = p.string();
        return;
      }
      if (ec && ec != std::errc::file_exists) break;
    }
    throw std::runtime_error("cannot make a scratch directory under " + root.string());
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

  // The names in it, dot entries left out, sorted.
  std::vector<std::string> names() const { return namesIn(path_); }

 private:
  std::string path_;
};

}  // namespace testsupport
