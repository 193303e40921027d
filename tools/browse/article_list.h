// A group's articles from its overview file: number, date, author, subject.
//
// The window library counts a list's elements in 16 bits, signed where it
// pages: a group of more than 32767 articles is shown in parts of 30000,
// with a row at either end that leads to the part before or after.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "store/layout.h"
#include "store/newsgroup.h"
#include "tools/browse/level.h"
#include "tools/browse/reading.h"

namespace browse {

constexpr size_t MAX_LIST = 32767;
constexpr size_t PART_SIZE = 30000;

class ArticleList : public Level {
 public:
  // Reads the group's overview file (with the indicator when that takes
  // long) and sets `count` and `known` for the group list. Null, after a
  // report, when nothing of it could be read.
  static std::unique_ptr<ArticleList> load(Session& session, const Newsgroup& group, OverviewLayout layout,
                                           uint32_t& count, bool& known);

  void open() override;
  void close() override;
  Outcome onKey(int key) override;
  std::string hints() const override;

 private:
  // A row: an article, or the way to the part before or after.
  class Item : public ListItem {
   public:
    static constexpr size_t EARLIER = SIZE_MAX;
    static constexpr size_t LATER = SIZE_MAX - 1;
    Item(const ArticleList& owner, size_t article) : owner_(owner), article_(article) {}
    const char* text(char* buffer) override;
    size_t article() const { return article_; }

   private:
    const ArticleList& owner_;
    size_t article_;
  };

  ArticleList(Session& session, std::string group, OverviewLayout layout, std::vector<ArticleEntry> articles);
  size_t parts() const;
  size_t partStart(size_t part) const { return part * PART_SIZE; }
  size_t partEnd(size_t part) const;
  void fillPart();
  std::string title() const;
  std::string row(const ArticleEntry& entry) const;

  Session& session_;
  std::string group_;
  OverviewLayout layout_;
  std::vector<ArticleEntry> articles_;
  size_t part_ = 0;
  int numberWidth_ = 1;
  std::vector<std::unique_ptr<Item>> items_;
  std::unique_ptr<ItemList> list_;
  std::unique_ptr<ListWindow> window_;
  ListState state_;
  int16_t textWidth_ = 0;
};

}  // namespace browse
