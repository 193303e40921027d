/*
 * Checks SharedString's sharing by comparing block addresses and reference counts around copies,
 * assignments and the end of inner scopes. Values made from text start at a count of 1, so their
 * tests expect exact numbers. The empty block is shared by the whole process, so its tests compare
 * against a count read earlier or a lower bound.
 */
#include "store/shared_string.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace {

// Copies the two bytes out in host order, matching how the header stored them, with no alignment
// needed at the offset.
uint16_t word(const uint8_t* block, int offset) {
  uint16_t w;
  std::memcpy(&w, block + offset, sizeof w);
  return w;
}

TEST(SharedString, BlockLayout) {
  SharedString s("abc");
  const uint8_t* b = s.block();
  EXPECT_EQ(word(b, 0), 1);
  EXPECT_EQ(word(b, 2), 0xFFFF);
  // Four bytes, so the terminating NUL is compared too.
  EXPECT_EQ(std::memcmp(b + 4, "abc", 4), 0);
  EXPECT_EQ(s.text(), reinterpret_cast<const char*>(b + 4));
  EXPECT_EQ(s.count(), 1);
}

TEST(SharedString, CopySharesAndDestroyingItRestores) {
  SharedString first("subject line");
  {
    SharedString copy(first);
    EXPECT_EQ(copy.block(), first.block());
    EXPECT_EQ(first.count(), 2);
    SharedString third = copy;
    EXPECT_EQ(first.count(), 3);
  }
  EXPECT_EQ(first.count(), 1);
  EXPECT_STREQ(first.text(), "subject line");
}

TEST(SharedString, DefaultValuesShareOneEmptyBlock) {
  SharedString a;
  SharedString b;
  EXPECT_EQ(a.block(), b.block());
  EXPECT_STREQ(a.text(), "");
  // With no other default values alive this is 3: the block's own reference, a and b.
  const uint16_t before = a.count();
  {
    SharedString c;
    EXPECT_EQ(a.count(), before + 1);
  }
  EXPECT_EQ(a.count(), before);

  // Text given explicitly gets its own block, even when its length is 0.
  SharedString fromEmpty("");
  EXPECT_NE(fromEmpty.block(), a.block());
  EXPECT_EQ(fromEmpty.count(), 1);
  EXPECT_STREQ(fromEmpty.text(), "");
}

TEST(SharedString, EmptyBlockOutlivesEveryDefaultValue) {
  const uint8_t* block;
  {
    SharedString a;
    block = a.block();
  }
  // Every default value is gone; the block is kept for the next one.
  SharedString b;
  EXPECT_EQ(b.block(), block);
  EXPECT_STREQ(b.text(), "");
  EXPECT_GE(b.count(), 2);
}

TEST(SharedString, Assignment) {
  SharedString a("one");
  SharedString b("two");
  const uint8_t* oneBlock = a.block();

  SharedString keep(a);  // holds "one" across the assignment
  // Drops the "one" block from 2 to 1, so keep still holds it.
  a = b;
  EXPECT_EQ(a.block(), b.block());
  EXPECT_EQ(b.count(), 2);
  EXPECT_EQ(keep.count(), 1);
  EXPECT_EQ(keep.block(), oneBlock);
  EXPECT_STREQ(a.text(), "two");

  SharedString empty;
  const uint16_t emptyCount = empty.count();
  a = empty;  // the last holder of "two" besides b
  EXPECT_EQ(b.count(), 1);
  EXPECT_EQ(empty.count(), emptyCount + 1);
  EXPECT_STREQ(a.text(), "");
}

TEST(SharedString, SelfAssignmentLeavesValueAndCount) {
  SharedString a("alone");
  const uint8_t* block = a.block();
  SharedString& same = a;
  // The count goes 1, 2, 1 and never reaches 0, which would free the block.
  a = same;
  EXPECT_EQ(a.block(), block);
  EXPECT_EQ(a.count(), 1);
  EXPECT_STREQ(a.text(), "alone");
}

TEST(SharedString, LastReleaseFreesOnlyItsOwnBlock) {
  // Under the address sanitizer a premature free shows up on the reads below.
  auto owner = std::make_unique<SharedString>("shared");
  SharedString copy(*owner);
  owner.reset();
  EXPECT_STREQ(copy.text(), "shared");
  EXPECT_EQ(copy.count(), 1);
}

}  // namespace
