#include "platform/video/video.h"

#include <gtest/gtest.h>

namespace platform {

// A test's parameter, and its instance, are named by the adapter.
void PrintTo(AdapterKind kind, std::ostream* os) {
  static const char* const NAMES[] = {"MDA", "Hercules", "CGA", "EGA", "MCGA", "VGA", "SuperVGA"};
  *os << NAMES[static_cast<int>(kind)];
}

namespace {

class VideoTest : public ::testing::Test {
 protected:
  void SetUp() override { v.configure(3, AdapterKind::VGA, 80, 25); }
  VideoAdapter v;
};

TEST_F(VideoTest, PowerOnState) {
  VideoConfig c = v.config();
  EXPECT_EQ(c.mode, 3);
  EXPECT_EQ(c.adapter, AdapterKind::VGA);
  EXPECT_EQ(c.columns, 80);
  EXPECT_EQ(c.rows, 25);
  EXPECT_EQ(v.cursorShape(), DEFAULT_CURSOR_SHAPE);
  EXPECT_EQ(v.readCell(COLOUR_SEGMENT, 0), 0x0720);
  EXPECT_FALSE(v.brightBackground());
  EXPECT_EQ(v.cgaModeControl(), -1);
  EXPECT_EQ(v.displaySegment(), COLOUR_SEGMENT);
  v.configure(7, AdapterKind::MDA, 80, 25);
  EXPECT_EQ(v.displaySegment(), MONO_SEGMENT);
}

TEST_F(VideoTest, MemoryOnlyAtTheTwoSegmentsAndWithinThem) {
  v.writeCell(MONO_SEGMENT, 5, 0x1234);
  EXPECT_EQ(v.readCell(MONO_SEGMENT, 5), 0x1234);
  EXPECT_EQ(v.readCell(COLOUR_SEGMENT, 5), 0x0720);
  v.writeCell(0xA000, 5, 0x1111);
  EXPECT_EQ(v.readCell(0xA000, 5), 0);
  v.writeCell(COLOUR_SEGMENT, v.segmentCells(), 0x2222);
  EXPECT_EQ(v.readCell(COLOUR_SEGMENT, v.segmentCells()), 0);
  v.configure(3, AdapterKind::VGA, 200, 100);
  EXPECT_GE(v.segmentCells(), 20000u);
}

TEST_F(VideoTest, TextPositionCountsFromOneBiosFromZero) {
  v.setTextPosition(1, 1);
  EXPECT_EQ(v.cursorColumn(), 0);
  EXPECT_EQ(v.cursorRow(), 0);
  BiosRegisters r;
  r.ax = 0x0200;
  r.dx = 0x0C05;  // row 12, column 5
  v.videoBios(r);
  int column = 0, row = 0;
  v.textPosition(column, row);
  EXPECT_EQ(column, 6);
  EXPECT_EQ(row, 13);
  BiosRegisters q;
  q.ax = 0x0300;
  v.videoBios(q);
  EXPECT_EQ(q.dx, 0x0C05);
  EXPECT_EQ(q.cx, DEFAULT_CURSOR_SHAPE);
}

TEST_F(VideoTest, WriteRepeatedRunsOnPastTheRowButNotPastTheSegment) {
  BiosRegisters pos;
  pos.ax = 0x0200;
  pos.dx = 0x004E;  // row 0, column 78
  v.videoBios(pos);
  BiosRegisters w;
  w.ax = 0x0941;
  w.bx = 0x001F;
  w.cx = 4;
  v.videoBios(w);
  for (uint32_t cell : {78u, 79u, 80u, 81u}) EXPECT_EQ(v.readCell(COLOUR_SEGMENT, cell), 0x1F41) << cell;
  EXPECT_EQ(v.readCell(COLOUR_SEGMENT, 82), 0x0720);
  EXPECT_EQ(v.cursorColumn(), 78);  // the write leaves the cursor

  w.cx = 0xFFFF;
  v.videoBios(w);
  EXPECT_EQ(v.readCell(COLOUR_SEGMENT, v.segmentCells() - 1), 0x1F41);
  EXPECT_EQ(v.biosCalls().size(), 3u);
}

struct BlinkCase {
  AdapterKind adapter;
  bool biosToggles;
  bool portToggles;
};

void PrintTo(const BlinkCase& c, std::ostream* os) { PrintTo(c.adapter, os); }

class VideoBlinkTest : public ::testing::TestWithParam<BlinkCase> {};

TEST_P(VideoBlinkTest, EachAdapterAnswersItsOwnWay) {
  VideoAdapter v;
  v.configure(3, GetParam().adapter, 80, 25);
  BiosRegisters r;
  r.ax = 0x1003;
  r.bx = 0;
  v.videoBios(r);
  EXPECT_EQ(v.brightBackground(), GetParam().biosToggles);
  v.configure(3, GetParam().adapter, 80, 25);
  v.outPort(CGA_MODE_CONTROL_PORT, 0x09);
  EXPECT_EQ(v.cgaModeControl(), 0x09);
  EXPECT_EQ(v.brightBackground(), GetParam().portToggles);
  v.outPort(CGA_MODE_CONTROL_PORT, 0x29);
  EXPECT_FALSE(v.brightBackground());
}

INSTANTIATE_TEST_SUITE_P(Adapters, VideoBlinkTest,
                         ::testing::Values(BlinkCase{AdapterKind::MDA, false, false},
                                           BlinkCase{AdapterKind::HERCULES, false, false},
                                           BlinkCase{AdapterKind::CGA, false, true},
                                           BlinkCase{AdapterKind::EGA, true, false},
                                           BlinkCase{AdapterKind::MCGA, false, false},
                                           BlinkCase{AdapterKind::VGA, true, false},
                                           BlinkCase{AdapterKind::SUPER_VGA, true, false}),
                         ::testing::PrintToStringParamName());

TEST_F(VideoTest, KeyboardQueueAndEmptyRead) {
  v.pushKey(0x1E41);
  v.pushKey(0x4800);
  EXPECT_EQ(v.readKey(), 0x1E41);
  EXPECT_EQ(v.readKey(), 0x4800);
  EXPECT_EQ(v.emptyKeyReads(), 0u);
  EXPECT_EQ(v.readKey(), EMPTY_QUEUE_KEY);
  EXPECT_EQ(v.emptyKeyReads(), 1u);
}

TEST_F(VideoTest, KeyReadHookSeesTheQueueBeforeTheKeyIsTaken) {
  v.pushKey(0x1E41);
  size_t pendingSeen = 99;
  v.setKeyReadHook([&] { pendingSeen = v.pendingKeys(); });
  v.readKey();
  EXPECT_EQ(pendingSeen, 1u);
  v.configure(3, AdapterKind::VGA, 80, 25);
  pendingSeen = 99;
  v.readKey();
  EXPECT_EQ(pendingSeen, 99u);  // configure drops the hook
}

TEST_F(VideoTest, ConsoleOutputIsRecorded) {
  v.directConsoleOutput(7);
  v.directConsoleOutput(7);
  EXPECT_EQ(v.consoleOutput(), std::string("\a\a"));
}

}  // namespace
}  // namespace platform
