#include "tools/storegen/storegen.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "tools/storegen/calendar.h"
#include "tools/storegen/output_file.h"
#include "tools/storegen/rng.h"
#include "tools/storegen/text_format.h"
#include "tools/storegen/vocabulary.h"

namespace fs = std::filesystem;

namespace storegen {

namespace {

struct NamedZone {
  int minutes;
  const char* name;
};
constexpr auto NAMED_ZONES = std::to_array<NamedZone>({{0, "GMT"},
                                                {0, "UT"},
                                                {0, "UTC"},
                                                {-300, "EST"},
                                                {-240, "EDT"},
                                                {-360, "CST"},
                                                {-300, "CDT"},
                                                {-420, "MST"},
                                                {-480, "PST"},
                                                {-420, "PDT"},
                                                {60, "MET"},
                                                {60, "CET"},
                                                {120, "MET DST"}});
constexpr auto NUMERIC_ZONES = std::to_array<int>({60, 0, -300, -240, -480, 120, 330,
                                           -330, 600, 540, -600, 345, -420, 0});

// ---------------------------------------------------------------- generator

struct Post {  // what a follow-up needs of an earlier article
  std::string id;
  std::string subjectBase;
  std::string author;
  std::vector<std::string> refs;
};

// Header slots, assembled in one of a few real-world orders.
enum Slot : uint8_t {
  PATH, FROM, NEWSGROUPS, SUBJECT, DATE, ORGANIZATION, LINES, ORIGINAL_ID, MESSAGE_ID,
  REFERENCES, SENDER, NNTP_HOST, NEWSREADER, FOLLOWUP, DISTRIBUTION, SUPERSEDES, XREF,
  SLOT_COUNT
};
const std::array<std::array<Slot, SLOT_COUNT>, 3> SLOT_ORDERS = {{
    {PATH, FROM, NEWSGROUPS, SUBJECT, DATE, ORGANIZATION, LINES, ORIGINAL_ID, MESSAGE_ID,
     REFERENCES, NNTP_HOST, NEWSREADER, FOLLOWUP, DISTRIBUTION, SUPERSEDES, SENDER, XREF},
    {PATH, FROM, SUBJECT, ORIGINAL_ID, MESSAGE_ID, DATE, SENDER, ORGANIZATION, REFERENCES,
     NEWSGROUPS, FOLLOWUP, DISTRIBUTION, SUPERSEDES, NNTP_HOST, NEWSREADER, LINES, XREF},
    {NEWSGROUPS, PATH, FROM, SUBJECT, DATE, ORIGINAL_ID, MESSAGE_ID, REFERENCES, LINES,
     ORGANIZATION, SENDER, NEWSREADER, NNTP_HOST, SUPERSEDES, FOLLOWUP, DISTRIBUTION, XREF},
}};

constexpr size_t LINE_CHUNK = 511;  // readers take lines in reads of this many characters

class Generator {
 public:
  Generator(const GenOptions& options, Manifest& manifest)
      : opt_(options), m_(manifest), rng_(options.seed) {}

  bool run(const fs::path& home, std::string* error);

 private:
  void makeGroups();
  std::string activeText();
  std::string configText();
  void planDays(std::vector<uint32_t>& days, std::vector<uint32_t>& counts);
  void buildArticle(uint32_t day, bool longBody);
  void writeDate(std::string& line, ArticleInfo& info, uint32_t day);
  void writeBody(std::string& body, uint32_t target, const Post* parent);
  uint32_t pickGroup();
  void addRecord(uint32_t group, const std::string& subject, const std::string& author,
                 const std::string& messageId, const std::string& references);
  uint8_t flagByte();
  void addMissingRecord();
  std::string overviewBytes(const GroupInfo& group) const;

  const GenOptions& opt_;
  Manifest& m_;
  Rng rng_;

  std::vector<uint32_t> groupWeights_;  // cumulative
  std::vector<uint32_t> nextNumber_;
  std::vector<std::vector<Post>> recent_;  // per group, ring of recent posts
  std::vector<size_t> recentNext_;
  std::vector<std::pair<std::string, uint32_t>> repostable_;  // key, primary group
  std::unordered_map<std::string, uint32_t> lastByKey_;       // key -> last article index
  uint64_t idCounter_ = 0;
  uint64_t missingCounter_ = 0;
  uint32_t eligibleGroups_ = 0;

