// The content of a generated store: groups, the active and config texts, the
// day plan, the articles and the overview records, with what the tools must
// make of them recorded in the Manifest as it goes. Writes no file itself.
//
// Everything is drawn from one random stream, so the calls below must come in
// the order the store writer makes them; any change to the order or to the
// draws inside changes every byte after it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tools/storegen/rng.h"
#include "tools/storegen/storegen.h"

namespace storegen {

class Generator {
 public:
  Generator(const GenOptions& options, Manifest& manifest)
      : opt_(options), m_(manifest), rng_(options.seed) {}
  Generator(const Generator&) = delete;
  Generator& operator=(const Generator&) = delete;

  // Fills manifest.groups.
  void makeGroups();
  std::string activeText();
  std::string configText();
  // Day numbers of the day files in ascending order, and how many articles
  // each gets (some none).
  void planDays(std::vector<uint32_t>& days, std::vector<uint32_t>& counts);
  // With GenOptions::badMessageIds, which two articles get the bad keys.
  void chooseBadIdArticles();

  struct Article {
    std::string_view text;  // the bytes the length prefix counts
    size_t bodyBytes;       // of which the body is the last ones
  };
  // The next article in scan order, arrived on day; now and then an overview
  // record for an article that never arrived comes first. The article's entry
  // is manifest.articles.back(); the text is valid until the next call.
  // longBody: at least 200 body bytes, so that a cut inside it stays in it.
  Article nextArticle(uint32_t day, bool longBody);

  // After the last article: which articles history holds, what each record
  // finds, and the overview files' first header word.
  void finish();

 private:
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
  static const std::array<std::array<Slot, SLOT_COUNT>, 3> SLOT_ORDERS;

  uint32_t pickGroup();
  uint8_t flagByte();
  void addRecord(uint32_t group, const std::string& subject, const std::string& author,
                 const std::string& messageId, const std::string& references);
  void addMissingRecord();

  void buildArticle(uint32_t day, bool longBody);
  uint32_t pickArticleGroups();
  const Post* startPost(uint32_t primary, Post& post);
  IdForm chooseMessageId(uint32_t index, uint32_t day, bool repost);
  void addArticleRecords(IdForm form, bool repost, const Post& post);
  uint32_t bodyTarget(bool longBody);
  void writeBody(std::string& body, uint32_t target, const Post* parent);
  void writeOtherHeaders(uint32_t primary, const Post& post);
  void assemble();
  void remember(uint32_t primary, Post&& post);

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

}  // namespace storegen
