// Buffered binary output for the generated files and the manifest.
#pragma once

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace storegen {

// Large writes go straight through; a failed write is remembered and
// reported by close().
class OutFile {
 public:
  OutFile() = default;
  OutFile(const OutFile&) = delete;
  OutFile& operator=(const OutFile&) = delete;
  ~OutFile() { close(); }

  bool open(const std::filesystem::path& path);
  void write(std::string_view bytes) {
    if (file_ != nullptr && std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size())
      ok_ = false;
  }
  bool close();

 private:
  static constexpr size_t BUFFER_SIZE = 1 << 20;
  std::unique_ptr<char[]> buffer_;
  std::FILE* file_ = nullptr;
  bool ok_ = true;
};

bool writeWholeFile(const std::filesystem::path& path, std::string_view bytes, std::string* error);

}  // namespace storegen
