#include "tools/browse/article_list.h"

#include <algorithm>
#include <cstring>

#include "tools/browse/article_view.h"

namespace browse {

namespace {

constexpr size_t DATE_WIDTH = 10;

std::string padded(std::string text, size_t width) {
  text.resize(width, ' ');
  return text;
}

std::string counted(size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

std::unique_ptr<ArticleList> ArticleList::load(Session& session, const Newsgroup& group, OverviewLayout layout,
                                               uint32_t& count, bool& known) {
  OverviewRead read;
  {
    LoadingBox loading(session, group.name.get());
    read = readOverview(group, layout, true, [&](int64_t done, int64_t total) { loading.update(done, total); });
  }
  count = read.count;
  known = read.problem.empty();
  if (!known) session.report(read.problem);
  if (!known && read.articles.empty()) return nullptr;
  return std::unique_ptr<ArticleList>(new ArticleList(session, group.name.get(), layout, std::move(read.articles)));
}

ArticleList::ArticleList(Session& session, std::string group, OverviewLayout layout,
                         std::vector<ArticleEntry> articles)
    : session_(session), group_(std::move(group)), layout_(layout), articles_(std::move(articles)) {
  for (const ArticleEntry& a : articles_)
    numberWidth_ = std::max(numberWidth_, static_cast<int>(std::to_string(a.number).size()));
  fillPart();
}

size_t ArticleList::parts() const {
  if (articles_.size() <= MAX_LIST) return 1;
  return (articles_.size() + PART_SIZE - 1) / PART_SIZE;
}

size_t ArticleList::partEnd(size_t part) const {
  return parts() == 1 ? articles_.size() : std::min(articles_.size(), (part + 1) * PART_SIZE);
}

void ArticleList::fillPart() {
  items_.clear();
  list_ = std::make_unique<ItemList>();
  if (part_ > 0) items_.push_back(std::make_unique<Item>(*this, Item::EARLIER));
  for (size_t i = partStart(part_); i < partEnd(part_); ++i) items_.push_back(std::make_unique<Item>(*this, i));
  if (part_ + 1 < parts()) items_.push_back(std::make_unique<Item>(*this, Item::LATER));
  for (const auto& item : items_) list_->append(item.get());
}

std::string ArticleList::row(const ArticleEntry& entry) const {
  const size_t width = static_cast<size_t>(textWidth_);
  const size_t authorWidth = std::clamp<size_t>(width / 4, 10, 24);
  std::string text = padded(std::to_string(entry.number), static_cast<size_t>(numberWidth_)) + " ";
  if (layout_ == OverviewLayout::CURRENT) text += padded(formatDate(entry.date), DATE_WIDTH) + " ";
  text += padded(fitted(authorName(entry.author), authorWidth), authorWidth) + " ";
  text += entry.subject;
  return fitted(text, width);
}

const char* ArticleList::Item::text(char* buffer) {
  std::string text;
  if (article_ == EARLIER)
    text = "-- " + counted(owner_.partStart(owner_.part_), "earlier article", "earlier articles") +
           ": Enter shows them --";
  else if (article_ == LATER)
    text = "-- " + counted(owner_.articles_.size() - owner_.partEnd(owner_.part_), "later article", "later articles") +
           ": Enter shows them --";
  else
    text = owner_.row(owner_.articles_[article_]);
  text = fitted(text, static_cast<size_t>(owner_.textWidth_));
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return buffer;
}

std::string ArticleList::title() const {
  if (parts() == 1) return " " + group_ + ": " + counted(articles_.size(), "article", "articles") + " ";
  return " " + group_ + ": articles " + std::to_string(partStart(part_) + 1) + " to " +
         std::to_string(partEnd(part_)) + " of " + std::to_string(articles_.size()) + " ";
}

void ArticleList::open() {
  window_ = std::make_unique<ListWindow>(&desktop, 1, 1, fullWidth(), fullHeight(), list_.get());
  window_->setTitle(fitted(title(), static_cast<size_t>(window_->width())).c_str());
  textWidth_ = textWidthOf(*window_);
  window_->show();
  state_.restore(*window_);
}

void ArticleList::close() {
  state_.save(*window_);
  window_.reset();
}

Outcome ArticleList::onKey(int key) {
  if (key == KEY_ESC) return Outcome::back();
  if (key != KEY_ENTER) {
    window_->handleKey(key);
    return Outcome::stay();
  }
  if (window_->selected == list_->end()) return Outcome::stay();
  const size_t article = static_cast<Item*>(ItemList::at(window_->selected))->article();
  if (article == Item::EARLIER || article == Item::LATER) {
    close();
    part_ = article == Item::EARLIER ? part_ - 1 : part_ + 1;
    fillPart();
    // Next to where the reader came from: the end of the part before, the
    // start of the part after.
    state_ = ListState{};
    if (article == Item::EARLIER) {
      state_.index = static_cast<int16_t>(items_.size() - (part_ + 1 < parts() ? 2 : 1));
      state_.row = INT16_MAX;
    } else {
      state_.index = 1;
      state_.row = 1;
    }
    open();
    return Outcome::stay();
  }
  const ArticleEntry& entry = articles_[article];
  ArticleText text;
  std::string problem;
  if (!readArticle(entry, text, problem, [this] { return session_.console.takeMessages(); })) {
    session_.report(problem);
    return Outcome::stay();
  }
  std::string heading = " " + std::to_string(entry.number) + ": " + entry.subject + " ";
  return Outcome::enter(std::make_unique<ArticleView>(std::move(heading), std::move(text)));
}

std::string ArticleList::hints() const {
  return " Enter: read the article   Esc: back to the groups   digits: find by number";
}

}  // namespace browse
