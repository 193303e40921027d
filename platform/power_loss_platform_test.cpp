#include "platform/power_loss_platform.h"

#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "platform/fault_platform.h"
#include "test_support/files.h"
#include "test_support/scratch_dir.h"

namespace platform {
namespace {

using testsupport::readFile;
using ::testsupport::ScratchDir;

// "" for nothing; else every name in order, "d/" for a directory, "f=bytes"
// for a file (a run of 512 equal bytes as <512 x>), "l->target" for a link.
std::string describe(const DiskImage& image) {
  std::string out;
  for (const auto& [path, entry] : image) {
    if (!out.empty()) out += ' ';
    out += path;
    if (entry.kind == DiskEntry::Kind::DIRECTORY) {
      out += '/';
      continue;
    }
    out += entry.kind == DiskEntry::Kind::LINK ? "->" : "=";
    const std::string& b = entry.bytes;
    for (size_t i = 0; i < b.size();) {
      if (i + 512 <= b.size() && b.find_first_not_of(b[i], i) >= i + 512) {
        out += "<512 " + std::string(1, b[i] == '\0' ? '0' : b[i]) + ">";
        i += 512;
      } else {
        out += b[i++];
      }
    }
  }
  return out;
}

std::set<std::string> describeAll(const std::vector<DiskImage>& images) {
  std::set<std::string> out;
  for (const DiskImage& i : images) out.insert(describe(i));
  return out;
}

// The steps of the small programs, on the platform under test.
struct Steps {
  Platform& p;
  std::string dir;

