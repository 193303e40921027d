// The browser's screens, one above the other: the group list, a group's
// articles, an article. Each keeps what it shows and where the reader is,
// and builds its window for the screen as it is, so that after a resize the
// same screens come back at the new size.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "textui/list_window.h"
#include "tools/browse/console.h"

namespace browse {

// What the screens share: the display and the messages waiting for a box.
struct Session {
  explicit Session(Console& c) : console(c) {}
  Console& console;
  std::deque<std::string> messages;
  std::chrono::milliseconds loadingDelay{100};
  // Shown in an error box before the next key is read.
  void report(const std::string& message);
};

class Level;

struct Outcome {
  enum Kind { STAY, BACK, ENTER };
  Kind kind = STAY;
  std::unique_ptr<Level> next;  // for ENTER

  static Outcome stay() { return {}; }
  static Outcome back() { return {BACK, nullptr}; }
  static Outcome enter(std::unique_ptr<Level> level) { return {ENTER, std::move(level)}; }
};

class Level {
 public:
  virtual ~Level() = default;
  // Builds and shows the window for the screen as it is now.
  virtual void open() = 0;
  // Takes the window away; what it showed and where stay for the next open.
  virtual void close() = 0;
  virtual Outcome onKey(int key) = 0;
  // The line of keys under the window.
  virtual std::string hints() const = 0;
};

// Where the reader is in a list window, across its windows.
struct ListState {
  int16_t index = 0;
  int16_t row = 0;
  std::string prefix;
  void save(const ListWindow& window);
  // Makes the element at `index` current on `row` (as far as the window
  // and the list allow), with the typed prefix; draws the window.
  void restore(ListWindow& window) const;
};

// The width of a list window's element texts: the row less a space on
// either side, within the window library's text buffer.
int16_t textWidthOf(const ListWindow& window);

// The text as it fits in `width` cells: cut, control characters as spaces.
std::string fitted(const std::string& text, size_t width);

// A framed box with the percentage indicator for a load that takes long.
// It appears only once the load has taken a moment; quick loads show
// nothing.
class LoadingBox {
 public:
  LoadingBox(Session& session, std::string label);
  ~LoadingBox();
  LoadingBox(const LoadingBox&) = delete;
  LoadingBox& operator=(const LoadingBox&) = delete;
  void update(int64_t done, int64_t total);

 private:
  using Clock = std::chrono::steady_clock;
  Session& session_;
  std::string label_;
  Clock::time_point started_;
  Clock::time_point shown_{};
  std::unique_ptr<FramedWindow> window_;
};

// The inner size of the full-size windows, placed at (1, 1): with their
// frame they cover everything above the line of keys.
int16_t fullWidth();
int16_t fullHeight();

}  // namespace browse
