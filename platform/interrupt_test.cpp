#include "platform/interrupt.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(Interrupt, IgnoredAndDefault) {
  setInterruptIgnored(true);
  EXPECT_TRUE(interruptIgnored());
  setInterruptIgnored(false);
  EXPECT_FALSE(interruptIgnored());
}

}  // namespace
}  // namespace platform