  std::string at(const std::string& name) const { return dir + "/" + name; }
  Handle create(const std::string& name) {
    return p.open(at(name).c_str(), ACCESS_READWRITE, SHARE_COMPAT, OPEN_CREATE | OPEN_TRUNCATE);
  }
  Handle openExisting(const std::string& name, int flags = 0) {
    return p.open(at(name).c_str(), ACCESS_READWRITE, SHARE_COMPAT, flags);
  }
  void write(Handle h, const std::string& bytes) { EXPECT_EQ(p.write(h, bytes.data(), bytes.size()), static_cast<long>(bytes.size())); }
  void writeAt(Handle h, const std::string& bytes, int64_t at) {
    EXPECT_EQ(p.writeAt(h, bytes.data(), bytes.size(), at), static_cast<long>(bytes.size()));
  }
  // A new file with these bytes, its data synced or not.
  void put(const std::string& name, const std::string& bytes, bool synced) {
    const Handle h = create(name);
    ASSERT_NE(h, BAD_HANDLE);
    write(h, bytes);
    if (synced) {
      EXPECT_EQ(p.sync(h), 0);
    }
    EXPECT_EQ(p.close(h), 0);
  }
  void syncDir(const std::string& name = "") { EXPECT_EQ(p.syncDirectory(name.empty() ? dir.c_str() : at(name).c_str()), 0); }
  void rename(const std::string& from, const std::string& to) {
    EXPECT_EQ(p.renameReplace(at(from).c_str(), at(to).c_str()), 0);
  }
};

struct Program {
  const char* rule;
  std::vector<std::pair<std::string, std::string>> before;  // name (a trailing '/' for a directory) and bytes
  void (*run)(Steps& s);
  std::set<std::string> states;  // every state the rules allow, described
};

const std::string A512(512, 'A'), B512(512, 'B'), Z512(512, '\0');

const Program PROGRAMS[] = {
    {"a write without its sync may be lost",
     {{"a", "old"}},
     [](Steps& s) {
       const Handle h = s.openExisting("a");
       s.writeAt(h, "new", 0);
       s.p.close(h);
     },
     {"a=old", "a=new"}},
    {"a synced write is kept",
     {{"a", "old"}},
     [](Steps& s) {
       const Handle h = s.openExisting("a");
       s.writeAt(h, "new", 0);
       EXPECT_EQ(s.p.sync(h), 0);
       s.p.close(h);
     },
     {"a=new"}},
    {"a new file's name needs its directory's sync", {}, [](Steps& s) { s.put("n", "x", true); }, {"", "n=x"}},
    {"a new file's bytes need its own sync",
     {},
     [](Steps& s) {
       s.put("n", "x", false);
       s.syncDir();
     },
     {"n=", "n=x"}},
    {"a new file synced and its directory too is kept",
     {},
     [](Steps& s) {
       s.put("n", "x", true);
       s.syncDir();
     },
     {"n=x"}},
    {"a rename is kept or lost whole",
     {{"b", "old"}},
     [](Steps& s) {
       s.put("t", "new", true);
       s.rename("t", "b");
     },
     {"b=old", "b=old t=new", "b=new"}},
    {"a rename is durable once its directory is synced",
     {{"b", "old"}},
     [](Steps& s) {
       s.put("t", "new", true);
       s.rename("t", "b");
       s.syncDir();
     },
     {"b=new"}},
    {"a rename over a file whose sync was skipped leaves it empty",
     {{"b", "old"}},
     [](Steps& s) {
       s.put("t", "new", false);
       s.rename("t", "b");
       s.syncDir();
     },
     {"b=", "b=new"}},
    {"a removal needs its directory's sync",
     {{"a", "x"}},
     [](Steps& s) { EXPECT_EQ(s.p.remove(s.at("a").c_str()), 0); },
     {"", "a=x"}},
    {"a truncation is content, kept or lost apart from the writes after it",
     {{"a", "old!"}},
     [](Steps& s) {
       const Handle h = s.openExisting("a", OPEN_TRUNCATE);
       s.write(h, "n");
       s.p.close(h);
     },
     {"a=old!", "a=", "a=nld!", "a=n"}},
    {"a write is torn sector by sector, zeros where nothing arrived",
     {{"a", ""}},
     [](Steps& s) {
       const Handle h = s.openExisting("a");
       s.writeAt(h, A512 + B512, 0);
       s.p.close(h);
     },
     {"a=", "a=<512 A>", "a=<512 0><512 B>", "a=<512 A><512 B>"}},
    {"a sync started ahead makes nothing durable before it is waited for",
     {{"a", "old"}},
     [](Steps& s) {
       const Handle h = s.openExisting("a");
       s.writeAt(h, "new", 0);
       s.p.syncAhead(h);
       s.p.close(h);
     },
     {"a=old", "a=new"}},
    {"a sync started ahead covers only what was written before it",
     {{"a", "old"}},
     [](Steps& s) {
       const Handle h = s.openExisting("a");
       s.writeAt(h, "n", 0);
       s.p.syncAhead(h);
       s.writeAt(h, "w", 1);
       EXPECT_EQ(s.p.sync(h), 0);
       s.p.close(h);
     },
     {"a=nld", "a=nwd"}},
    {"a sync through another handle covers the file",
     {{"a", "old"}},
     [](Steps& s) {
       const Handle w = s.openExisting("a");
       s.writeAt(w, "new", 0);
       const Handle r = s.p.open(s.at("a").c_str(), ACCESS_READ, SHARE_COMPAT, 0);
       EXPECT_EQ(s.p.sync(r), 0);
       s.p.close(r);
       s.p.close(w);
     },
     {"a=new"}},
    {"a directory sync started ahead covers the names made before it",
     {},
     [](Steps& s) {
       s.put("x", "", true);
       s.p.syncDirectoryAhead(s.dir.c_str());
       s.put("y", "", true);
       EXPECT_EQ(s.p.finishDirectorySync(s.dir.c_str()), 0);
     },
     {"x=", "x= y="}},
    {"a directory sync started ahead and not finished makes nothing durable",
     {},
     [](Steps& s) {
       s.put("x", "", true);
       s.p.syncDirectoryAhead(s.dir.c_str());
     },
     {"", "x="}},
    {"a rename between directories is durable once both are synced",
     {{"d1/", ""}, {"d1/t", "x"}, {"d2/", ""}},
     [](Steps& s) {
       s.rename("d1/t", "d2/b");
       s.syncDir("d2");
     },
     {"d1/ d1/t=x d2/", "d1/ d2/ d2/b=x"}},
    {"a rename between directories both synced is kept",
     {{"d1/", ""}, {"d1/t", "x"}, {"d2/", ""}},
     [](Steps& s) {
       s.rename("d1/t", "d2/b");
       s.syncDir("d2");
       s.syncDir("d1");
     },
     {"d1/ d2/ d2/b=x"}},
    {"a new directory's names live only as long as its own name",
     {},
     [](Steps& s) {
       EXPECT_EQ(s.p.makeDir(s.at("d").c_str()), 0);
       s.put("d/f", "x", true);
       s.syncDir("d");
     },
     {"", "d/ d/f=x"}},
    {"a directory named in another letter case is the one synced",
     {{"Sub/", ""}},
     [](Steps& s) {
       s.put("Sub/f", "x", true);
       s.syncDir("SUB");
     },
     {"Sub/ Sub/f=x"}},
    {"a temporary made anew over a stale one",
     {{"t", "stale"}},
     [](Steps& s) {
       const Handle h = s.p.open(s.at("t").c_str(), ACCESS_WRITE, SHARE_COMPAT, OPEN_TEMPORARY);
       ASSERT_NE(h, BAD_HANDLE);
       s.write(h, "new");
       EXPECT_EQ(s.p.sync(h), 0);
       s.p.close(h);
     },
     {"", "t=stale", "t=new"}},
};

void PrintTo(const Program& p, std::ostream* os) { *os << p.rule; }

class PowerLossRules : public ::testing::TestWithParam<Program> {};

TEST_P(PowerLossRules, GiveExactlyTheStatesTheyAllow) {
  const Program& program = GetParam();
  ScratchDir dir;
  for (const auto& [name, bytes] : program.before) {
    if (name.back() == '/')
      ASSERT_TRUE(testsupport::makeDirectory(dir / name.substr(0, name.size() - 1)));
    else
      ASSERT_TRUE(testsupport::writeFile(dir / name, bytes));
  }
  PowerLossPlatform power(posix());
  std::string error;
  ASSERT_TRUE(power.watch(dir.path(), &error)) << error;
  // The rules are the model's; the disk's own syncs (and a sync started
  // ahead and never finished) stay out of it.
  power.skipSyncs();
  Steps steps{power, dir.path()};
  program.run(steps);
  EXPECT_TRUE(power.matchesDisk(&error)) << error;
  const std::vector<DiskImage> every = power.everyStateAfterPowerLoss();
  ASSERT_FALSE(every.empty());
  EXPECT_EQ(describeAll(every), program.states);
  // The named states are among them, and the mixed ones make up all of them.
  std::set<std::string> mixed;
  for (PowerLoss s : {PowerLoss::LOST, PowerLoss::NAMES_KEPT, PowerLoss::DATA_KEPT, PowerLoss::ALL_KEPT})
    EXPECT_TRUE(program.states.count(describe(power.afterPowerLoss(s)))) << powerLossName(s);
  for (uint64_t seed = 0; seed < 200; ++seed) mixed.insert(describe(power.afterPowerLoss(PowerLoss::MIXED, seed)));
  EXPECT_EQ(mixed, program.states);
}

INSTANTIATE_TEST_SUITE_P(Programs, PowerLossRules, ::testing::ValuesIn(PROGRAMS), [](const auto& info) {
  std::string name;
  bool upper = true;
  for (const char* p = info.param.rule; *p; ++p) {
    if (!std::isalnum(static_cast<unsigned char>(*p))) {
      upper = true;
      continue;
    }
    name += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(*p))) : *p;
    upper = false;
  }
  return name;
});

class PowerLossTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testsupport::writeFile(dir / "b", "old"));
    std::string error;
    ASSERT_TRUE(power.watch(dir.path(), &error)) << error;
  }

  // A new file renamed over b without any sync, and a file c written and
  // synced in full: a name change, a content change and a durable file.
  void replaceWithoutSyncs(Platform& p) {
    Steps s{p, dir.path()};
    s.put("t", "new", false);
    s.rename("t", "b");
    s.put("c", "kept", true);
  }

  ScratchDir dir;
  PowerLossPlatform power{posix()};
};

TEST_F(PowerLossTest, EachNamedStateKeepsWhatItsNameSays) {
  replaceWithoutSyncs(power);
  EXPECT_EQ(describe(power.afterPowerLoss(PowerLoss::LOST)), "b=old");
  EXPECT_EQ(describe(power.afterPowerLoss(PowerLoss::NAMES_KEPT)), "b= c=kept");
  EXPECT_EQ(describe(power.afterPowerLoss(PowerLoss::DATA_KEPT)), "b=old");
  EXPECT_EQ(describe(power.afterPowerLoss(PowerLoss::ALL_KEPT)), "b=new c=kept");
  // The same seed, the same state.
  EXPECT_EQ(power.afterPowerLoss(PowerLoss::MIXED, 7), power.afterPowerLoss(PowerLoss::MIXED, 7));
}

