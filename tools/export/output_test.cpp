// An output directory under a power loss: every state the disk may be left
// in once the run has put its files in place holds them, in the directory
// the run made for them.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/power_loss_platform.h"
#include "test_support/files.h"
#include "test_support/scratch_dir.h"
#include "tools/export/output.h"

namespace {

using platform::DiskEntry;
using platform::DiskImage;

// Every name in order: "d/" for a directory, "f=bytes" for a file.
std::string describe(const DiskImage& image) {
  std::string out;
  for (const auto& [path, entry] : image) {
    if (!out.empty()) out += ' ';
    out += path + (entry.kind == DiskEntry::Kind::DIRECTORY ? "/" : "=" + entry.bytes);
  }
  return out;
}

TEST(GroupFilesOnDisk, APowerLossAfterTheRunLeavesEveryFileInPlace) {
  struct Case {
    const char* why;
    std::vector<std::string> directories, files;  // there before the run; a file holds "old"
    std::string dir;                              // the output directory, under the root
    std::string after;                            // every state a power loss may leave
  } cases[] = {
      {"a directory the run makes", {}, {}, "archive", "archive/ archive/comp.test=new"},
      {"one named with a trailing slash", {}, {}, "archive//", "archive/ archive/comp.test=new"},
      {"one made below one already there", {"old"}, {}, "old/archive", "old/ old/archive/ old/archive/comp.test=new"},
      {"one already there, its file replaced",
       {"archive"},
       {"archive/comp.test"},
       "archive",
       "archive/ archive/comp.test=new"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    testsupport::ScratchDir root;
    for (const std::string& d : c.directories) ASSERT_TRUE(testsupport::makeDirectory(root / d));
    for (const std::string& f : c.files) ASSERT_TRUE(testsupport::writeFile(root / f, "old"));
    platform::PowerLossPlatform power(platform::posix());
    std::string error;
    ASSERT_TRUE(power.watch(root.path(), &error)) << error;
    {
      platform::ScopedPlatform use(power);
      GroupFiles files(root / c.dir);
      const platform::Handle h = files.begin("comp.test");
      ASSERT_EQ(platform::current().write(h, "new", 3), 3);
      files.end();
      files.finish();
    }
    std::set<std::string> states;
    for (const DiskImage& state : power.everyStateAfterPowerLoss()) states.insert(describe(state));
    EXPECT_EQ(states, std::set<std::string>{c.after});
  }
}

}  // namespace
