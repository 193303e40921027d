/*
 * Fills the manifest with groups and overview records and produces the active and config texts.
 * makeGroups comes first: it sets the weights pickGroup draws from and the counters addRecord
 * numbers records with. planDays shares the articles out over the days, and chooseBadIdArticles
 * picks the two special ones. finish comes last, when the records are in place and lastByKey_ is
 * complete, to link records to articles.
 */
#include "tools/storegen/generator.h"

#include <algorithm>
#include <unordered_set>

#include "tools/storegen/expected.h"
#include "tools/storegen/text_format.h"
#include "tools/storegen/vocabulary.h"

namespace storegen {

void Generator::makeGroups() {
  const uint32_t n = std::max<uint32_t>(opt_.groups, 1);
  std::unordered_set<std::string> used;
  std::vector<std::string> names;
  std::vector<uint32_t> order(GROUP_POOL.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  // Shuffles the indexes, so that taking the first n never takes a pool entry twice.
  for (uint32_t i = static_cast<uint32_t>(order.size()); i > 1; --i)
    std::swap(order[i - 1], order[rng_.below(i)]);
  for (uint32_t i = 0; i < n && i < order.size(); ++i) {
    names.emplace_back(GROUP_POOL[order[i]]);
    used.insert(names.back());
  }
  while (names.size() < n) {
    std::string name = rng_.pick(TOP_WORDS);
    name += '.';
    name += rng_.pick(MID_WORDS);
    name += '.';
    name += rng_.pick(WORDS);
    if (rng_.chance(0.5)) {
      name += '.';
      name += rng_.pick(MID_WORDS);
    }
    for (char& c : name)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // names grows by one each round, so its size gives a different suffix each time: a repeat met
    // at 150 names gets ".150".
    if (!used.insert(name).second) {
      name += '.';
      appendUnsigned(name, names.size());
      used.insert(name);
    }
    names.push_back(std::move(name));
  }

  static const std::array<uint16_t, 8> PERIODS = {1, 3, 7, 7, 14, 30, 60, 90};
  static constexpr auto OPTIONS = std::to_array<const char*>({"y", "n", "keep", "m", "all"});
  for (uint32_t i = 0; i < n; ++i) {
    GroupInfo g;
    g.name = names[i];
    // An 8.3 name: the group name's letters and digits, numbered to stay unique.
    std::string stem;
    for (char c : g.name)
      if (stem.size() < 8 && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) stem += c;
    // "comp.lang.c" at index 12 gives "complang.12"; the index keeps names apart even when stems
    // agree.
    g.overviewFile = stem + "." + std::to_string(i);
    g.diskFile = opt_.upperCaseNames ? upperCase(g.overviewFile) : g.overviewFile;
    g.period1 = rng_.chance(0.01) ? 65535 : rng_.pick(PERIODS);
    const uint32_t tokens = rng_.chance(0.4) ? 3 : rng_.chance(0.6) ? 4 : 5;
    // Zero here with no option makes activeText drop the field, so that line has three tokens
    // after all.
    if (tokens >= 4) g.period2 = rng_.chance(0.2) ? 0 : rng_.pick(PERIODS);
    if (tokens == 5) g.option = rng_.pick(OPTIONS);
    g.header2 = static_cast<uint32_t>(rng_.next());
    m_.groups.push_back(std::move(g));
  }

  eligibleGroups_ = n;
  // Requiring four groups leaves pickGroup two or more to choose from.
  if (opt_.oddOverviews && n >= 4) {
    eligibleGroups_ = n - 2;  // the last two get no records
    m_.groups[n - 1].overviewWritten = false;
  }
  // Busy groups first: weight falls with the position in the list.
  uint32_t total = 0;
  // The running totals go 1020, 1540, 1893, so the first group is drawn about twice as often as
  // the second.
  for (uint32_t i = 0; i < eligibleGroups_; ++i) {
    total += 1000 / (i + 1) + 20;
    groupWeights_.push_back(total);
  }
  nextNumber_.resize(n);
  for (auto& number : nextNumber_) number = rng_.range(1, 5000);
  recent_.resize(n);
  recentNext_.assign(n, 0);
}

std::string Generator::activeText() {
  const char* eol = opt_.dosLineEnds ? "\r\n" : "\n";
  std::string out;
  auto sep = [&] {
    switch (rng_.below(6)) {
      case 0: return "\t";
      case 1: return "  ";
      default: return " ";
    }
  };
  for (const GroupInfo& g : m_.groups) {
    out += g.name;
    out += sep();
    out += g.overviewFile;
    out += sep();
    appendUnsigned(out, g.period1);
    // A zero period2 is still written when an option follows, or the option would land in its
    // place.
    if (g.period2 != 0 || !g.option.empty()) {
      out += sep();
      appendUnsigned(out, g.period2);
    }
    if (!g.option.empty()) {
      out += sep();
      out += g.option;
    }
    out += eol;
  }
  return out;
}

std::string Generator::configText() {
  const char* eol = opt_.dosLineEnds ? "\r\n" : "\n";
  std::string out;
  const char* lines[] = {"; reader configuration",
                         "user=John Smith",
                         "address=jsmith@host.example.com",
                         "organization=Home of the Offline Reader",
                         "editor=edit.com %s",
                         "signature=sig.txt",
                         "quote=> ",
                         "pack=pkzip -m %f %d\\*.*",
                         "unpack=pkunzip -o %f %d",
                         "colors=1e 17 70 1f"};
  for (const char* line : lines) {
    out += line;
    out += eol;
  }
  out += "newsserver=news.site.org";
  out += eol;
  out += "expire=";
  appendUnsigned(out, rng_.range(3, 30));
  out += eol;
  return out;
}

void Generator::planDays(std::vector<uint32_t>& days, std::vector<uint32_t>& counts) {
  const uint32_t n = std::max<uint32_t>(opt_.days, 1);
  uint32_t day = opt_.firstDay;
  std::vector<uint32_t> weights;
  uint64_t total = 0;
  for (uint32_t i = 0; i < n; ++i) {
    days.push_back(day);
    day += rng_.chance(0.25) ? rng_.range(2, 3) : 1;  // days without a fetch
    weights.push_back(rng_.range(50, 150));
    total += weights.back();
  }
  uint32_t given = 0;
  for (uint32_t i = 0; i < n; ++i) {
    // Shares are rounded down, and the product is taken in 64 bits because articles times weight
    // can pass 32. 10 articles over weights 50, 100 and 150 give 1, 3 and 5.
    uint32_t c = static_cast<uint32_t>(uint64_t{opt_.articles} * weights[i] / total);
    counts.push_back(c);
    given += c;
  }
  // Rounding leaves fewer than n articles over, handed out one a day from the first: the 1, 3, 5
  // above becomes 2, 3, 5.
  for (uint32_t i = 0; given < opt_.articles; i = (i + 1) % n, ++given) ++counts[i];
  m_.articles.reserve(opt_.articles);
  lastByKey_.reserve(opt_.articles);
}

// Finds the first running total above r: with totals 1020 and 1540, 1019 falls to group 0 and 1020
// to group 1. Needs makeGroups to have filled the totals.
uint32_t Generator::pickGroup() {
  const uint32_t r = rng_.below(groupWeights_.back());
  return static_cast<uint32_t>(std::upper_bound(groupWeights_.begin(), groupWeights_.end(), r) -
                               groupWeights_.begin());
}

uint8_t Generator::flagByte() {
  const uint32_t r = rng_.below(100);
  if (r < 60) return 0x00;
  if (r < 85) return 0x01;
  if (r < 89) return 0xFF;
  // Values with bit 0 set and clear are mixed, since a converted record keeps just that bit.
  static const std::array<uint8_t, 6> OTHERS = {0x02, 0x03, 0x80, 0x81, 0xFE, 0x0F};
  return rng_.pick(OTHERS);
}

void Generator::addRecord(uint32_t group, const std::string& subject, const std::string& author,
                          const std::string& messageId, const std::string& references) {
  OverviewEntry e;
  e.number = nextNumber_[group];
  // Numbers rise within a group, so the last record holds the highest, which finish takes for
  // header1.
  nextNumber_[group] += rng_.chance(0.05) ? rng_.range(2, 9) : 1;  // expired or cancelled ones
  e.flagByte = flagByte();
  e.subject = subject;
  e.author = author;
  e.messageId = messageId;
  e.references = references;
  m_.groups[group].records.push_back(std::move(e));
}

void Generator::addMissingRecord() {
  // Looks like any other Message-ID; spool ones all have a dot before the "@".
  std::string id;
  appendBase36(id, 0x5EED00000000ull + missingCounter_++, false);
  id += '@';
  id += rng_.pick(HOSTS);
  scratch_.clear();
  makeSubject(rng_, scratch_);
  std::string author;
  makeAuthor(rng_, author);
  addRecord(pickGroup(), scratch_, author, id, rng_.chance(0.3) ? "<gone.1@news.site.org>" : "");
}

void Generator::chooseBadIdArticles() {
  // The second draw repeats until it differs, which could never end with a single article. Without
  // the option both indexes stay at UINT32_MAX.
  if (opt_.badMessageIds && opt_.articles >= 2) {
    emptyKeyAt_ = rng_.below(opt_.articles);
    do longKeyAt_ = rng_.below(opt_.articles);
    while (longKeyAt_ == emptyKeyAt_);
  }
}

void Generator::finish() {
  linkHistory(m_, lastByKey_);
  for (GroupInfo& g : m_.groups) g.header1 = g.records.empty() ? 0 : g.records.back().number;
}

}  // namespace storegen