// The sync answered -1 below the model: nothing of it counts.
TEST(PowerLossSync, AFailedSyncMakesNothingDurable) {
  ScratchDir dir;
  ASSERT_TRUE(testsupport::writeFile(dir / "b", "old"));
  FaultPlatform faults(posix());
  faults.failSync(1);
  faults.failSync(3);
  PowerLossPlatform power(faults);
  std::string error;
  ASSERT_TRUE(power.watch(dir.path(), &error)) << error;
  Steps s{power, dir.path()};
  const Handle h = s.openExisting("b");
  s.writeAt(h, "new", 0);
  EXPECT_EQ(power.sync(h), -1);
  EXPECT_EQ(power.sync(h), 0);
  s.writeAt(h, "NEW", 0);
  EXPECT_EQ(power.sync(h), -1);
  EXPECT_EQ(faults.syncs(), 3u);
  power.close(h);
  EXPECT_EQ(describeAll(power.everyStateAfterPowerLoss()), (std::set<std::string>{"b=new", "b=NEW"}));
}

// Skipped, the disk's syncs are not asked for and the model's rules hold.
TEST(PowerLossSync, SkippedSyncsStillMakeDurableWhatTheyWouldHave) {
  ScratchDir dir;
  ASSERT_TRUE(testsupport::writeFile(dir / "b", "old"));
  FaultPlatform faults(posix());
  faults.failSync(1);
  PowerLossPlatform power(faults);
  ASSERT_TRUE(power.watch(dir.path()));
  power.skipSyncs();
  Steps s{power, dir.path()};
  s.put("t", "new", true);
  s.rename("t", "b");
  power.syncDirectoryAhead(dir.path().c_str());
  EXPECT_EQ(power.finishDirectorySync(dir.path().c_str()), 0);
  EXPECT_EQ(faults.syncs(), 0u);
  EXPECT_EQ(describeAll(power.everyStateAfterPowerLoss()), std::set<std::string>{"b=new"});
}

