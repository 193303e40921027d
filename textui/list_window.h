// A framed list of elements with a highlighted current row, paging and
// type-ahead search.
#pragma once

#include <cstdint>

#include "common/list.h"
#include "textui/window.h"

class ListItem {
 public:
  static constexpr int TEXT_BUFFER_SIZE = 134;
  virtual ~ListItem() = default;
  // The element's text; may be written into buffer (TEXT_BUFFER_SIZE bytes)
  // or be any string that lives until the next call.
  virtual const char* text(char* buffer) = 0;
};

using ItemList = List<ListItem*>;

class ListWindow : public FramedWindow {
 public:
  static constexpr int16_t MAX_PREFIX = 133;
  static constexpr uint8_t FRAME_COLOUR = 17;
  static constexpr uint8_t TITLE_COLOUR = 18;
  static constexpr uint8_t ROW_COLOUR = 19;
  static constexpr uint8_t CURRENT_COLOUR = 20;

  ItemList* list;
  ItemList::Position selected;
  char textBuffer[ListItem::TEXT_BUFFER_SIZE] = {};
  char prefix[MAX_PREFIX + 1] = {};
  int16_t prefixLength = 0;
  int16_t row = 0;
  int16_t index = 0;

  // Neither the list nor its elements become the window's.
  ListWindow(Window* parent, int16_t x, int16_t y, int16_t width, int16_t height, ItemList* items);

  // Until Enter (the current element, or null for an empty list) or Esc (null).
  ListItem* run();
  // Makes the first element starting with prefix (ASCII case ignored) current.
  virtual int search();
  void handleKey(int key);
  void draw();
  void drawCurrent(uint8_t highlight);
  void setCurrent(ItemList::Position p, int16_t i);

 private:
  void drawRow(int16_t r, ListItem* item);
  void finishDraw();
  bool stepBack();
  bool stepForward();
  void lineUp();
  void lineDown();
  void pageUp();
  void pageDown();
  void home();
  void end();
  void typeAhead(int key);
  void backspace();
};
