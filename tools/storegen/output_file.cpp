#include "tools/storegen/output_file.h"

#include <cerrno>
#include <cstring>

namespace storegen {

bool OutFile::open(const std::filesystem::path& path) {
  file_ = std::fopen(path.c_str(), "wb");
  if (file_ == nullptr) return false;
  if (!buffer_) buffer_ = std::make_unique<char[]>(BUFFER_SIZE);
  std::setvbuf(file_, buffer_.get(), _IOFBF, BUFFER_SIZE);
  ok_ = true;
  return true;
}

bool OutFile::close() {
  if (file_ == nullptr) return ok_;
  if (std::fclose(file_) != 0) ok_ = false;
  file_ = nullptr;
  return ok_;
}

bool writeWholeFile(const std::filesystem::path& path, std::string_view bytes, std::string* error) {
  OutFile file;
  if (!file.open(path)) {
    *error = "cannot create " + path.string() + ": " + std::strerror(errno);
    return false;
  }
  file.write(bytes);
  if (!file.close()) {
    *error = "cannot write " + path.string();
    return false;
  }
  return true;
}

}  // namespace storegen
