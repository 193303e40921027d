// The active file: loadGroups over arbitrary bytes, compared with a model of
// the line scan; the list is then walked, copied and searched by name.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/list.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/header_model.h"
#include "store/newsgroup.h"
#include "store/store.h"

Store store;

namespace {

using testsupport::hex;

struct Expected {
  std::string name;
  std::string overviewFile;
  uint32_t period1 = 0;
  uint32_t period2 = 0;
  std::string option;  // empty: none
};

bool isWhite(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The scanf rules for "%s %s %hu %hu %s" over one line.
class Scan {
 public:
  explicit Scan(std::string_view s) : s_(s) {}
  bool text(std::string& out) {
    skip();
    if (p_ == s_.size()) return false;
    size_t start = p_;
    while (p_ < s_.size() && !isWhite(s_[p_])) ++p_;
    out = std::string(s_.substr(start, p_ - start));
    return true;
  }
  bool number(uint16_t& out) {
    skip();
    bool negative = false;
    if (p_ < s_.size() && (s_[p_] == '+' || s_[p_] == '-')) negative = s_[p_++] == '-';
    if (p_ == s_.size() || s_[p_] < '0' || s_[p_] > '9') return false;
    uint32_t v = 0;
    while (p_ < s_.size() && s_[p_] >= '0' && s_[p_] <= '9') v = (v * 10 + static_cast<uint32_t>(s_[p_++] - '0')) & 0xFFFF;
    out = static_cast<uint16_t>(negative ? 0x10000 - v : v);
    return true;
  }

 private:
  void skip() {
    while (p_ < s_.size() && isWhite(s_[p_])) ++p_;
  }
  std::string_view s_;
  size_t p_ = 0;
};

// What a DOS text-mode reader is handed: CR LF as LF, nothing after Ctrl-Z.
std::string dosText(std::string_view raw) {
  std::string text;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\x1a') break;
    if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
    text += raw[i];
  }
  return text;
}

std::vector<Expected> model(std::string_view raw) {
  const std::string translated = dosText(raw);
  const std::string_view bytes = translated;
  std::vector<Expected> groups;
  size_t pos = 0;
  while (auto line = fuzz::modelGetLine(bytes, pos)) {
    std::string_view text = *line;
    size_t nul = text.find('\0');
    if (nul != std::string_view::npos) text = text.substr(0, nul);
    Scan scan(text);
    Expected g;
    uint16_t days1 = 0, days2 = 0;
    int converted = 0;
    if (scan.text(g.name) && ++converted && scan.text(g.overviewFile) && ++converted && scan.number(days1) &&
        ++converted && scan.number(days2) && ++converted && scan.text(g.option))
      ++converted;
    if (converted < 3) break;
    g.period1 = uint32_t{days1} * 86400u;
    g.period2 = uint32_t{days2} * 86400u;
    groups.push_back(std::move(g));
  }
  return groups;
}

char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalFolded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (fold(a[i]) != fold(b[i])) return false;
  return true;
}

std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

void checkList(const List<Newsgroup>& list, const std::vector<Expected>& expected, const char* which) {
  FUZZ_CHECK(list.count() == expected.size(), std::string(which) + " count " + std::to_string(list.count()) +
                                                  ", expected " + std::to_string(expected.size()));
  size_t i = 0;
  for (auto p = list.first(); p != list.end(); p = List<Newsgroup>::next(p), ++i) {
    FUZZ_CHECK(i < expected.size(), std::string(which) + ": more entries than its count");
    const Newsgroup& g = List<Newsgroup>::at(p);
    const Expected& e = expected[i];
    const std::string at = std::string(which) + " entry " + std::to_string(i);
    FUZZ_CHECK(g.name && e.name == g.name.get(), at + " name");
    FUZZ_CHECK(g.overviewFile && e.overviewFile == g.overviewFile.get(), at + " overview file");
    FUZZ_CHECK(g.period1 == e.period1 && g.period2 == e.period2, at + " periods");
    FUZZ_CHECK(e.option.empty() ? g.option == nullptr : (g.option && e.option == g.option.get()), at + " option");
    FUZZ_CHECK(List<Newsgroup>::prev(List<Newsgroup>::next(p)) == p, at + " links");
  }
  FUZZ_CHECK(i == expected.size(), std::string(which) + ": the walk is shorter than the count");
}

// The first entry whose name equals `name` ignoring case, by index; -1 for none.
long firstNamed(const std::vector<Expected>& groups, std::string_view name) {
  for (size_t i = 0; i < groups.size(); ++i)
    if (equalFolded(groups[i].name, name)) return static_cast<long>(i);
  return -1;
}

long indexOf(const Newsgroup* g) {
  if (g == nullptr) return -1;
  long i = 0;
  for (auto p = store.groups.first(); p != store.groups.end(); p = List<Newsgroup>::next(p), ++i)
    if (&List<Newsgroup>::at(p) == g) return i;
  fuzz::fail("findGroup returned an entry outside the list");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  store.home = fuzz::ScratchDir::path().c_str();
  fuzz::writeScratch(fuzz::ScratchDir::file("active"), data, size);
  const std::vector<Expected> expected = model(std::string_view(reinterpret_cast<const char*>(data), size));

  store.loadGroups();
  checkList(store.groups, expected, "groups");
  {
    const List<Newsgroup> copy(store.groups);
    checkList(copy, expected, "copy");
  }

  std::vector<std::string> names;
  for (const Expected& g : expected) {
    names.push_back(g.name);
    names.push_back(upper(g.name));
  }
  names.push_back("junk");
  names.push_back("");
  for (const std::string& name : names) {
    if (name.find('\0') != std::string::npos) continue;
    const long got = indexOf(store.findGroup(name.c_str()));
    FUZZ_CHECK(got == firstNamed(expected, name), "findGroup " + hex(name));
  }

  while (store.groups.count() > 0) store.groups.erase(store.groups.first());
  FUZZ_CHECK(store.groups.first() == store.groups.end(), "erased list not empty");
  return 0;
}