  // Reused per article.
  std::array<std::string, SLOT_COUNT> slots_;
  std::string text_, body_, id_, subject_, author_, refsJoined_, scratch_;
  std::vector<uint32_t> articleGroups_;
  std::vector<uint32_t> articleNumbers_;

  // For the bad Message-ID extras: article indexes that get them.
  uint32_t emptyKeyAt_ = UINT32_MAX, longKeyAt_ = UINT32_MAX;
};

void Generator::makeGroups() {
  const uint32_t n = std::max<uint32_t>(opt_.groups, 1);
  std::unordered_set<std::string> used;
  std::vector<std::string> names;
  std::vector<uint32_t> order(GROUP_POOL.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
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
    g.overviewFile = stem + "." + std::to_string(i);
    g.diskFile = opt_.upperCaseNames ? upperCase(g.overviewFile) : g.overviewFile;
    g.period1 = rng_.chance(0.01) ? 65535 : rng_.pick(PERIODS);
    const uint32_t tokens = rng_.chance(0.4) ? 3 : rng_.chance(0.6) ? 4 : 5;
    if (tokens >= 4) g.period2 = rng_.chance(0.2) ? 0 : rng_.pick(PERIODS);
    if (tokens == 5) g.option = rng_.pick(OPTIONS);
    g.header2 = static_cast<uint32_t>(rng_.next());
    m_.groups.push_back(std::move(g));
  }

  eligibleGroups_ = n;
  if (opt_.oddOverviews && n >= 4) {
    eligibleGroups_ = n - 2;  // the last two get no records
    m_.groups[n - 1].overviewWritten = false;
  }
  // Busy groups first: weight falls with the position in the list.
  uint32_t total = 0;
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
    uint32_t c = static_cast<uint32_t>(uint64_t{opt_.articles} * weights[i] / total);
    counts.push_back(c);
    given += c;
  }
  for (uint32_t i = 0; given < opt_.articles; i = (i + 1) % n, ++given) ++counts[i];
}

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
  static const std::array<uint8_t, 6> OTHERS = {0x02, 0x03, 0x80, 0x81, 0xFE, 0x0F};
  return rng_.pick(OTHERS);
}

