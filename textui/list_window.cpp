#include "textui/list_window.h"

#include "common/ascii.h"

namespace {

constexpr int KEY_CTRL_N = 14;
constexpr int KEY_CTRL_P = 16;
constexpr int KEY_CTRL_V = 22;
constexpr int KEY_CTRL_Y = 25;

bool startsWith(const char* text, const char* prefix, int length) {
  return ascii::equalIgnoringCase(text, prefix, static_cast<size_t>(length));
}

}  // namespace

ListWindow::ListWindow(Window* parent, int16_t x, int16_t y, int16_t width, int16_t height, ItemList* items)
    : FramedWindow(parent, x, y, width, height, singleFrame), list(items), selected(items->first()) {
  frameColour = FRAME_COLOUR;
  titleColour = TITLE_COLOUR;
  indicators[1].first = 0;
  indicators[1].last = static_cast<int16_t>(list->count() - 1);
}

void ListWindow::drawRow(int16_t r, ListItem* item) {
  gotoXY(0, r, 0);
  putChar(' ');
  putString(item->text(textBuffer));
  clearToEol();
}

void ListWindow::finishDraw() {
  setScrollPos(1, index);
  gotoXY(static_cast<int16_t>(prefixLength + 1), row, 1);
  showCursor(1);
}

void ListWindow::draw() {
  ItemList::Position p = selected;
  for (int16_t i = 0; i < row; ++i) p = ItemList::prev(p);
  colour = ROW_COLOUR;
  showCursor(0);
  int16_t r = -1;
  if (p != list->end()) {
    for (r = 0;; ++r) {
      if (r == row) colour = CURRENT_COLOUR;
      drawRow(r, ItemList::at(p));
      if (r == row) colour = ROW_COLOUR;
      if (r == height() - 1) break;
      p = ItemList::next(p);
      if (p == list->end()) break;
    }
  }
  for (int16_t y = static_cast<int16_t>(r + 1); y < height(); ++y) {
    gotoXY(0, y, 0);
    clearToEol();
  }
  finishDraw();
}

void ListWindow::drawCurrent(uint8_t highlight) {
  if (selected == list->end()) return;
  colour = highlight ? CURRENT_COLOUR : ROW_COLOUR;
  drawRow(row, ItemList::at(selected));
  finishDraw();
}

bool ListWindow::stepBack() {
  selected = ItemList::prev(selected);
  if (selected == list->end()) {
    selected = list->first();
    return false;
  }
  if (row != 0) --row;
  --index;
  return true;
}

bool ListWindow::stepForward() {
  selected = ItemList::next(selected);
  if (selected == list->end()) {
    selected = list->last();
    return false;
  }
  if (row != height() - 1) ++row;
  ++index;
  return true;
}

void ListWindow::lineUp() {
  drawCurrent(0);
  int16_t before = row;
  if (!stepBack() || row < before)
    drawCurrent(1);
  else
    draw();
}

void ListWindow::lineDown() {
  drawCurrent(0);
  int16_t before = row;
  if (!stepForward() || row > before)
    drawCurrent(1);
  else
    draw();
}

void ListWindow::pageUp() {
  int16_t n = row == 0 ? height() : row;
  for (int16_t i = 0; i < n && stepBack(); ++i) {
  }
  draw();
}

void ListWindow::pageDown() {
  int16_t n = row == height() - 1 ? height() : static_cast<int16_t>(height() - 1 - row);
  for (int16_t i = 0; i < n && stepForward(); ++i) {
  }
  draw();
}

void ListWindow::home() {
  selected = list->first();
  row = 0;
  index = 0;
  draw();
}

void ListWindow::end() {
  uint16_t count = list->count();
  if (count >= height())
    row = static_cast<int16_t>(height() - 1);
  else
    row = count == 0 ? 0 : static_cast<int16_t>(count - 1);
  selected = list->last();
  index = static_cast<int16_t>(count - 1);
  draw();
}

void ListWindow::typeAhead(int key) {
  if (key < 32 || key > 126 || prefixLength == MAX_PREFIX) return;
  prefix[prefixLength++] = static_cast<char>(key);
  prefix[prefixLength] = '\0';
  if (search()) {
    row = 0;
    draw();
  } else {
    prefix[--prefixLength] = '\0';
  }
}

void ListWindow::backspace() {
  if (prefixLength == 0) return;
  prefix[--prefixLength] = '\0';
  if (prefixLength != 0 && search()) row = 0;
  draw();
}

int ListWindow::search() {
  int16_t i = 0;
  for (ItemList::Position p = list->first(); p != list->end(); p = ItemList::next(p), ++i) {
    if (startsWith(ItemList::at(p)->text(textBuffer), prefix, prefixLength)) {
      setCurrent(p, i);
      return 1;
    }
  }
  return 0;
}

void ListWindow::setCurrent(ItemList::Position p, int16_t i) {
  selected = p;
  int16_t top = static_cast<int16_t>(index - row);
  if (top > i)
    row = 0;
  else if (top + height() > i)
    row = static_cast<int16_t>(i - top);
  else
    row = static_cast<int16_t>(height() - 1);
  index = i;
}

void ListWindow::handleKey(int key) {
  switch (key) {
    case KEY_BACKSPACE:
      backspace();
      break;
    case KEY_CTRL_N:
    case KEY_DOWN:
      lineDown();
      break;
    case KEY_CTRL_P:
    case KEY_UP:
      lineUp();
      break;
    case KEY_CTRL_V:
    case KEY_PGDN:
      pageDown();
      break;
    case KEY_CTRL_Y:
    case KEY_PGUP:
      pageUp();
      break;
    case KEY_HOME:
      home();
      break;
    case KEY_END:
      end();
      break;
    default:
      typeAhead(key);
      break;
  }
}

ListItem* ListWindow::run() {
  show();
  home();
  bool accepted = false;
  for (;;) {
    int key = getKey();
    if (key == KEY_ENTER) {
      accepted = true;
      break;
    }
    if (key == KEY_ESC) break;
    handleKey(key);
  }
  hide();
  // An empty list has no element to accept.
  if (!accepted || selected == list->end()) return nullptr;
  return ItemList::at(selected);
}
