#include "tools/browse/level.h"

#include <algorithm>
#include <cstring>

#include "textui/message_window.h"

namespace browse {

namespace {

// The message box's line holds this much before its frame.
constexpr size_t MESSAGE_WIDTH = MessageWindow::WIDTH - 1;

constexpr auto LOADING_REFRESH = std::chrono::milliseconds(50);
constexpr int16_t LOADING_WIDTH = 50;

}  // namespace

void Session::report(const std::string& message) {
  std::string text = fitted(message, MESSAGE_WIDTH);
  if (message.size() > MESSAGE_WIDTH) text.replace(MESSAGE_WIDTH - 3, 3, "...");
  messages.push_back(text);
}

void ListState::save(const ListWindow& window) {
  index = window.index;
  row = window.row;
  prefix.assign(window.prefix, static_cast<size_t>(window.prefixLength));
}

void ListState::restore(ListWindow& window) const {
  ItemList& list = *window.list;
  const int16_t count = static_cast<int16_t>(list.count());
  if (count > 0) {
    const int16_t at = std::clamp<int16_t>(index, 0, static_cast<int16_t>(count - 1));
    ItemList::Position p = list.first();
    for (int16_t i = 0; i < at; ++i) p = ItemList::next(p);
    window.selected = p;
    window.index = at;
    window.row = std::clamp<int16_t>(row, 0, std::min<int16_t>(at, static_cast<int16_t>(window.height() - 1)));
  }
  const size_t length = std::min(prefix.size(), static_cast<size_t>(ListWindow::MAX_PREFIX));
  std::memcpy(window.prefix, prefix.data(), length);
  window.prefix[length] = '\0';
  window.prefixLength = static_cast<int16_t>(length);
  window.draw();
}

int16_t textWidthOf(const ListWindow& window) {
  return static_cast<int16_t>(std::min<int>(window.width() - 2, ListItem::TEXT_BUFFER_SIZE - 1));
}

std::string fitted(const std::string& text, size_t width) {
  std::string out = text.substr(0, width);
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  return out;
}

LoadingBox::LoadingBox(Session& session, std::string label)
    : session_(session), label_(std::move(label)), started_(Clock::now()) {}

LoadingBox::~LoadingBox() {
  if (window_) window_->hide();
}

void LoadingBox::update(int64_t done, int64_t total) {
  const Clock::time_point now = Clock::now();
  if (!window_) {
    if (now - started_ < session_.loadingDelay) return;
    window_ = std::make_unique<FramedWindow>(&desktop, -1, -1, LOADING_WIDTH, 1, singleFrame);
    window_->frameColour = ListWindow::FRAME_COLOUR;
    window_->titleColour = ListWindow::TITLE_COLOUR;
    window_->colour = ListWindow::ROW_COLOUR;
    window_->setTitle(" Reading ");
    window_->indicators[0].first = 0;
    window_->indicators[0].last = 99;
    window_->show();
    window_->showCursor(0);
    window_->gotoXY(1, 0, 0);
    window_->putString(fitted(label_, static_cast<size_t>(LOADING_WIDTH - 2)).c_str());
  } else if (now - shown_ < LOADING_REFRESH) {
    return;
  }
  const int64_t percent = total > 0 ? std::clamp<int64_t>(done * 100 / total, 0, 100) : 0;
  // The indicator shows position + 1 per cent of its 100 steps.
  window_->setScrollPos(0, static_cast<int16_t>(percent - 1));
  shown_ = now;
  session_.console.show();
}

int16_t fullWidth() { return static_cast<int16_t>(screen.columns - 2); }

int16_t fullHeight() { return static_cast<int16_t>(screen.rows - 3); }

}  // namespace browse
