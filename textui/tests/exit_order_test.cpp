#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/interrupt.h"
#include "textui/message_window.h"
#include "test_support/screen_fixture.h"

namespace {

platform::VideoAdapter& adapter() { return platform::video(); }

int expectedCgaModeControl = -1;

void expectStartUpUndone() {
  if (platform::interruptIgnored()) std::_Exit(VERDICT_INTERRUPT_STILL_IGNORED);
  if (adapter().brightBackground() || adapter().cgaModeControl() != expectedCgaModeControl)
    std::_Exit(VERDICT_STILL_BRIGHT);
  std::_Exit(VERDICT_OK);
}

struct ExitCase {
  platform::AdapterKind adapter;
  int cgaModeControlAtExit;
};

void PrintTo(const ExitCase& c, std::ostream* os) { PrintTo(c.adapter, os); }

class ScreenExitOrderTest : public ::testing::TestWithParam<ExitCase> {};

// The globals are built in program order; exit(255), the fatal path of the
// tools, must leave blinking on and SIGINT at its default.
TEST_P(ScreenExitOrderTest, ExitUndoesTheStartUp) {
  EXPECT_EXIT(
      {
        rebuildGlobals(3, GetParam().adapter, 80, 25);
        if (!platform::interruptIgnored() || !adapter().brightBackground()) std::_Exit(VERDICT_BAD_START);
        expectedCgaModeControl = GetParam().cgaModeControlAtExit;
        exitCheck = expectStartUpUndone;
        std::exit(255);
      },
      ::testing::ExitedWithCode(VERDICT_OK), "");
}

INSTANTIATE_TEST_SUITE_P(Adapters, ScreenExitOrderTest,
                         ::testing::Values(ExitCase{platform::AdapterKind::VGA, -1},
                                           ExitCase{platform::AdapterKind::CGA, 0x29}),
                         ::testing::PrintToStringParamName());

TEST(ScreenExitOrder, StartUpIgnoresInterruptAndSwitchesToBrightBackground) {
  rebuildGlobals(3, platform::AdapterKind::EGA, 80, 25);
  EXPECT_TRUE(platform::interruptIgnored());
  EXPECT_TRUE(platform::video().brightBackground());
}

}  // namespace
