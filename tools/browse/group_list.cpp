#include "tools/browse/group_list.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "store/store.h"
#include "tools/browse/article_list.h"
#include "tools/browse/reading.h"

namespace browse {

namespace {
constexpr int COUNT_WIDTH = 7;
}  // namespace

GroupList::GroupList(Session& session) : session_(session) {
  const StoreLayout layout = StoreLayout::detect(store.home);
  for (auto p = store.groups.first(); p != store.groups.end(); p = List<Newsgroup>::next(p))
    rows_.push_back(Row{&List<Newsgroup>::at(p)});
  LoadingBox loading(session_, "every group's overview file");
  for (size_t i = 0; i < rows_.size(); ++i) {
    const Newsgroup& group = *rows_[i].group;
    const OverviewRead read = readOverview(group, layout.of(group.overviewFile.get()), false);
    rows_[i].count = read.count;
    rows_[i].known = read.problem.empty();
    loading.update(static_cast<int64_t>(i + 1), static_cast<int64_t>(rows_.size()));
  }
  for (size_t i = 0; i < rows_.size(); ++i) {
    items_.push_back(std::make_unique<Item>(*this, i));
    list_.append(items_.back().get());
  }
}

const char* GroupList::Item::text(char* buffer) {
  const Row& row = owner_.rows_[row_];
  const int width = owner_.textWidth_;
  const int nameWidth = std::max(0, width - COUNT_WIDTH - 1);
  char count[16];
  if (row.known)
    std::snprintf(count, sizeof count, "%*u", COUNT_WIDTH, row.count);
  else
    std::snprintf(count, sizeof count, "%*s", COUNT_WIDTH, "?");
  const std::string name = fitted(row.group->name.get(), static_cast<size_t>(nameWidth));
  std::snprintf(buffer, ListItem::TEXT_BUFFER_SIZE, "%-*s %s", nameWidth, name.c_str(), count);
  buffer[width] = '\0';
  return buffer;
}

void GroupList::open() {
  window_ = std::make_unique<ListWindow>(&desktop, 1, 1, fullWidth(), fullHeight(), &list_);
  window_->setTitle(" Newsgroups ");
  textWidth_ = textWidthOf(*window_);
  window_->show();
  state_.restore(*window_);
}

void GroupList::close() {
  state_.save(*window_);
  window_.reset();
}

Outcome GroupList::onKey(int key) {
  if (key == KEY_ESC) return Outcome::back();
  if (key != KEY_ENTER) {
    window_->handleKey(key);
    return Outcome::stay();
  }
  if (window_->selected == list_.end()) return Outcome::stay();
  Row& row = rows_[static_cast<size_t>(window_->index)];
  // The layout as the store says it now: a conversion may have run since.
  const StoreLayout layout = StoreLayout::detect(store.home);
  std::unique_ptr<Level> articles =
      ArticleList::load(session_, *row.group, layout.of(row.group->overviewFile.get()), row.count, row.known);
  window_->drawCurrent(1);
  if (!articles) return Outcome::stay();
  return Outcome::enter(std::move(articles));
}

std::string GroupList::hints() const {
  return " Enter: the group's articles   Esc: leave   letters: find a group by name";
}

}  // namespace browse