void Generator::addRecord(uint32_t group, const std::string& subject, const std::string& author,
                          const std::string& messageId, const std::string& references) {
  OverviewEntry e;
  e.number = nextNumber_[group];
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

void Generator::writeBody(std::string& body, uint32_t target, const Post* parent) {
  if (target == 0) return;
  if (parent != nullptr) {
    body += "In article <" + parent->id + ">, " + parent->author + " wrote:\n";
    for (uint32_t i = rng_.range(1, 5); i > 0; --i) {
      body += "> ";
      appendWords(rng_, body, rng_.range(4, 11));
      body += '\n';
    }
    body += '\n';
  }
  if (rng_.chance(0.03)) {
    // A forwarded message: header-like lines in the body.
    body += "-------- Forwarded message --------\nDate: 1 Apr 1990 00:00:00 GMT\n"
            "From: someone@else.example\nMessage-ID: <fwd.";
    appendUnsigned(body, idCounter_);
    body += "@body.example>\nLines: 5\n\n";
  }
  const bool lineInBody = rng_.chance(0.03);
  size_t lineStart = body.size();
  uint32_t width = rng_.range(50, 72);
  while (body.size() < target) {
    if (body.size() != lineStart) body += ' ';
    body += rng_.pick(WORDS);
    if (body.size() - lineStart >= width) {
      body += '\n';
      if (rng_.chance(0.15)) body += '\n';
      lineStart = body.size();
      width = rng_.range(50, 72);
    }
  }
  if (body.size() != lineStart) body += '\n';
  if (lineInBody) body += "Lines: 5\n";
  if (rng_.chance(0.4)) {
    body += "-- \n";
    body += rng_.pick(FIRST_NAMES);
    body += " | ";
    body += rng_.pick(ORGS);
    body += '\n';
  }
}

// Writes the Date header line(s) into `line` and the value it must parse to.
void Generator::writeDate(std::string& line, ArticleInfo& info, uint32_t day) {
  // Posting instant: some time on the day it arrived, less a propagation delay.
  int64_t utc = int64_t{day} * 86400 + rng_.below(86400);
  const uint32_t d = rng_.below(100);
  utc -= d < 70 ? rng_.below(6 * 3600) : d < 95 ? rng_.below(36 * 3600) : rng_.below(5 * 86400);

  const uint32_t r = rng_.below(100);
  DateForm form = r < 48   ? DateForm::NUMERIC_ZONE
                  : r < 60 ? DateForm::SHORT_YEAR
                  : r < 63 ? DateForm::FOLDED
                  : r < 81 ? DateForm::ZONE_NAME
                  : r < 87 ? DateForm::NO_SECONDS
                  : r < 90 ? DateForm::RFC850
                  : r < 91 ? DateForm::NO_DIGITS
                           : DateForm::MISSING;
  int zoneMinutes = 0;
  const char* zoneName = nullptr;
  if (form == DateForm::ZONE_NAME || (form == DateForm::NO_SECONDS && rng_.chance(0.7)) ||
      form == DateForm::RFC850) {
    const NamedZone& z = rng_.pick(NAMED_ZONES);
    zoneMinutes = z.minutes;
    zoneName = z.name;
  } else {
    zoneMinutes = rng_.pick(NUMERIC_ZONES);
  }
  const Civil local = civilFromSeconds(utc + zoneMinutes * 60);
  if (form == DateForm::SHORT_YEAR && (local.year < 1970 || local.year > 1999))
    form = DateForm::NUMERIC_ZONE;  // two digits would mean 19xx
  info.dateForm = form;

  if (form == DateForm::MISSING) {
    info.date = 0;
    if (rng_.chance(0.15)) line += "Date:\n";  // empty: not a match
    return;
  }
  const uint32_t nameCase = rng_.below(100);
  line += nameCase < 95 ? "Date" : nameCase < 98 ? "DATE" : "date";
  line += rng_.chance(0.03) ? ":\t" : ": ";
  if (form == DateForm::NO_DIGITS) {
    line += rng_.chance(0.5) ? "unknown\n" : "Today\n";
    info.date = -1;
    return;
  }
  const char* month = MONTHS[local.month - 1];
  auto appendMonth = [&] {
    const uint32_t mc = rng_.below(100);
    if (mc < 94) {
      line += month;
    } else if (mc < 98) {
      line += upperCase(month);
    } else {
      line += static_cast<char>(month[0] | 0x20);
      line += month + 1;
    }
  };
  auto appendTime = [&](bool seconds) {
    appendPadded(line, local.hour, 2);
    line += ':';
    appendPadded(line, local.minute, 2);
    if (seconds) {
      line += ':';
      appendPadded(line, local.second, 2);
    }
  };
  auto appendNumericZone = [&] {
    line += zoneMinutes < 0 || (zoneMinutes == 0 && rng_.chance(0.2)) ? '-' : '+';
    const int a = zoneMinutes < 0 ? -zoneMinutes : zoneMinutes;
    appendPadded(line, static_cast<unsigned>(a / 60 * 100 + a % 60), 4);
  };

  if (form == DateForm::RFC850) {
    line += LONG_WEEKDAYS[local.weekday];
    line += ", ";
    appendPadded(line, local.day, 2);
    line += '-';
    line += month;
    line += '-';
    appendPadded(line, static_cast<unsigned>(local.year % 100), 2);
    line += ' ';
    appendTime(true);
    line += ' ';
    line += zoneName;
    line += '\n';
    info.date = -1;  // "%3s" swallows "-Mo", the year never scans
    return;
  }

  if (form == DateForm::FOLDED && rng_.chance(0.5)) {
    line += WEEKDAYS[local.weekday];
    line += ",\n ";
  } else if (form != DateForm::SHORT_YEAR && rng_.chance(0.75)) {
    line += WEEKDAYS[local.weekday];
    line += rng_.chance(0.1) ? ",  " : ", ";
  }
  if (rng_.chance(0.3))
    appendPadded(line, local.day, 2);
  else
    appendUnsigned(line, local.day);
  line += ' ';
  appendMonth();
  line += ' ';
  if (form == DateForm::SHORT_YEAR)
    appendPadded(line, static_cast<unsigned>(local.year % 100), 2);
  else
    appendUnsigned(line, static_cast<uint64_t>(local.year));
  if (form == DateForm::FOLDED && line.find('\n') == std::string::npos)
    line += "\n\t";
  else
    line += ' ';
  appendTime(form != DateForm::NO_SECONDS);
  line += ' ';
  if (zoneName != nullptr) {
    line += zoneName;
  } else {
    appendNumericZone();
    if (rng_.chance(0.15)) line += " (local time)";
  }
  line += '\n';

  // The expected value, from the fields as written and the reading rules.
  const int64_t date = daysFromCivil(local.year, local.month, local.day);
  int64_t seconds;
  switch (form) {
    case DateForm::ZONE_NAME:  // zone stays -0500
      seconds = date * 86400 + local.hour * 3600 + local.minute * 60 + local.second + 5 * 3600;
      break;
    case DateForm::NO_SECONDS:  // the date alone at zone -0500
      seconds = date * 86400 + 5 * 3600;
      break;
    default: {
      const int zone = zoneMinutes / 60 * 100 + zoneMinutes % 60;  // hhmm with sign
      const int a = zone < 0 ? -zone : zone;
      const int offset = a / 100 * 3600 + a % 100 * 60;
      seconds = date * 86400 + local.hour * 3600 + local.minute * 60 + local.second;
      seconds += zone >= 0 ? -offset : offset;
    }
  }
  info.date = static_cast<int32_t>(seconds);
}

void Generator::buildArticle(uint32_t day, bool longBody) {
  const uint32_t index = static_cast<uint32_t>(m_.articles.size());
  ArticleInfo info;
  info.day = day;
  for (auto& s : slots_) s.clear();
  body_.clear();
  id_.clear();
  subject_.clear();
  author_.clear();
  refsJoined_.clear();

  // Groups: a primary one, sometimes cross-posted.
  articleGroups_.clear();
  const uint32_t primary = pickGroup();
  articleGroups_.push_back(primary);
  if (rng_.chance(0.1)) {
    for (uint32_t i = rng_.range(1, 3); i > 0; --i) {
      const uint32_t g = pickGroup();
      if (std::find(articleGroups_.begin(), articleGroups_.end(), g) == articleGroups_.end())
        articleGroups_.push_back(g);
    }
  }

  // Thread: a follow-up takes its parent's subject and references.
  const Post* parent = nullptr;
  auto& ring = recent_[primary];
  if (!ring.empty() && rng_.chance(0.45)) parent = &ring[rng_.below(static_cast<uint32_t>(ring.size()))];
  Post post;
  if (parent != nullptr) {
    post.subjectBase = parent->subjectBase;
    post.refs = parent->refs;
    post.refs.push_back(parent->id);
    if (rng_.chance(0.004)) {
      // A long-running thread whose earlier articles never reached this site.
      for (uint32_t i = rng_.range(12, 20); i > 0; --i) {
        std::string old = "thread.";
        appendBase36(old, rng_.next() >> 20, false);
        old += '@';
        old += rng_.pick(HOSTS);
        post.refs.insert(post.refs.begin() + (post.refs.empty() ? 0 : 1), std::move(old));
      }
    }
    while (post.refs.size() > 24) post.refs.erase(post.refs.begin() + 1);  // keep the root
    subject_ = "Re: " + post.subjectBase;
  } else {
    makeSubject(rng_, subject_);
    post.subjectBase = subject_;
  }
  makeAuthor(rng_, author_);
  post.author = author_;

  std::string& dateLine = slots_[DATE];
  writeDate(dateLine, info, day);

  // Message-ID.
  const bool repost = !repostable_.empty() && rng_.chance(0.01);
  const uint32_t idRoll = rng_.below(1000);
  IdForm form = idRoll < 900   ? IdForm::PLAIN
                : idRoll < 950 ? IdForm::COMMENT
                : idRoll < 965 ? IdForm::TEXT_BEFORE
                : idRoll < 980 ? IdForm::NO_CLOSE
                : idRoll < 986 ? IdForm::TWICE
                : idRoll < 991 ? IdForm::NO_BRACKET
                : idRoll < 994 ? IdForm::FOLDED_EMPTY
                               : IdForm::NO_HEADER;
  if (index == emptyKeyAt_) form = IdForm::EMPTY_KEY;
  if (index == longKeyAt_) form = IdForm::LONG_KEY;
  if (repost && form != IdForm::EMPTY_KEY && form != IdForm::LONG_KEY) {
    const auto& pick = repostable_[rng_.below(static_cast<uint32_t>(repostable_.size()))];
    id_ = pick.first;
    if (form > IdForm::TWICE) form = IdForm::PLAIN;
  } else if (form == IdForm::EMPTY_KEY) {
    id_.clear();
  } else {
    const Civil when = civilFromSeconds(int64_t{day} * 86400);
    for (;;) {
      id_.clear();
      makeMessageId(rng_, id_, idCounter_++, when);
      if (form == IdForm::LONG_KEY) {
        id_ = "very-long." + id_ + ".";
        while (id_.size() < 300) id_ += "padding.";
        id_ += "end@long.example";
      }
      if (lastByKey_.find(id_) == lastByKey_.end()) break;
    }
  }
  {
    std::string& line = slots_[MESSAGE_ID];
    const uint32_t nc = rng_.below(100);
    const char* name = nc < 80 ? "Message-ID" : nc < 94 ? "Message-Id" : nc < 98 ? "MESSAGE-ID" : "message-id";
    const char* sep = rng_.chance(0.03) ? ":\t" : rng_.chance(0.03) ? ":  " : ": ";
    switch (form) {
      case IdForm::NO_HEADER:
        break;
      case IdForm::FOLDED_EMPTY:
        line = std::string(name) + ":\n\t<" + id_ + ">\n";
        break;
      case IdForm::NO_BRACKET:
        line = std::string(name) + sep + id_ + "\n";
        break;
      case IdForm::NO_CLOSE:
        line = std::string(name) + sep + "<" + id_ + "\n";
        break;
      case IdForm::COMMENT:
        line = std::string(name) + sep + "<" + id_ + "> (added by gateway)\n";
        break;
      case IdForm::TEXT_BEFORE:
        line = std::string(name) + sep + "Article <" + id_ + ">\n";
        break;
      case IdForm::TWICE:
        line = std::string(name) + sep + "<" + id_ + ">\nMessage-ID: <second." + id_ + ">\n";
        break;
      default:
        line = std::string(name) + sep + "<" + id_ + ">\n";
    }
  }
  info.idForm = form;
  info.indexed = form <= IdForm::TWICE;
  if (info.indexed) info.key = id_;
  post.id = id_;

  // A header named like Message-ID but longer, before the real one.
  if (rng_.chance(0.02)) {
    slots_[ORIGINAL_ID] = rng_.chance(0.5) ? "X-Original-Message-ID: <orig." : "Original-Message-ID: <orig.";
    appendUnsigned(slots_[ORIGINAL_ID], index);
    slots_[ORIGINAL_ID] += "@gateway.example>\n";
  }

  // Overview records and their numbers, needed for Xref.
  refsJoined_.clear();
  for (const auto& ref : post.refs) {
    if (!refsJoined_.empty()) refsJoined_ += ' ';
    refsJoined_ += '<';
    refsJoined_ += ref;
    refsJoined_ += '>';
  }
  articleNumbers_.clear();
  const bool inOverview = form != IdForm::NO_HEADER && (!repost || rng_.chance(0.5));
  for (uint32_t g : articleGroups_) {
    articleNumbers_.push_back(nextNumber_[g]);
    if (inOverview) addRecord(g, subject_, author_, id_, refsJoined_);
  }

  // Body, then the Lines header that counts it.
  uint32_t target = opt_.averageBodyBytes;
  const uint32_t roll = rng_.below(100);
  if (roll < 1)
    target = 0;
  else if (roll < 16)
    target = target / 10 + rng_.below(target / 5 + 1);
  else if (roll < 95)
    target = target * 3 / 10 + rng_.below(target * 7 / 5 + 1);
  else
    target = target * 2 + rng_.below(target * 4 + 1);
  if (longBody) target = std::max<uint32_t>(target, 200);
  writeBody(body_, target, parent);
  const auto lineCount = static_cast<uint32_t>(std::count(body_.begin(), body_.end(), '\n'));

  {
    const uint32_t lr = rng_.below(1000);
    LinesForm lf = lr < 700   ? LinesForm::PLAIN
                   : lr < 750 ? LinesForm::PADDED
                   : lr < 780 ? LinesForm::WITH_WORD
                   : lr < 790 ? LinesForm::SIGNED
                   : lr < 800 ? LinesForm::LARGE
                   : lr < 810 ? LinesForm::NO_BLANK
                              : LinesForm::MISSING;
    info.linesForm = lf;
    std::string& line = slots_[LINES];
    const uint32_t nc = rng_.below(100);
    const char* name = nc < 96 ? "Lines" : nc < 98 ? "LINES" : "lines";
    uint32_t value = lineCount;
    switch (lf) {
      case LinesForm::PLAIN:
        line = std::string(name) + ": ";
        break;
      case LinesForm::PADDED:
        line = std::string(name) + (rng_.chance(0.5) ? ":   " : ":\t");
        break;
      case LinesForm::WITH_WORD:
        line = std::string(name) + ":  ";
        break;
      case LinesForm::SIGNED:
        line = std::string(name) + ": +";
        break;
      case LinesForm::LARGE:
        value += rng_.chance(0.5) ? 65536 : 40000;
        line = std::string(name) + ": ";
        break;
      case LinesForm::NO_BLANK:
        line = std::string(name) + ":";
        break;
      case LinesForm::MISSING:
        break;
    }
    if (lf != LinesForm::MISSING) {
      appendUnsigned(line, value);
      if (lf == LinesForm::WITH_WORD) line += " lines";
      line += '\n';
    }
    info.lines = lf == LinesForm::MISSING || lf == LinesForm::NO_BLANK
                     ? int16_t{0}
                     : static_cast<int16_t>(static_cast<uint16_t>(value & 0xFFFF));
  }

  // The other headers.
  {
    std::string& s = slots_[PATH];
    s = "Path: news.site.org!";
    s += rng_.pick(HOSTS);
    s += "!uunet!";
    s += rng_.pick(HOSTS);
    s += "!not-for-mail\n";
  }
  slots_[FROM] = "From: " + author_ + "\n";
  {
    std::string& s = slots_[NEWSGROUPS];
    s = "Newsgroups: ";
    for (size_t i = 0; i < articleGroups_.size(); ++i) {
      if (i > 0) s += ',';
      s += m_.groups[articleGroups_[i]].name;
    }
    if (rng_.chance(0.03)) s += ",alt.elsewhere.unknown";
    s += '\n';
  }
  {
    std::string& s = slots_[SUBJECT];
    s = "Subject: ";
    const size_t space = subject_.find(' ', subject_.size() / 2);
    if (subject_.size() > 40 && space != std::string::npos && rng_.chance(0.2)) {
      s.append(subject_, 0, space);
      s += "\n\t";
      s.append(subject_, space + 1);
    } else {
      s += subject_;
    }
    s += '\n';
  }
  if (rng_.chance(0.7)) slots_[ORGANIZATION] = std::string("Organization: ") + rng_.pick(ORGS) + "\n";
  if (!post.refs.empty()) {
    std::string& s = slots_[REFERENCES];
    s = "References: ";
    const bool oneLine = rng_.chance(0.3);
    size_t lineStart = 0;
    for (size_t i = 0; i < post.refs.size(); ++i) {
      const size_t need = post.refs[i].size() + 3;
      if (i > 0) {
        if (!oneLine && s.size() - lineStart + need > 76) {
          s += rng_.chance(0.5) ? "\n\t" : "\n ";
          lineStart = s.size() - 1;
        } else {
          s += ' ';
        }
      }
      s += '<';
      s += post.refs[i];
      s += '>';
    }
    // A line that fills whole reads leaves a lone line feed, which ends the
    // header block for a reader: fold instead.
    size_t last = s.rfind('\n');
    last = last == std::string::npos ? 0 : last + 1;
    if ((s.size() - last) % LINE_CHUNK == 0) s.insert(s.size() - post.refs.back().size() - 2, "\n\t");
    s += '\n';
  }
  if (rng_.chance(0.2)) slots_[SENDER] = "Sender: news@" + std::string(rng_.pick(HOSTS)) + "\n";
  if (rng_.chance(0.5)) slots_[NNTP_HOST] = "NNTP-Posting-Host: " + std::string(rng_.pick(HOSTS)) + "\n";
  if (rng_.chance(0.5)) slots_[NEWSREADER] = std::string("X-Newsreader: ") + rng_.pick(NEWSREADERS) + "\n";
  if (articleGroups_.size() > 1 && rng_.chance(0.5))
    slots_[FOLLOWUP] = "Followup-To: " + m_.groups[primary].name + "\n";
  if (rng_.chance(0.05)) slots_[DISTRIBUTION] = rng_.chance(0.5) ? "Distribution: world\n" : "Distribution: eu\n";
  if (rng_.chance(0.005) && !repostable_.empty())
    slots_[SUPERSEDES] = "Supersedes: <" + repostable_[rng_.below(static_cast<uint32_t>(repostable_.size()))].first + ">\n";
  {
    std::string& s = slots_[XREF];
    s = "Xref: news.site.org";
    for (size_t i = 0; i < articleGroups_.size(); ++i) {
      s += ' ';
      s += m_.groups[articleGroups_[i]].name;
      s += ':';
      appendUnsigned(s, articleNumbers_[i]);
    }
    s += '\n';
  }

  // Assemble: headers in one of the orders, maybe two neighbours swapped.
  auto order = SLOT_ORDERS[rng_.below(static_cast<uint32_t>(SLOT_ORDERS.size()))];
  if (rng_.chance(0.2)) {
    const uint32_t i = rng_.below(SLOT_COUNT - 2) + 1;
    std::swap(order[i], order[i + 1]);
  }
  text_.clear();
  for (Slot slot : order) text_ += slots_[slot];
  text_ += '\n';
  text_ += body_;

  info.length = static_cast<int32_t>(text_.size());
  if (info.indexed) {
    lastByKey_[info.key] = index;
    repostable_.emplace_back(info.key, primary);
    if (repostable_.size() > 512) repostable_.erase(repostable_.begin(), repostable_.begin() + 256);
  }
  m_.articles.push_back(std::move(info));

  // Remember the post for follow-ups.
  if (form <= IdForm::TWICE) {
    if (ring.size() < 32) {
      ring.push_back(std::move(post));
    } else {
      ring[recentNext_[primary]] = std::move(post);
      recentNext_[primary] = (recentNext_[primary] + 1) % 32;
    }
  }
}

std::string Generator::overviewBytes(const GroupInfo& group) const {
  std::string out;
  putLe32(out, group.header1);
  putLe32(out, group.header2);
  for (const OverviewEntry& e : group.records) {
    putLe32(out, e.number);
    out += static_cast<char>(e.flagByte);
    out += e.subject;
    out += '\n';
    out += e.author;
    out += '\n';
    out += e.messageId;
    out += '\n';
    out += e.references;
    out += '\n';
  }
  return out;
}

bool Generator::run(const fs::path& home, std::string* error) {
  std::error_code ec;
  if (fs::exists(home, ec) && !fs::is_empty(home, ec)) {
    *error = home.string() + " exists and is not empty";
    return false;
  }
  m_.activeName = opt_.upperCaseNames ? "ACTIVE" : "active";
  m_.overviewDirName = opt_.upperCaseNames ? "OVERVIEW" : "overview";
  m_.newsDirName = opt_.upperCaseNames ? "NEWS" : "news";
  m_.configName = !opt_.writeConfig ? "" : opt_.upperCaseNames ? "CONFIG" : "config";
  const fs::path overviewDir = home / m_.overviewDirName;
  const fs::path newsDir = home / m_.newsDirName;
  fs::create_directories(overviewDir, ec);
  if (!ec) fs::create_directories(newsDir, ec);
  if (ec) {
    *error = "cannot create directories under " + home.string() + ": " + ec.message();
    return false;
  }

  makeGroups();
  if (!writeWholeFile(home / m_.activeName, activeText(), error)) return false;
  if (opt_.writeConfig && !writeWholeFile(home / m_.configName, configText(), error)) return false;

  std::vector<uint32_t> days, counts;
  planDays(days, counts);
  if (opt_.badMessageIds && opt_.articles >= 2) {
    emptyKeyAt_ = rng_.below(opt_.articles);
    do longKeyAt_ = rng_.below(opt_.articles);
    while (longKeyAt_ == emptyKeyAt_);
  }
  // The cut day file: one in the middle that holds at least one article.
  size_t cutIndex = SIZE_MAX;
  if (opt_.cutDayFile != CutMode::NONE) {
    for (size_t k = 0; k < days.size(); ++k) {
      const size_t i = (days.size() / 2 + k) % days.size();
      if (counts[i] > 0) {
        cutIndex = i;
        break;
      }
    }
  }
  m_.articles.reserve(opt_.articles);
  lastByKey_.reserve(opt_.articles);

  OutFile out;
  std::string prefix;
  for (size_t i = 0; i < days.size(); ++i) {
    if (counts[i] == 0) continue;
    const fs::path path = newsDir / std::to_string(days[i]);
    if (!out.open(path)) {
      *error = "cannot create " + path.string() + ": " + std::strerror(errno);
      return false;
    }
    DayFileInfo dayFile;
    dayFile.day = days[i];
    uint64_t offset = 0;
    for (uint32_t k = 0; k < counts[i]; ++k) {
      const bool last = k + 1 == counts[i];
      const bool cutHere = i == cutIndex && last && opt_.cutDayFile == CutMode::IN_BODY;
      if (rng_.chance(opt_.missingFraction)) addMissingRecord();
      buildArticle(days[i], cutHere);
      ArticleInfo& info = m_.articles.back();
      info.offset = static_cast<uint32_t>(offset);
      prefix.clear();
      putLe32(prefix, static_cast<uint32_t>(info.length));
      out.write(prefix);
      std::string_view text = text_;
      if (cutHere) {
        text = text.substr(0, text.size() - body_.size() / 2 - 1);
        info.truncated = true;
      }
      out.write(text);
      offset += 4 + text.size();
    }
    if (i == cutIndex && opt_.cutDayFile == CutMode::IN_PREFIX) {
      out.write(std::string_view("\x31\x02", 2));
      offset += 2;
    }
    if (!out.close()) {
      *error = "cannot write " + path.string();
      return false;
    }
    dayFile.size = offset;
    dayFile.cut = i == cutIndex ? opt_.cutDayFile : CutMode::NONE;
    m_.spoolBytes += offset;
    m_.dayFiles.push_back(dayFile);
  }

  // The last article scanned with a key is what history holds for it.
  for (const auto& [key, index] : lastByKey_) m_.articles[index].winner = true;

  for (size_t gi = 0; gi < m_.groups.size(); ++gi) {
    GroupInfo& g = m_.groups[gi];
    for (OverviewEntry& e : g.records) {
      const auto it = lastByKey_.find(e.messageId);
      e.article = it == lastByKey_.end() ? -1 : static_cast<int32_t>(it->second);
    }
    g.header1 = g.records.empty() ? 0 : g.records.back().number;
    if (!g.overviewWritten) continue;
    std::string bytes = overviewBytes(g);
    if (opt_.oddOverviews && m_.groups.size() >= 4 && gi == m_.groups.size() - 4 &&
        !g.records.empty()) {
      // End the file inside the last record's references line.
      bytes.resize(bytes.size() - 1 - g.records.back().references.size() / 2);
      g.records.back().complete = false;
    }
    if (!writeWholeFile(overviewDir / g.diskFile, bytes, error)) return false;
  }

  if (opt_.strayNewsEntries) {
    const std::string file = opt_.upperCaseNames ? "README.TXT" : "readme.txt";
    if (!writeWholeFile(newsDir / file, "Day files of the spool.\n", error)) return false;
    const std::string dir = std::to_string(opt_.firstDay > 0 ? opt_.firstDay - 1 : 1);
    fs::create_directory(newsDir / dir, ec);
    if (ec || !writeWholeFile(newsDir / dir / "x", "stray", error)) {
      if (error->empty()) *error = "cannot create " + (newsDir / dir).string();
      return false;
    }
    m_.strayNewsEntries = {file, dir};
  }
  return true;
}

}  // namespace

