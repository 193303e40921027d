#include "store/layout.h"

#include <cstring>
#include <memory>

#include "common/ascii.h"
#include "platform/platform.h"
#include "platform/stream.h"
#include "store/store.h"

namespace {

constexpr const char* JOURNAL_HEADER = "convert journal 1";

// The journal's lines, each ended by a line feed; a line cut short by a
// crash is not a line. False when the journal cannot be read.
bool journalLines(const std::string& path, std::vector<std::string>& lines) {
  std::unique_ptr<platform::Stream> in = platform::Stream::open(path.c_str(), "rb");
  if (!in) return false;
  std::string text;
  char chunk[4096];
  for (size_t n; (n = in->read(chunk, sizeof chunk)) > 0;) text.append(chunk, n);
  if (in->error()) return false;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  return true;
}

}  // namespace

std::string nameKey(const std::string& name) {
  std::string key;
  size_t i = 0;
  while (i < name.size()) {
    size_t j = name.find_first_of("/\\", i);
    if (j == std::string::npos) j = name.size();
    if (j > i && !(j == i + 1 && name[i] == '.')) {
      if (!key.empty()) key += '/';
      for (size_t k = i; k < j; ++k) key += ascii::foldCase(name[k]);
    }
    i = j + 1;
  }
  return key;
}

StoreLayout StoreLayout::detect(const char* home) {
  platform::Platform& os = platform::current();
  StoreLayout layout;
  const bool config = os.exists(joinPath(home, "config").c_str());
  const bool global = os.exists(joinPath(home, "global").c_str());
  const std::string journal = joinPath(home, "convert.jnl");
  if (!os.exists(journal.c_str())) {
    layout.all_ = global && !config ? OverviewLayout::CURRENT : OverviewLayout::EARLIER;
    return layout;
  }
  std::vector<std::string> lines;
  if (!journalLines(journal, lines) || lines.empty() || lines[0] != JOURNAL_HEADER) return layout;
  if (lines.back() == "complete" && global && !config) {
    layout.all_ = OverviewLayout::CURRENT;
    return layout;
  }
  for (const std::string& line : lines)
    if (line.compare(0, 5, "done ") == 0 && line.size() > 5) layout.done_.insert(nameKey(line.substr(5)));
  return layout;
}

StoreLayout StoreLayout::forced(OverviewLayout layout) {
  StoreLayout forced;
  forced.all_ = layout;
  return forced;
}

OverviewLayout StoreLayout::of(const char* overviewFile) const {
  if (all_ == OverviewLayout::CURRENT || done_.empty()) return all_;
  return done_.count(nameKey(overviewFile)) != 0 ? OverviewLayout::CURRENT : OverviewLayout::EARLIER;
}
