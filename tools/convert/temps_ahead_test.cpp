#include "tools/convert/temps_ahead.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "test_support/scratch_dir.h"
#include "tools/convert/batch.h"
#include "tools/convert/convert.h"

namespace {

namespace fs = std::filesystem;
using platform::BAD_HANDLE;
using platform::Handle;

class TempsAheadTest : public ::testing::Test {
 protected:
  TempsAheadTest() {
    for (size_t i = 0; i < CONVERT_BATCH_GROUPS; ++i) paths.push_back(dir / tempName(i));
  }

  // The temporaries present, by slot, and every other name.
  std::vector<std::string> temps() const {
    std::vector<std::string> present;
    for (const std::string& name : dir.names())
      if (isTempName(name)) present.push_back(name);
    return present;
  }
  static std::vector<std::string> slots(size_t from, size_t to) {
    std::vector<std::string> names;
    for (size_t i = from; i < to; ++i) names.push_back(tempName(i));
    std::sort(names.begin(), names.end());
    return names;
  }
  static std::vector<std::string> join(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    std::sort(a.begin(), a.end());
    return a;
  }

  // The handle is the file now at the slot's name, written through.
  void expectAt(Handle h, size_t slot) {
    ASSERT_NE(h, BAD_HANDLE) << tempName(slot) << ": " << errno;
    struct stat byHandle {}, byName {};
    ASSERT_EQ(::fstat(h, &byHandle), 0);
    ASSERT_EQ(::lstat(paths[slot].c_str(), &byName), 0) << tempName(slot);
    EXPECT_EQ(byHandle.st_ino, byName.st_ino) << tempName(slot);
    EXPECT_TRUE(S_ISREG(byName.st_mode));
    EXPECT_EQ(byName.st_size, 0) << tempName(slot) << " was not new";
    EXPECT_EQ(::write(h, "x", 1), 1);
  }

  // As a batch puts its files in place: each renamed to a name of its own.
  void renameIn(std::vector<Handle>& taken) {
    for (size_t i = 0; i < taken.size(); ++i) {
      fs::rename(paths[i], dir / ("group" + std::to_string(renamed++)));
      ::close(taken[i]);
    }
    taken.clear();
  }

