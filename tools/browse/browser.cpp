#include "tools/browse/browser.h"

#include <memory>
#include <new>
#include <vector>

#include "textui/message_window.h"
#include "tools/browse/group_list.h"
#include "tools/browse/level.h"

namespace browse {

namespace {

// The window library reads the display's size once, when its objects are
// built: they are built again over the adapter as the display is now, in
// the order and with the steps of a program's start and end.
void rebuildScreen(Console& console) {
  const ClearToEol clearToEol = screen.clearToEol;
  messageWindow.~MessageWindow();
  desktop.~Desktop();
  screen.~Screen();
  console.configureAdapter();
  new (&screen) Screen(clearToEol);
  new (&desktop) Desktop;
  new (&messageWindow) MessageWindow(&desktop);
}

class Browser {
 public:
  Browser(Console& console, const Options& options) : session_(console) {
    session_.loadingDelay = options.loadingDelay;
  }
  ~Browser() {
    while (!levels_.empty()) pop();
  }

  int run() {
    rebuildScreen(session_.console);
    push(std::make_unique<GroupList>(session_));
    for (;;) {
      if (!session_.messages.empty()) {
        showMessage();
        continue;
      }
      const int key = getKey();
      if (session_.console.takeResize()) {
        resize();
        continue;
      }
      Outcome outcome = levels_.back()->onKey(key);
      if (outcome.kind == Outcome::BACK) {
        pop();
        if (levels_.empty()) return 0;
        drawHints();
      } else if (outcome.kind == Outcome::ENTER) {
        push(std::move(outcome.next));
      }
      if (session_.console.takeResize()) resize();
    }
  }

 private:
  void push(std::unique_ptr<Level> level) {
    levels_.push_back(std::move(level));
    levels_.back()->open();
    drawHints();
  }

  void pop() {
    levels_.back()->close();
    levels_.pop_back();
  }

  void drawHints() {
    const uint8_t colour = desktop.colour;
    desktop.gotoXY(0, static_cast<int16_t>(screen.rows - 1), 0);
    desktop.putString(fitted(levels_.back()->hints(), static_cast<size_t>(screen.columns)).c_str());
    desktop.clearToEol();
    desktop.colour = colour;
  }

  void showMessage() {
    messageWindow.error("%s", session_.messages.front().c_str());
    // A resize took the box away before it was read: it comes back.
    if (session_.console.takeResize()) {
      resize();
      return;
    }
    session_.messages.pop_front();
  }

  // Every screen is taken down, top first, and built again at the new size.
  void resize() {
    for (auto level = levels_.rbegin(); level != levels_.rend(); ++level) (*level)->close();
    rebuildScreen(session_.console);
    for (const auto& level : levels_) level->open();
    drawHints();
  }

  Session session_;
  std::vector<std::unique_ptr<Level>> levels_;
};

}  // namespace

int run(Console& console, const Options& options) { return Browser(console, options).run(); }

}  // namespace browse
