// An article, header and body as the spool holds it, in a framed window
// that scrolls; the indicator tells how much of it has been on screen.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "textui/window.h"
#include "tools/browse/level.h"
#include "tools/browse/reading.h"

namespace browse {

class ArticleView : public Level {
 public:
  ArticleView(std::string heading, ArticleText text);
  void open() override;
  void close() override;
  Outcome onKey(int key) override;
  std::string hints() const override;

  // A screen line: where it starts in the text, and its cells. Lines are
  // cut at the window's width and go on in the next line; a tab goes to
  // the next multiple of 8, a carriage return before a line feed is not
  // shown.
  struct Line {
    size_t offset;
    std::string cells;
  };
  // At most 32767 lines, the indicator's range; the last one then says
  // what was left out.
  static std::vector<Line> layOut(const std::string& text, size_t width);

 private:
  void draw();
  size_t lastTop() const;

  std::string heading_;
  std::string text_;
  std::vector<Line> lines_;
  size_t top_ = 0;
  size_t topOffset_ = 0;  // kept across a resize, where the lines change
  std::unique_ptr<FramedWindow> window_;
};

}  // namespace browse