  testsupport::ScratchDir dir{"tempsahead"};
  std::vector<std::string> paths;
  size_t renamed = 0;
};

TEST_F(TempsAheadTest, CreatesAheadOnlyUnderNamesThatAreFreeAndRemovesWhatIsNotTaken) {
  TempsAhead ahead(paths, platform::OPEN_EXACT, 1000, 1);
  std::vector<Handle> taken;
  ahead.settle();
  EXPECT_EQ(temps(), slots(0, 1)) << "a batch of one";

  taken.push_back(ahead.take(0));
  expectAt(taken.back(), 0);
  ahead.settle();
  EXPECT_EQ(temps(), slots(0, 1)) << "the taken file's name is not free";

  renameIn(taken);
  ahead.startBatch(CONVERT_BATCH_GROUPS);
  ahead.settle();
  EXPECT_EQ(temps(), slots(0, TempsAhead::AHEAD)) << "as many ahead as it may hold";

  for (size_t i = 0; i < 3; ++i) {
    taken.push_back(ahead.take(i));
    expectAt(taken.back(), i);
  }
  ahead.settle();
  EXPECT_EQ(temps(), slots(0, 3 + TempsAhead::AHEAD)) << "the window moves with the taking";

  // A batch cut short by its bytes: what is ahead serves the next one.
  renameIn(taken);
  ahead.startBatch(CONVERT_BATCH_GROUPS);
  ahead.settle();
  EXPECT_EQ(temps(), slots(3, 3 + TempsAhead::AHEAD)) << "no more held than AHEAD; the rest made when taken";
  for (size_t i = 0; i < 5; ++i) {
    taken.push_back(ahead.take(i));
    expectAt(taken.back(), i);
  }
  ahead.settle();
  EXPECT_EQ(temps(), slots(0, 5 + TempsAhead::AHEAD));
  EXPECT_EQ(ahead.stop(), TempsAhead::AHEAD);
  EXPECT_EQ(temps(), slots(0, 5)) << "the taken ones stay, every other goes";
  EXPECT_EQ(ahead.stop(), 0u);
  for (Handle h : taken) EXPECT_EQ(::write(h, "y", 1), 1);
  renameIn(taken);
  EXPECT_EQ(dir.names().size(), renamed);
}

TEST_F(TempsAheadTest, NoMoreThanTheRunCanTake) {
  TempsAhead ahead(paths, platform::OPEN_EXACT, 3, CONVERT_BATCH_GROUPS);
  ahead.settle();
  EXPECT_EQ(temps(), slots(0, 3));
  std::vector<Handle> taken;
  for (size_t i = 0; i < 3; ++i) {
    taken.push_back(ahead.take(i));
    expectAt(taken.back(), i);
  }
  ahead.settle();
  EXPECT_EQ(temps(), slots(0, 3));
  EXPECT_EQ(ahead.stop(), 0u);
  renameIn(taken);
}

// Whatever is in a slot's way is met as a creation on the caller's thread
// meets it, at that slot: a file left there by a run is replaced, anything
// else refused and left alone, and nothing past it is made.
TEST_F(TempsAheadTest, WhatIsInTheWayIsMetAtItsSlotAsOnTheCallersThread) {
  struct Case {
    const char* rule;
    void (*plant)(const std::string& at, const std::string& target);
    bool replaced;
  };
  const Case cases[] = {
      {"a file, a temporary left behind",
       [](const std::string& at, const std::string&) { ASSERT_TRUE(testsupport::writeFile(at, "left")); }, true},
      {"a link to nothing", [](const std::string& at, const std::string& target) { fs::create_symlink(target, at); },
       false},
      {"a link to a file",
       [](const std::string& at, const std::string& target) {
         ASSERT_TRUE(testsupport::writeFile(target, "keep"));
         fs::create_symlink(target, at);
       },
       false},
      {"a directory", [](const std::string& at, const std::string&) { fs::create_directory(at); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    testsupport::ScratchDir here{"tempsahead"};
    std::vector<std::string> at;
    for (size_t i = 0; i < CONVERT_BATCH_GROUPS; ++i) at.push_back(here / tempName(i));
    const std::string target = here / "target";
    c.plant(at[2], target);
    const std::vector<std::string> before = testsupport::namesIn(here.path());
    int expected = 0;
    if (!c.replaced) {
      errno = 0;
      ASSERT_EQ(platform::current().open(at[2].c_str(), platform::ACCESS_WRITE, platform::SHARE_COMPAT,
                                         platform::OPEN_TEMPORARY | platform::OPEN_EXACT),
                BAD_HANDLE);
      expected = errno;
    }

    TempsAhead ahead(at, platform::OPEN_EXACT, 1000, CONVERT_BATCH_GROUPS);
    ahead.settle();
    std::vector<Handle> taken{ahead.take(0), ahead.take(1)};
    EXPECT_NE(taken[0], BAD_HANDLE);
    EXPECT_NE(taken[1], BAD_HANDLE);
    errno = 0;
    const Handle third = ahead.take(2);
    if (c.replaced) {
      paths = at;
      expectAt(third, 2);
      ::close(third);
      ahead.settle();
      EXPECT_EQ(ahead.stop(), TempsAhead::AHEAD);
    } else {
      EXPECT_EQ(third, BAD_HANDLE);
      EXPECT_EQ(errno, expected);
      EXPECT_EQ(ahead.stop(), 0u) << "nothing is made past the failure";
      if (fs::exists(target)) {
        EXPECT_EQ(testsupport::readFile(target), "keep");
      }
    }
    for (Handle h : taken) ::close(h);
    fs::remove(at[0]);
    fs::remove(at[1]);
    EXPECT_EQ(testsupport::namesIn(here.path()), before);
  }
}

// The caller racing the thread, batch after batch: every slot is a file of
// its own under its name, and a stop at any point leaves only what was
// taken.
TEST_F(TempsAheadTest, TakingAtOnceRacesNothingIntoPlace) {
  for (int round = 0; round < 40; ++round) {
    TempsAhead ahead(paths, platform::OPEN_EXACT, 1000, 1);
    std::vector<Handle> taken;
    size_t limit = 1;
    for (int batch = 0; batch < 6; ++batch) {
      const size_t n = (round + batch) % 2 == 0 ? limit : (limit + 1) / 2;
      for (size_t i = 0; i < n; ++i) {
        taken.push_back(ahead.take(i));
        expectAt(taken.back(), i);
      }
      if (batch == round % 6) break;
      renameIn(taken);
      limit = std::min<size_t>(CONVERT_BATCH_GROUPS, limit * 3);
      ahead.startBatch(limit);
    }
    ahead.stop();
    EXPECT_EQ(temps(), slots(0, taken.size())) << "round " << round;
    renameIn(taken);
  }
}

}  // namespace
