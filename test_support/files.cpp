#include "test_support/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace testsupport {

namespace fs = std::filesystem;

std::string readFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "<missing>";
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fd);
  return out;
}

namespace {

bool writeOpened(int fd, std::string_view bytes) {
  if (fd < 0) return false;
  bool ok = true;
  for (size_t done = 0; ok && done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) done += static_cast<size_t>(n);
    else ok = n < 0 && errno == EINTR;
  }
  return ::close(fd) == 0 && ok;
}

}  // namespace

bool writeFile(const std::string& path, std::string_view bytes) {
  return writeOpened(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666), bytes);
}

bool appendFile(const std::string& path, std::string_view bytes) {
  return writeOpened(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666), bytes);
}

bool makeDirectory(const std::string& path) { return ::mkdir(path.c_str(), 0777) == 0; }

bool isLink(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const struct dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

namespace {

// By the names on the way, not where a link among them leads.
std::string nameUnder(const fs::directory_entry& e, const std::string& root) {
  return e.path().lexically_relative(root).string();
}

std::string bytesOf(const fs::directory_entry& e) {
  std::error_code ec;
  if (e.is_symlink(ec)) return "<link to " + fs::read_symlink(e.path(), ec).string() + ">";
  return e.is_directory() ? std::string("<dir>") : readFile(e.path().string());
}

}  // namespace

std::map<std::string, std::string> filesIn(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::directory_iterator(dir)) files[e.path().filename().string()] = bytesOf(e);
  return files;
}

std::map<std::string, Entry> snapshot(const std::string& root) {
  std::map<std::string, Entry> tree;
  for (const auto& e : fs::recursive_directory_iterator(root))
    tree[nameUnder(e, root)] = {bytesOf(e), e.last_write_time()};
  return tree;
}

std::map<std::string, std::string> contents(const std::string& root) {
  std::map<std::string, std::string> tree;
  for (const auto& e : fs::recursive_directory_iterator(root)) tree[nameUnder(e, root)] = bytesOf(e);
  return tree;
}

std::string differences(const std::map<std::string, std::string>& got,
                        const std::map<std::string, std::string>& want) {
  std::string d;
  for (const auto& [name, bytes] : want) {
    auto it = got.find(name);
    if (it == got.end()) d += " missing:" + name;
    else if (it->second != bytes) d += " differs:" + name;
  }
  for (const auto& [name, bytes] : got)
    if (!want.count(name)) d += " extra:" + name;
  return d;
}

std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s.push_back(static_cast<char>(b));
  return s;
}

std::string le16(uint16_t v) { return std::string{static_cast<char>(v), static_cast<char>(v >> 8)}; }

std::string le32(uint32_t v) {
  std::string s(4, '\0');
  for (size_t i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}

std::string hex(std::string_view bytes) {
  static const char DIGITS[] = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) s += ' ';
    s += DIGITS[static_cast<unsigned char>(bytes[i]) >> 4];
    s += DIGITS[static_cast<unsigned char>(bytes[i]) & 15];
  }
  return s;
}

}  // namespace testsupport