bool generateStore(const GenOptions& options, const std::string& homeDir, Manifest* out,
                   std::string* error) {
  std::string ignored;
  if (error == nullptr) error = &ignored;
  error->clear();
  Manifest manifest;
  Generator generator(options, manifest);
  if (!generator.run(fs::path(homeDir), error)) return false;
  if (out != nullptr) *out = std::move(manifest);
  return true;
}

std::string historyValue(const ArticleInfo& article) {
  std::string value;
  putLe32(value, article.offset);
  putLe32(value, article.day * 86400u);
  return value;
}

std::string expectedConvertedOverview(const GroupInfo& group, const Manifest& manifest) {
  std::string out;
  putLe32(out, group.header1);
  putLe32(out, group.header2);
  for (const OverviewEntry& e : group.records) {
    if (!e.complete) break;
    const ArticleInfo* a = e.article >= 0 ? &manifest.articles[static_cast<size_t>(e.article)] : nullptr;
    putLe32(out, e.number);
    out += e.subject;
    out += '\n';
    out += e.author;
    out += '\n';
    putLe32(out, a != nullptr ? static_cast<uint32_t>(a->date) : 0);
    out += e.messageId;
    out += '\n';
    out.append(e.references, 0, LINE_CHUNK);  // the reader keeps one read's worth
    out += '\n';
    putLe32(out, a != nullptr ? static_cast<uint32_t>(a->length) : 0);
    putLe16(out, a != nullptr ? static_cast<uint16_t>(a->lines) : 0);
    out += static_cast<char>(e.flagByte & 1);
  }
  return out;
}

}  // namespace storegen
