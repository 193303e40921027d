// The first screen: the groups of `active`, each with its article count.
#pragma once

#include <memory>
#include <vector>

#include "store/layout.h"
#include "store/newsgroup.h"
#include "tools/browse/level.h"

namespace browse {

class GroupList : public Level {
 public:
  // Counts every group's articles, with the indicator when that takes long.
  explicit GroupList(Session& session);
  void open() override;
  void close() override;
  Outcome onKey(int key) override;
  std::string hints() const override;

 private:
  struct Row {
    const Newsgroup* group;
    uint32_t count = 0;
    bool known = false;  // the count could be read
  };
  class Item : public ListItem {
   public:
    Item(const GroupList& owner, size_t row) : owner_(owner), row_(row) {}
    const char* text(char* buffer) override;

   private:
    const GroupList& owner_;
    size_t row_;
  };

  Session& session_;
  std::vector<Row> rows_;
  std::vector<std::unique_ptr<Item>> items_;
  ItemList list_;
  std::unique_ptr<ListWindow> window_;
  ListState state_;
  int16_t textWidth_ = 0;
};

}  // namespace browse
