// store_check history-prefix MANIFEST BASE DAY OFFSET
//
// Checks that the database pair BASE.dir / BASE.pag is sound and holds
// exactly the history entries of the articles that the storegen MANIFEST
// lists before the article at OFFSET in day file DAY, in scan order, the
// last of each key winning: what a rehist stopped at that article must
// have kept. Prints a summary; exit status 0 when it holds, 1 when not,
// 2 on a usage or read error.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "checker/dbm_check.h"

namespace {

std::vector<std::string> splitTabs(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    const size_t tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) return fields;
    start = tab + 1;
  }
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The manifest's escapes: \t \n \r \\ and \xHH.
std::string unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 >= text.size()) {
      out += text[i];
      continue;
    }
    const char c = text[++i];
    if (c == 't') out += '\t';
    else if (c == 'n') out += '\n';
    else if (c == 'r') out += '\r';
    else if (c == 'x' && i + 2 < text.size() && hexDigit(text[i + 1]) >= 0 && hexDigit(text[i + 2]) >= 0) {
      out += static_cast<char>(hexDigit(text[i + 1]) * 16 + hexDigit(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string historyValue(uint32_t offset, uint32_t day) {
  const uint32_t stamp = day * 86400u;
  std::string v(8, '\0');
  for (int i = 0; i < 4; ++i) {
    v[i] = static_cast<char>(offset >> (8 * i));
    v[4 + i] = static_cast<char>(stamp >> (8 * i));
  }
  return v;
}

int historyPrefix(const char* manifestPath, const char* base, uint32_t stopDay, uint32_t stopOffset) {
  std::ifstream in(manifestPath);
  if (!in) {
    std::fprintf(stderr, "store_check: cannot read %s\n", manifestPath);
    return 2;
  }
  std::map<std::string, std::string> expected;
  uint64_t scanned = 0;
  bool stopSeen = false;
  std::string line;
  while (std::getline(in, line)) {
    const std::vector<std::string> f = splitTabs(line);
    // article index day offset length indexed winner truncated date lines key
    if (f.size() != 11 || f[0] != "article") continue;
    const uint32_t day = static_cast<uint32_t>(std::stoul(f[2]));
    const uint32_t offset = static_cast<uint32_t>(std::stoul(f[3]));
    if (day == stopDay && offset == stopOffset) {
      stopSeen = true;
      break;
    }
    ++scanned;
    if (f[5] == "1") expected[unescape(f[10])] = historyValue(offset, day);
  }
  if (!stopSeen) {
    std::fprintf(stderr, "store_check: no article at offset %u of day %u in the manifest\n", stopOffset, stopDay);
    return 1;
  }

  dbmcheck::Report report;
  std::string error;
  const dbmcheck::FileStatus status =
      dbmcheck::checkFiles(base, dbmcheck::DEFAULT_PAGE_SIZE, report, error, dbmcheck::Values::HISTORY);
  if (status == dbmcheck::FileStatus::UNREADABLE) {
    std::fprintf(stderr, "store_check: %s\n", error.c_str());
    return 2;
  }
  if (status != dbmcheck::FileStatus::SOUND) {
    for (const std::string& p : report.problems) std::fprintf(stderr, "%s\n", p.c_str());
    return 1;
  }

  uint64_t wrong = 0, extra = 0, doubled = 0;
  std::map<std::string, std::string> held;
  for (const dbmcheck::Pair& p : report.pairs) {
    if (!held.emplace(p.key, p.value).second) ++doubled;
    auto it = expected.find(p.key);
    if (it == expected.end()) ++extra;
    else if (it->second != p.value) ++wrong;
  }
  uint64_t missing = 0;
  for (const auto& [key, value] : expected)
    if (!held.count(key)) ++missing;
  std::printf("%llu articles scanned before the stop, %zu keys expected, %zu held in %u pages: "
              "%llu missing, %llu wrong, %llu extra, %llu doubled\n",
              static_cast<unsigned long long>(scanned), expected.size(), report.pairs.size(),
              static_cast<unsigned>(report.pageCount), static_cast<unsigned long long>(missing),
              static_cast<unsigned long long>(wrong), static_cast<unsigned long long>(extra),
              static_cast<unsigned long long>(doubled));
  return missing == 0 && wrong == 0 && extra == 0 && doubled == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "history-prefix")
    return historyPrefix(argv[2], argv[3], static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 10)),
                         static_cast<uint32_t>(std::strtoul(argv[5], nullptr, 10)));
  std::fputs("usage: store_check history-prefix MANIFEST BASE DAY OFFSET\n", stderr);
  return 2;
}
