#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "textui/message_window.h"
#include "test_support/screen_fixture.h"

namespace {

platform::VideoAdapter& adapter() { return platform::video(); }

constexpr uint16_t BOX_ATTRIBUTE = 0x4F;

// What the box showed while it waited for the key.
struct Shown {
  bool seen = false;
  std::vector<uint16_t> cells;
  CursorState cursor{};
};

class MessageWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rebuildGlobals();
    fillPattern();
    adapter().setTextPosition(20, 3);
    before = displayedCells();
    cursorBefore = cursorState();
    adapter().setKeyReadHook([this] {
      shown.seen = true;
      shown.cells = displayedCells();
      shown.cursor = cursorState();
    });
    adapter().pushKey(0x1C0D);
  }

  uint16_t shownCell(int x, int y) const { return shown.cells[y * 80 + x]; }
  std::string shownText(int x, int y, int length) const {
    std::string s;
    for (int i = 0; i < length; ++i) s.push_back(static_cast<char>(shownCell(x + i, y) & 0xFF));
    return s;
  }

  std::vector<uint16_t> before;
  CursorState cursorBefore{};
  Shown shown;
};

TEST_F(MessageWindowTest, BoxIsCentredSeventyByThree) {
  EXPECT_EQ(messageWindow.left, 5);
  EXPECT_EQ(messageWindow.top, 11);
  EXPECT_EQ(messageWindow.right, 74);
  EXPECT_EQ(messageWindow.bottom, 13);
  EXPECT_EQ(messageWindow.parent, &desktop);
  EXPECT_EQ(messageWindow.frame, singleFrame);
  EXPECT_EQ(messageWindow.colour, 16);
  EXPECT_EQ(messageWindow.frameColour, 14);
  EXPECT_EQ(messageWindow.titleColour, 15);
}

TEST_F(MessageWindowTest, WarningShowsTheBoxWaitsAndLeavesTheScreenAsItWas) {
  messageWindow.warning("disk %s is %d%% full", "C:", 97);
  ASSERT_TRUE(shown.seen);
  EXPECT_EQ(shownCell(4, 10), (BOX_ATTRIBUTE << 8) | 0xDA);
  EXPECT_EQ(shownCell(75, 10), (BOX_ATTRIBUTE << 8) | 0xBF);
  EXPECT_EQ(shownCell(4, 14), (BOX_ATTRIBUTE << 8) | 0xC0);
  EXPECT_EQ(shownCell(75, 14), (BOX_ATTRIBUTE << 8) | 0xD9);
  for (int y = 11; y <= 13; ++y) {
    EXPECT_EQ(shownCell(4, y), (BOX_ATTRIBUTE << 8) | 0xB3);
    EXPECT_EQ(shownCell(75, y), (BOX_ATTRIBUTE << 8) | 0xB3);
  }
  EXPECT_EQ(shownText(5, 10, 10), " Warning \xC4");
  EXPECT_EQ(shownText(5, 11, 70), std::string(70, ' '));
  std::string message = "disk C: is 97% full";
  EXPECT_EQ(shownText(5, 12, 70), " " + message + std::string(70 - 1 - message.size(), ' '));
  EXPECT_EQ(shownText(5, 13, 70), std::string(70, ' '));
  for (int y = 11; y <= 13; ++y)
    for (int x = 5; x <= 74; ++x) ASSERT_EQ(shownCell(x, y) >> 8, BOX_ATTRIBUTE) << x << ',' << y;
  EXPECT_EQ(shownCell(3, 12), before[12 * 80 + 3]);
  EXPECT_EQ(shownCell(76, 12), before[12 * 80 + 76]);
  EXPECT_EQ(shown.cursor, (CursorState{6, 12, screen.cursorShape}));

  EXPECT_EQ(displayedCells(), before);
  EXPECT_EQ(cursorState(), cursorBefore);
  EXPECT_EQ(adapter().pendingKeys(), 0u);
  EXPECT_FALSE(messageWindow.options & FramedWindow::SHOWN);
  EXPECT_EQ(std::string(messageWindow.title.get()), " Warning ");
}

TEST_F(MessageWindowTest, WarningGivesBackAHiddenCursor) {
  screen.showCursor(0);
  messageWindow.warning("x");
  EXPECT_EQ(shown.cursor.shape, screen.cursorShape);
  EXPECT_EQ(adapter().cursorShape(), HIDDEN_CURSOR_SHAPE);
}

TEST_F(MessageWindowTest, ErrorUsesItsOwnTitle) {
  messageWindow.error("code %d", 5);
  EXPECT_EQ(shownText(5, 10, 8), " Error \xC4");
  EXPECT_EQ(shownText(6, 12, 6), "code 5");
  EXPECT_EQ(displayedCells(), before);
}

TEST_F(MessageWindowTest, LongMessageRunsOverTheFrameToTheScreenEdge) {
  std::string text(75, 'm');
  messageWindow.warning("%s", text.c_str());
  EXPECT_EQ(shownText(6, 12, 74), std::string(74, 'm'));
  EXPECT_EQ(messageWindow.curX, 70);
}

TEST_F(MessageWindowTest, MessageIsCutTo79Characters) {
  rebuildGlobals(3, platform::AdapterKind::VGA, 160, 25);
  fillPattern();
  uint16_t afterCut = cellAt(46 + 79, 12);
  adapter().setKeyReadHook([this] { shown.cells = displayedCells(); });
  adapter().pushKey(0x1C0D);
  std::string text(200, 'k');
  messageWindow.warning("%s", text.c_str());
  ASSERT_EQ(shown.cells.size(), 160u * 25u);
  std::string row;
  for (int x = 46; x < 46 + 80; ++x) row.push_back(static_cast<char>(shown.cells[12 * 160 + x] & 0xFF));
  EXPECT_EQ(row.substr(0, 79), std::string(79, 'k'));
  EXPECT_EQ(shown.cells[12 * 160 + 46 + 79], afterCut);
}

TEST_F(MessageWindowTest, FatalErrorExitsWithStatusOne) {
  EXPECT_EXIT(messageWindow.fatalError("cannot go on: %s", "reason"), ::testing::ExitedWithCode(1), "");
}

uint64_t screenBeforeFatal = 0;
bool boxSeenBeforeExit = false;

void expectBoxGone() {
  if (!boxSeenBeforeExit) std::_Exit(VERDICT_BAD_START);
  if (displayedDigest() != screenBeforeFatal) std::_Exit(VERDICT_SCREEN_NOT_RESTORED);
  std::_Exit(VERDICT_OK);
}

TEST_F(MessageWindowTest, FatalErrorLeavesTheBoxForExitTimeDestructionToRemove) {
  EXPECT_EXIT(
      {
        screenBeforeFatal = displayedDigest();
        adapter().setKeyReadHook([] {
          boxSeenBeforeExit = textAt(5, 10, 13) == " Fatal Error ";
          exitCheck = expectBoxGone;
        });
        messageWindow.fatalError("the end");
      },
      ::testing::ExitedWithCode(VERDICT_OK), "");
}

}  // namespace