TEST_F(PowerLossTest, LaysOutTheStateAndEndsTheProcessAtThePlannedCall) {
  // Calls: open, write, close, rename, open, write, sync, close; the power
  // fails at the ninth, before the directory is synced.
  power.powerLossAfter(8, PowerLoss::NAMES_KEPT);
  EXPECT_EXIT(
      {
        ScopedPlatform use(power);
        replaceWithoutSyncs(power);
        power.syncDirectory(dir.path().c_str());
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(PowerLossPlatform::POWER_LOSS_STATUS), "");
  EXPECT_EQ(testsupport::namesIn(dir.path()), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(readFile(dir / "b"), "");
  EXPECT_EQ(readFile(dir / "c"), "kept");
}

TEST_F(PowerLossTest, AStatePlannedForTheEndIsLaidOutWhenThePlatformGoes) {
  {
    PowerLossPlatform atEnd(posix());
    std::string error;
    ASSERT_TRUE(atEnd.watch(dir.path(), &error)) << error;
    atEnd.powerLossAtEnd(PowerLoss::LOST);
    replaceWithoutSyncs(atEnd);
    EXPECT_EQ(readFile(dir / "b"), "new");
  }
  EXPECT_EQ(testsupport::namesIn(dir.path()), std::vector<std::string>{"b"});
  EXPECT_EQ(readFile(dir / "b"), "old");
}

// The changes: t's name, t's bytes, the rename; t's sync keeps the second,
// the directory's sync the first and the third.
struct Omission {
  uint64_t change;
  int status;
  std::vector<std::string> names;
  std::string b, t;
};

// t written, synced and renamed over b, the directory synced; ends the process.
void replaceOmitting(const std::string& dir, uint64_t change) {
  {
    PowerLossPlatform p(posix());
    if (!p.watch(dir)) std::_Exit(1);
    p.powerLossOmitting(change);
    Steps s{p, dir};
    s.put("t", "new", true);
    s.rename("t", "b");
    s.syncDir();
  }
  std::_Exit(0);
}

TEST_F(PowerLossTest, AnOmittedChangeIsLostJustBeforeTheSyncThatWouldKeepIt) {
  const Omission cases[] = {
      {1, PowerLossPlatform::POWER_LOSS_STATUS, {"b"}, "new", "<missing>"},
      {2, PowerLossPlatform::POWER_LOSS_STATUS, {"b", "t"}, "old", ""},
      {3, PowerLossPlatform::POWER_LOSS_STATUS, {"b", "t"}, "old", "new"},
      {4, 0, {"b"}, "new", "<missing>"},
  };
  for (const Omission& c : cases) {
    ::unlink((dir / "t").c_str());
    ASSERT_TRUE(testsupport::writeFile(dir / "b", "old"));
    EXPECT_EXIT(replaceOmitting(dir.path(), c.change), ::testing::ExitedWithCode(c.status), "") << c.change;
    EXPECT_EQ(testsupport::namesIn(dir.path()), c.names) << c.change;
    EXPECT_EQ(readFile(dir / "b"), c.b) << c.change;
    EXPECT_EQ(readFile(dir / "t"), c.t) << c.change;
  }
}

TEST_F(PowerLossTest, NoticesAChangeItDidNotSee) {
  replaceWithoutSyncs(power);
  std::string error;
  EXPECT_TRUE(power.matchesDisk(&error)) << error;
  ASSERT_TRUE(testsupport::writeFile(dir / "c", "changed behind its back"));
  EXPECT_FALSE(power.matchesDisk(&error));
  EXPECT_NE(error.find("/c: holds other bytes"), std::string::npos) << error;
}

TEST_F(PowerLossTest, TooManyUnsyncedChangesToListAreNotListed) {
  Steps s{power, dir.path()};
  const Handle h = s.openExisting("b");
  s.writeAt(h, std::string(20 * 512, 'x'), 0);
  power.close(h);
  EXPECT_EQ(power.unsyncedChanges(), 20u);
  EXPECT_TRUE(power.everyStateAfterPowerLoss(16).empty());
}

TEST_F(PowerLossTest, CountsEveryCall) {
  replaceWithoutSyncs(power);
  power.exists(dir.path().c_str());
  EXPECT_EQ(power.operations(), 9u);
  // A stamp too, as the fault platform above counts it.
  FileStamp stamp;
  EXPECT_EQ(power.stamp((dir / "b").c_str(), stamp), 0);
  EXPECT_EQ(power.operations(), 10u);
}

// A point planned from the fault platform's count must land on the same
// call here: every call counts once in both, none forwarded uncounted.
struct CallCase {
  const char* name;
  void (*call)(Platform& p, const std::string& dir, Handle h);
};

const CallCase EVERY_CALL[] = {
    {"open", [](Platform& p, const std::string& d, Handle) { posix().close(p.open((d + "/f").c_str(), ACCESS_READ, SHARE_COMPAT, 0)); }},
    {"read", [](Platform& p, const std::string&, Handle h) { char b[4]; (void)p.read(h, b, sizeof b); }},
    {"write", [](Platform& p, const std::string&, Handle h) { (void)p.write(h, "x", 1); }},
    {"readAt", [](Platform& p, const std::string&, Handle h) { char b[4]; (void)p.readAt(h, b, sizeof b, 0); }},
    {"writeAt", [](Platform& p, const std::string&, Handle h) { (void)p.writeAt(h, "y", 1, 0); }},
    {"seek", [](Platform& p, const std::string&, Handle h) { (void)p.seek(h, 0, SEEK_SET); }},
    {"fileSize", [](Platform& p, const std::string&, Handle h) { (void)p.fileSize(h); }},
    {"sync", [](Platform& p, const std::string&, Handle h) { (void)p.sync(h); }},
    {"syncAhead", [](Platform& p, const std::string&, Handle h) { p.syncAhead(h); }},
    {"resize", [](Platform& p, const std::string&, Handle h) { (void)p.resize(h, 3); }},
    {"setSharing", [](Platform& p, const std::string&, Handle h) { (void)p.setSharing(h, ACCESS_READWRITE, SHARE_COMPAT); }},
    {"isTerminal", [](Platform& p, const std::string&, Handle h) { (void)p.isTerminal(h); }},
    {"exists", [](Platform& p, const std::string& d, Handle) { (void)p.exists((d + "/f").c_str()); }},
    {"isDirectory", [](Platform& p, const std::string& d, Handle) { (void)p.isDirectory(d.c_str()); }},
    {"makeDir", [](Platform& p, const std::string& d, Handle) { (void)p.makeDir((d + "/sub").c_str()); }},
    {"renameNoReplace", [](Platform& p, const std::string& d, Handle) { (void)p.renameNoReplace((d + "/none").c_str(), (d + "/g").c_str()); }},
    {"renameReplace", [](Platform& p, const std::string& d, Handle) { (void)p.renameReplace((d + "/none").c_str(), (d + "/g").c_str()); }},
    {"remove", [](Platform& p, const std::string& d, Handle) { (void)p.remove((d + "/none").c_str()); }},
    {"syncDirectory", [](Platform& p, const std::string& d, Handle) { (void)p.syncDirectory(d.c_str()); }},
    {"syncDirectoryAhead", [](Platform& p, const std::string& d, Handle) { p.syncDirectoryAhead(d.c_str()); }},
    {"finishDirectorySync", [](Platform& p, const std::string& d, Handle) { (void)p.finishDirectorySync(d.c_str()); }},
    {"isLink", [](Platform& p, const std::string& d, Handle) { (void)p.isLink((d + "/f").c_str()); }},
    {"listDir", [](Platform& p, const std::string& d, Handle) { std::vector<std::string> n; (void)p.listDir(d.c_str(), n); }},
    {"freeSpace", [](Platform& p, const std::string& d, Handle) { (void)p.freeSpace(d.c_str()); }},
    {"readAhead", [](Platform& p, const std::string& d, Handle) { p.readAhead((d + "/f").c_str()); }},
    {"stamp", [](Platform& p, const std::string& d, Handle) { FileStamp s; (void)p.stamp((d + "/f").c_str(), s); }},
    {"getEnv", [](Platform& p, const std::string&, Handle) { (void)p.getEnv("HOME"); }},
    {"closeAhead", [](Platform& p, const std::string& d, Handle) {
       // Opened on the posix platform, so that only the close ahead counts.
       p.closeAhead(posix().open((d + "/f").c_str(), ACCESS_READ, SHARE_COMPAT, 0));
     }},
};

TEST(PowerLossCounting, EveryCallCountsOnceAsTheFaultPlatformCountsIt) {
  for (const CallCase& c : EVERY_CALL) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    testsupport::writeFile(dir / "f", "abc");
    FaultPlatform faults(posix());
    PowerLossPlatform power(posix());
    const Handle hf = posix().open((dir / "f").c_str(), ACCESS_READWRITE, SHARE_COMPAT, 0);
    const uint64_t faultsBefore = faults.operations();
    c.call(faults, dir.path(), hf);
    EXPECT_EQ(faults.operations() - faultsBefore, 1u);
    const uint64_t powerBefore = power.operations();
    c.call(power, dir.path(), hf);
    EXPECT_EQ(power.operations() - powerBefore, 1u);
    posix().close(hf);
  }
}

struct PlanCase {
  const char* plan;
  const char* error;  // null when the plan is good
};

TEST(PowerLossPlan, ReadsGoodPlansAndRefusesBadOnes) {
  const PlanCase cases[] = {
      {"point:5", nullptr},
      {"point:0,state:names", nullptr},
      {"state:mixed,seed:3,point:end", nullptr},
      {"point:7,state:data,", nullptr},
      {"point:1,state:all", nullptr},
      {"", "power loss plan without a point"},
      {"state:lost", "power loss plan without a point"},
      {"point:-1", "bad power loss \"point:-1\": expected a number or end"},
      {"point:x", "bad power loss \"point:x\": expected a number or end"},
      {"point:1,state:gone", "bad power loss \"state:gone\": unknown state"},
      {"point:1,seed:x", "bad power loss \"seed:x\": expected a number"},
      {"point:1,when:2", "bad power loss \"when:2\": unknown kind"},
      {"point", "bad power loss \"point\": expected kind:value"},
      {"omit:3", nullptr},
      {"point:2,syncs:skip", nullptr},
      {"point:2,syncs:fast", "bad power loss \"syncs:fast\": expected skip"},
      {"omit:0", "bad power loss \"omit:0\": expected a number from 1"},
      {"omit:2,point:1", "power loss plan with both a point and a change omitted"},
  };
  for (const PlanCase& c : cases) {
    PowerLossPlatform power(posix());
    std::string error;
    const bool ok = planPowerLoss(power, c.plan, &error);
    EXPECT_EQ(ok, c.error == nullptr) << c.plan;
    if (c.error != nullptr) {
      EXPECT_EQ(error, c.error) << c.plan;
    }
  }
}

}  // namespace
}  // namespace platform
