// File bytes in and out for the tests, benchmarks and fuzz targets, straight
// through the system and never through the platform layer under test:
//
//   ASSERT_TRUE(testsupport::writeFile(dir / "active", "comp.lang.c c.0 7\n"));
//   EXPECT_EQ(testsupport::readFile(dir / "overview/c.0"), expected);
//
// A name is asked about without following it: a link planted there is seen
// as the link, not as what it points to.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

// The file's bytes, or "<missing>" when it cannot be opened.
std::string readFile(const std::string& path);
// The file holds exactly `bytes` afterwards (created when absent); false on
// any failure.
bool writeFile(const std::string& path, std::string_view bytes);
// Adds `bytes` at the end of the file (created when absent); false on any
// failure.
bool appendFile(const std::string& path, std::string_view bytes);
bool makeDirectory(const std::string& path);

bool isLink(const std::string& path);
// True for anything under the name, a dangling link included.
bool exists(const std::string& path);

// The names in a directory, dot entries left out, sorted; none when it
// cannot be listed.
std::vector<std::string> namesIn(const std::string& dir);
// Every entry directly in a directory by name, with its bytes ("<dir>" for a
// directory, "<link to TARGET>" for a symbolic link).
std::map<std::string, std::string> filesIn(const std::string& dir);

// Every entry under root by relative path, with its bytes ("<dir>" for a
// directory, "<link to TARGET>" for a symbolic link, never followed) and, in
// a snapshot, its modification time.
struct Entry {
  std::string bytes;
  std::filesystem::file_time_type mtime;
  bool operator==(const Entry&) const = default;
};
std::map<std::string, Entry> snapshot(const std::string& root);
std::map<std::string, std::string> contents(const std::string& root);
// The names whose bytes differ between two such trees, for a failure that
// says where: " missing:NAME", " differs:NAME", " extra:NAME".
std::string differences(const std::map<std::string, std::string>& got,
                        const std::map<std::string, std::string>& want);

// Bytes written as numbers: bytes({0x01, 0x00, 0xFF}).
std::string bytes(std::initializer_list<int> list);
// Little-endian fields as the store's files hold them.
std::string le16(uint16_t v);
std::string le32(uint32_t v);
// "4F 2D ...": bytes in a failure message that a reader can compare.
std::string hex(std::string_view bytes);

}  // namespace testsupport
