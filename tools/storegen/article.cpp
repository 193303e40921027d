// One article: its groups and thread, its headers in one of the usual orders,
// its body, and its overview records.
#include <algorithm>
#include <array>

#include "tools/storegen/generator.h"
#include "tools/storegen/header_forms.h"
#include "tools/storegen/text_format.h"
#include "tools/storegen/vocabulary.h"

namespace storegen {

const std::array<std::array<Generator::Slot, Generator::SLOT_COUNT>, 3> Generator::SLOT_ORDERS = {{
    {PATH, FROM, NEWSGROUPS, SUBJECT, DATE, ORGANIZATION, LINES, ORIGINAL_ID, MESSAGE_ID,
     REFERENCES, NNTP_HOST, NEWSREADER, FOLLOWUP, DISTRIBUTION, SUPERSEDES, SENDER, XREF},
    {PATH, FROM, SUBJECT, ORIGINAL_ID, MESSAGE_ID, DATE, SENDER, ORGANIZATION, REFERENCES,
     NEWSGROUPS, FOLLOWUP, DISTRIBUTION, SUPERSEDES, NNTP_HOST, NEWSREADER, LINES, XREF},
    {NEWSGROUPS, PATH, FROM, SUBJECT, DATE, ORIGINAL_ID, MESSAGE_ID, REFERENCES, LINES,
     ORGANIZATION, SENDER, NEWSREADER, NNTP_HOST, SUPERSEDES, FOLLOWUP, DISTRIBUTION, XREF},
}};

Generator::Article Generator::nextArticle(uint32_t day, bool longBody) {
  if (rng_.chance(opt_.missingFraction)) addMissingRecord();
  buildArticle(day, longBody);
  return {text_, body_.size()};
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

  const uint32_t primary = pickArticleGroups();
  Post post;
  const Post* parent = startPost(primary, post);
  makeAuthor(rng_, author_);
  post.author = author_;

  DateHeader date = makeDateHeader(rng_, day);
  slots_[DATE] = std::move(date.text);
  info.dateForm = date.form;
  info.date = date.value;

  const bool repost = !repostable_.empty() && rng_.chance(0.01);
  const IdForm form = chooseMessageId(index, day, repost);
  IdHeader id = makeIdHeader(rng_, form, id_);
  slots_[MESSAGE_ID] = std::move(id.text);
  info.idForm = form;
  info.indexed = id.indexed;
  info.key = std::move(id.key);
  post.id = id_;

  // A header named like Message-ID but longer, before the real one.
  if (rng_.chance(0.02)) {
    slots_[ORIGINAL_ID] = rng_.chance(0.5) ? "X-Original-Message-ID: <orig." : "Original-Message-ID: <orig.";
    appendUnsigned(slots_[ORIGINAL_ID], index);
    slots_[ORIGINAL_ID] += "@gateway.example>\n";
  }

  addArticleRecords(form, repost, post);

  // Body, then the Lines header that counts it.
  writeBody(body_, bodyTarget(longBody), parent);
  const auto lineCount = static_cast<uint32_t>(std::count(body_.begin(), body_.end(), '\n'));
  LinesHeader lines = makeLinesHeader(rng_, lineCount);
  slots_[LINES] = std::move(lines.text);
  info.linesForm = lines.form;
  info.lines = lines.value;

  writeOtherHeaders(primary, post);
  assemble();

  info.length = static_cast<int32_t>(text_.size());
  if (info.indexed) {
    lastByKey_[info.key] = index;
    repostable_.emplace_back(info.key, primary);
    if (repostable_.size() > 512) repostable_.erase(repostable_.begin(), repostable_.begin() + 256);
  }
  m_.articles.push_back(std::move(info));
  if (form <= IdForm::TWICE) remember(primary, std::move(post));
}

// A primary group, sometimes cross-posted to others.
uint32_t Generator::pickArticleGroups() {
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
  return primary;
}

// A new thread or a follow-up, which takes its parent's subject and
// references. Returns the parent, if any.
const Generator::Post* Generator::startPost(uint32_t primary, Post& post) {
  const Post* parent = nullptr;
  auto& ring = recent_[primary];
  if (!ring.empty() && rng_.chance(0.45)) parent = &ring[rng_.below(static_cast<uint32_t>(ring.size()))];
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
  return parent;
}

// The form of the Message-ID header and the key in id_: a new unique key, a
// repost of an earlier one, or one of the planted bad keys.
IdForm Generator::chooseMessageId(uint32_t index, uint32_t day, bool repost) {
  IdForm form = pickIdForm(rng_);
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
  return form;
}

// The article's numbers in its groups (for Xref) and, unless it has no
// Message-ID header or is a repost the overview skipped, its records.
void Generator::addArticleRecords(IdForm form, bool repost, const Post& post) {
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
}

namespace {

// Body sizes of a real spool: a log-normal spread (median 1300 bytes) given
// as its 64 equal-probability bins, the outer edges set so that each outer
// bin keeps its true mean. Integers, so that every platform draws the same.
constexpr std::array<uint32_t, 65> TEXT_BODY_EDGES = {
    128,  232,  293,  340,  381,  418,  453,  486,  518,  549,  579,  610,  639,  669,  699,  728,  758,
    788,  818,  848,  879,  911,  942,  975,  1007, 1041, 1075, 1110, 1146, 1183, 1221, 1260, 1300, 1341,
    1384, 1428, 1474, 1522, 1572, 1623, 1677, 1734, 1793, 1856, 1922, 1992, 2066, 2145, 2230, 2321, 2419,
    2526, 2643, 2773, 2916, 3078, 3263, 3477, 3731, 4041, 4436, 4968, 5769, 7282, 12856};
// Binaries, FAQs and digests: 20 KB times e to a uniform power up to 3.2.
constexpr std::array<uint32_t, 17> LARGE_BODY_EDGES = {
    20000,  24428,  29836,  36442,  44511,  54366,  66402,  81104, 99061,
    120993, 147781, 180500, 220464, 269275, 328893, 401711, 490651};

template <size_t N>
uint32_t fromBins(Rng& rng, const std::array<uint32_t, N>& edges) {
  constexpr uint32_t STEPS = 1024;
  const uint32_t bin = rng.below(static_cast<uint32_t>(N - 1));
  const uint32_t step = rng.below(STEPS);
  return edges[bin] + static_cast<uint32_t>(uint64_t{edges[bin + 1] - edges[bin]} * step / STEPS);
}

}  // namespace

// Body bytes to aim for: mostly around the average, a few empty, short or long.
uint32_t Generator::bodyTarget(bool longBody) {
  uint32_t target = opt_.averageBodyBytes;
  if (opt_.realSizes) {
    target = rng_.below(400) == 0 ? fromBins(rng_, LARGE_BODY_EDGES) : fromBins(rng_, TEXT_BODY_EDGES);
  } else {
    const uint32_t roll = rng_.below(100);
    if (roll < 1)
      target = 0;
    else if (roll < 16)
      target = target / 10 + rng_.below(target / 5 + 1);
    else if (roll < 95)
      target = target * 3 / 10 + rng_.below(target * 7 / 5 + 1);
    else
      target = target * 2 + rng_.below(target * 4 + 1);
  }
  if (longBody) target = std::max<uint32_t>(target, 200);
  return target;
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

// The headers whose values the tools do not read.
void Generator::writeOtherHeaders(uint32_t primary, const Post& post) {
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
  slots_[REFERENCES] = makeReferencesHeader(rng_, post.refs);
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
}

// Headers in one of the orders, maybe two neighbours swapped, a blank line,
// the body.
void Generator::assemble() {
  auto order = SLOT_ORDERS[rng_.below(static_cast<uint32_t>(SLOT_ORDERS.size()))];
  if (rng_.chance(0.2)) {
    const uint32_t i = rng_.below(SLOT_COUNT - 2) + 1;
    std::swap(order[i], order[i + 1]);
  }
  text_.clear();
  for (Slot slot : order) text_ += slots_[slot];
  text_ += '\n';
  text_ += body_;
}

// Keeps the post for follow-ups in its group's ring.
void Generator::remember(uint32_t primary, Post&& post) {
  auto& ring = recent_[primary];
  if (ring.size() < 32) {
    ring.push_back(std::move(post));
  } else {
    ring[recentNext_[primary]] = std::move(post);
    recentNext_[primary] = (recentNext_[primary] + 1) % 32;
  }
}

}  // namespace storegen
