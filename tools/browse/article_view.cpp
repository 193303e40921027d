#include "tools/browse/article_view.h"

#include <algorithm>
#include <cstdint>

namespace browse {

namespace {

constexpr size_t TAB_STOP = 8;
constexpr size_t MAX_LINES = INT16_MAX;
constexpr int KEY_CTRL_N = 14;
constexpr int KEY_CTRL_P = 16;
constexpr int KEY_CTRL_V = 22;
constexpr int KEY_CTRL_Y = 25;
constexpr int KEY_SPACE = ' ';
constexpr uint8_t TEXT_COLOUR = 2;

}  // namespace

ArticleView::ArticleView(std::string heading, ArticleText text)
    : heading_(std::move(heading)), text_(std::move(text.text)) {
  if (!text.note.empty()) {
    if (!text_.empty() && text_.back() != '\n') text_ += '\n';
    text_ += '\n' + text.note;
  }
}

std::vector<ArticleView::Line> ArticleView::layOut(const std::string& text, size_t width) {
  std::vector<Line> lines;
  width = std::max<size_t>(width, 1);
  size_t start = 0;
  while (start < text.size() && lines.size() < MAX_LINES) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    size_t shown = end;
    if (shown > start && text[shown - 1] == '\r') --shown;
    Line line{start, {}};
    for (size_t i = start; i < shown; ++i) {
      if (line.cells.size() == width) {
        lines.push_back(std::move(line));
        line = Line{i, {}};
        if (lines.size() == MAX_LINES) break;
      }
      const char c = text[i];
      if (c == '\t') {
        const size_t stop = std::min(width, (line.cells.size() / TAB_STOP + 1) * TAB_STOP);
        line.cells.resize(stop, ' ');
      } else {
        // The window library writes NUL-terminated texts: a NUL cell is blank.
        line.cells += c == '\0' ? ' ' : c;
      }
    }
    if (lines.size() == MAX_LINES) break;
    lines.push_back(std::move(line));
    start = end + 1;
  }
  if (start < text.size()) {
    const size_t more = static_cast<size_t>(std::count(text.begin() + static_cast<std::ptrdiff_t>(start), text.end(), '\n')) + 1;
    lines.back() = Line{start, ("[" + std::to_string(more) + " more lines not shown]").substr(0, width)};
  }
  return lines;
}

size_t ArticleView::lastTop() const {
  const size_t height = static_cast<size_t>(window_->height());
  return lines_.size() > height ? lines_.size() - height : 0;
}

void ArticleView::open() {
  window_ = std::make_unique<FramedWindow>(&desktop, 1, 1, fullWidth(), fullHeight(), doubleFrame);
  window_->frameColour = ListWindow::FRAME_COLOUR;
  window_->titleColour = ListWindow::TITLE_COLOUR;
  window_->colour = TEXT_COLOUR;
  window_->setTitle(fitted(heading_, static_cast<size_t>(window_->width())).c_str());
  lines_ = layOut(text_, static_cast<size_t>(window_->width()));
  top_ = 0;
  while (top_ + 1 < lines_.size() && lines_[top_ + 1].offset <= topOffset_) ++top_;
  top_ = std::min(top_, lastTop());
  window_->show();
  window_->showCursor(0);
  draw();
}

void ArticleView::close() { window_.reset(); }

void ArticleView::draw() {
  const size_t height = static_cast<size_t>(window_->height());
  for (size_t r = 0; r < height; ++r) {
    window_->gotoXY(0, static_cast<int16_t>(r), 0);
    if (top_ + r < lines_.size()) window_->putString(lines_[top_ + r].cells.c_str());
    window_->clearToEol();
  }
  window_->indicators[0].first = 0;
  window_->indicators[0].last = static_cast<int16_t>(lines_.size() - 1);
  const size_t bottom = std::min(top_ + height, lines_.size());
  window_->setScrollPos(0, static_cast<int16_t>(bottom) - 1);
  topOffset_ = top_ < lines_.size() ? lines_[top_].offset : 0;
}

Outcome ArticleView::onKey(int key) {
  const size_t page = static_cast<size_t>(window_->height());
  size_t top = top_;
  switch (key) {
    case KEY_ESC:
      return Outcome::back();
    case KEY_UP:
    case KEY_CTRL_P:
      top = top > 0 ? top - 1 : 0;
      break;
    case KEY_DOWN:
    case KEY_CTRL_N:
      top = top + 1;
      break;
    case KEY_PGUP:
    case KEY_CTRL_Y:
      top = top > page ? top - page : 0;
      break;
    case KEY_PGDN:
    case KEY_CTRL_V:
    case KEY_SPACE:
      top = top + page;
      break;
    case KEY_HOME:
      top = 0;
      break;
    case KEY_END:
      top = lastTop();
      break;
    default:
      return Outcome::stay();
  }
  top = std::min(top, lastTop());
  if (top != top_) {
    top_ = top;
    draw();
  }
  return Outcome::stay();
}

std::string ArticleView::hints() const {
  return " Up, Down, PgUp, PgDn, Home, End: scroll   Esc: back to the articles";
}

}  // namespace browse
