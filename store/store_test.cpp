// The Store: paths, start-up, the databases, and the fatal exits.
#include "store/store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "platform/fault_platform.h"
#include "platform/platform.h"
#include "test_support/db_pairs.h"
#include "test_support/files.h"
#include "test_support/scratch_dir.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

using dbmtest::EMPTY_DIR;
using dbmtest::EMPTY_PAG;
using testsupport::namesIn;
using testsupport::readFile;
using testsupport::ScratchDir;
using testsupport::writeFile;

// An anchored regex matching exactly the given text.
std::string exactly(const std::string& text) {
  std::string re = "^";
  for (char c : text) {
    if (std::strchr(".[]{}()\\*+?^$|", c)) re += '\\';
    re += c;
  }
  return re + "$";
}

// A one-page database holding key "ab" with an 8-byte value.
const Bytes AB_VALUE = {1, 2, 3, 4, 5, 6, 7, 8};
std::string pageWithAb() {
  std::string page = testsupport::bytes({0x0C, 0x00, 0x02, 'a', 'b', 0x08});
  page.append(AB_VALUE.begin(), AB_VALUE.end());
  page.resize(2048, '\0');
  return page;
}

// A page whose used count exceeds the pair area.
std::string damagedPage() {
  std::string page(2048, '\0');
  page[0] = '\xFF';  // used = 2047 > 2046
  page[1] = 0x07;
  return page;
}

// Records directory makes; optionally reports each one on standard error so
// that an exact-message death test fails when any is made.
class DirRecorder : public platform::PlatformWrapper {
 public:
  explicit DirRecorder(bool report = false) : PlatformWrapper(platform::posix()), report_(report) {}
  int makeDir(const char* path) override {
    made.push_back(path);
    if (report_) std::fprintf(stderr, "makeDir %s\n", path);
    return PlatformWrapper::makeDir(path);
  }
  bool exists(const char* path) override {
    if (report_) std::fprintf(stderr, "exists %s\n", path);
    return PlatformWrapper::exists(path);
  }
  std::vector<std::string> made;

 private:
  bool report_;
};

// Keeps TAVO and TMP as they were before each test.
class EnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    save("TAVO", savedTavo_);
    save("TMP", savedTmp_);
    ::unsetenv("TMP");
  }
  void TearDown() override {
    restore("TAVO", savedTavo_);
    restore("TMP", savedTmp_);
  }
  void setTavo(const std::string& value) { ::setenv("TAVO", value.c_str(), 1); }

 private:
  static void save(const char* name, std::optional<std::string>& slot) {
    const char* v = std::getenv(name);
    slot = v ? std::optional<std::string>(v) : std::nullopt;
  }
  static void restore(const char* name, const std::optional<std::string>& slot) {
    if (slot)
      ::setenv(name, slot->c_str(), 1);
    else
      ::unsetenv(name);
  }
  std::optional<std::string> savedTavo_, savedTmp_;
};

TEST(StoreTest, JoinPathTable) {
  const std::string longDir(300, 'd');
  const struct {
    std::string dir, name, expected;
  } cases[] = {
      {"home", "active", "home/active"},
      {"home/", "active", "home/active"},
      {"C:\\TAVO\\", "history", "C:\\TAVO\\history"},
      {"/", "news", "/news"},
      {"a\\b", "c", "a\\b/c"},
      {longDir, "overview", longDir + "/overview"},
  };
  for (const auto& c : cases) EXPECT_EQ(joinPath(c.dir.c_str(), c.name.c_str()), c.expected) << c.dir;
}

TEST(StoreTest, HistoryEntryIsTwoLittleEndianWords) {
  const struct {
    int32_t position;
    uint32_t dayStamp;
    uint8_t bytes[8];
  } cases[] = {
      {0, 0, {0, 0, 0, 0, 0, 0, 0, 0}},
      {0x12345678, 19000u * 86400u, {0x78, 0x56, 0x34, 0x12, 0x00, 0xD4, 0xD8, 0x61}},
      {-1, 0xFFFFFFFFu, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {INT32_MIN, 0x80000000u, {0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x80}},
  };
  for (const auto& c : cases) {
    HistoryEntry e;
    e.position = c.position;
    e.dayStamp = c.dayStamp;
    uint8_t out[HistoryEntry::SIZE];
    e.encode(out);
    EXPECT_EQ(Bytes(out, out + 8), Bytes(c.bytes, c.bytes + 8)) << c.position;
    HistoryEntry back = HistoryEntry::decode(c.bytes);
    EXPECT_EQ(back.position, c.position);
    EXPECT_EQ(back.dayStamp, c.dayStamp);
  }
}

TEST(StoreTest, ConstructedStoreHoldsOnlyTheCommandTemplates) {
  Store s;
  EXPECT_EQ(s.home, nullptr);
  EXPECT_EQ(s.overviewDir, nullptr);
  EXPECT_EQ(s.newsDir, nullptr);
  EXPECT_EQ(s.tempDir, nullptr);
  EXPECT_STREQ(s.packCommand, "pkzip -m %f %d*.*");
  EXPECT_STREQ(s.unpackCommand, "pkunzip -o %f %d");
  EXPECT_EQ(s.groups.count(), 0);
  EXPECT_FALSE(s.history.isOpen());
  EXPECT_FALSE(s.supersedes.isOpen());
}

TEST(StoreDeathTest, FatalWritesMessageAndExits255) {
  EXPECT_EXIT(fatal("cannot open %s\n", "x/history"), ::testing::ExitedWithCode(255),
              exactly("cannot open x/history\n"));
}

TEST(StoreDeathTest, OutOfMemoryHandler) {
  EXPECT_EXIT(
      {
        installOutOfMemoryHandler();
        std::new_handler h = std::get_new_handler();
        if (h) h();
        std::exit(0);
      },
      ::testing::ExitedWithCode(255), exactly("Out of memory\n"));
}

using StoreEnvTest = EnvTest;
using StoreEnvDeathTest = EnvTest;

TEST_F(StoreEnvDeathTest, RequireEnvStopsWhenUnset) {
  ::unsetenv("TAVO");
  EXPECT_EXIT(requireEnv("TAVO"), ::testing::ExitedWithCode(255),
              exactly("Must set environment variable TAVO\n"));
}

TEST_F(StoreEnvTest, RequireEnvReturnsTheEnvironmentsText) {
  setTavo("C:\\TAVO\\");
  const char* v = requireEnv("TAVO");
  EXPECT_STREQ(v, "C:\\TAVO\\");
  EXPECT_EQ(v, platform::current().getEnv("TAVO"));
}

TEST_F(StoreEnvDeathTest, StartWithoutTavoTouchesNothing) {
  ::unsetenv("TAVO");
  EXPECT_EXIT(
      {
        DirRecorder r(true);
        platform::ScopedPlatform use(r);
        Store s;
        s.start();
      },
      ::testing::ExitedWithCode(255), exactly("Must set environment variable TAVO\n"));
}

TEST_F(StoreEnvTest, StartCreatesHomeOverviewNewsInOrderButNotTemp) {
  ScratchDir dir;
  const std::string home = dir / "store";
  setTavo(home);
  DirRecorder r;
  platform::ScopedPlatform use(r);
  Store s;
  s.start();

  EXPECT_EQ(s.home, platform::current().getEnv("TAVO"));
  EXPECT_EQ(r.made, (std::vector<std::string>{home, home + "/overview", home + "/news"}));
  EXPECT_TRUE(fs::is_directory(home + "/overview"));
  EXPECT_TRUE(fs::is_directory(home + "/news"));
  EXPECT_FALSE(fs::exists(home + "/temp"));
  EXPECT_STREQ(s.overviewDir, (home + "/overview").c_str());
  EXPECT_STREQ(s.newsDir, (home + "/news").c_str());
  EXPECT_STREQ(s.tempDir, (home + "/temp").c_str());
  ASSERT_EQ(s.groups.count(), 1);
  EXPECT_STREQ(List<Newsgroup>::at(s.groups.first()).name.get(), "junk");
}

TEST_F(StoreEnvTest, StartLeavesExistingDirectoriesAndLoadsActive) {
  ScratchDir dir;
  fs::create_directory(dir / "overview");
  fs::create_directory(dir / "news");
  writeFile(dir / "active", "a a.0 1\nb b 2\n");
  setTavo(dir.path());
  DirRecorder r;
  platform::ScopedPlatform use(r);
  Store s;
  s.start();
  EXPECT_TRUE(r.made.empty());
  EXPECT_EQ(s.groups.count(), 2);
}

TEST_F(StoreEnvTest, TmpIsTakenAsItIs) {
  ScratchDir dir;
  setTavo(dir.path());
  const std::string tmp = dir / "no/such\\dir\\";
  ::setenv("TMP", tmp.c_str(), 1);
  Store s;
  s.start();
  EXPECT_STREQ(s.tempDir, tmp.c_str());
  EXPECT_FALSE(fs::exists(dir / "no"));
  EXPECT_FALSE(fs::exists(dir / "temp"));
}

TEST_F(StoreEnvTest, TrailingSeparatorInTavoIsNotDoubled) {
  for (const char* separator : {"/", "\\"}) {
    SCOPED_TRACE(separator);
    ScratchDir dir;
    const std::string tavo = dir.path() + separator;
    setTavo(tavo);
    Store s;
    s.start();
    EXPECT_STREQ(s.home, tavo.c_str());
    EXPECT_STREQ(s.overviewDir, (tavo + "overview").c_str());
    EXPECT_STREQ(s.newsDir, (tavo + "news").c_str());
    EXPECT_STREQ(s.tempDir, (tavo + "temp").c_str());
    EXPECT_TRUE(fs::is_directory(dir / "overview"));
    EXPECT_TRUE(fs::is_directory(dir / "news"));
    EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"news", "overview"}));
  }
}

class StoreDatabaseTest : public EnvTest {
 protected:
  void SetUp() override {
    EnvTest::SetUp();
    setTavo(dir_.path());
  }
  fs::path file(const char* name) const { return dir_ / name; }
  std::string home() const { return dir_.path(); }
  // Start-up and the open convert does.
  static void startAndOpen(Store& s) {
    s.start();
    s.openDatabases(platform::ACCESS_READWRITE, platform::SHARE_DENY_ALL);
  }

 private:
  ScratchDir dir_;
};

using StoreDatabaseDeathTest = StoreDatabaseTest;

TEST_F(StoreDatabaseTest, MissingDatabasesAreCreatedEmpty) {
  Store s;
  startAndOpen(s);
  EXPECT_TRUE(s.history.isOpen());
  EXPECT_TRUE(s.supersedes.isOpen());
  EXPECT_TRUE(s.closeDatabases());
  EXPECT_FALSE(s.history.isOpen());
  EXPECT_FALSE(s.supersedes.isOpen());
  EXPECT_EQ(readFile(file("history.dir")), EMPTY_DIR);
  EXPECT_EQ(readFile(file("history.pag")), EMPTY_PAG);
  EXPECT_EQ(readFile(file("supersed.dir")), EMPTY_DIR);
  EXPECT_EQ(readFile(file("supersed.pag")), EMPTY_PAG);
}

TEST_F(StoreDatabaseTest, PageFileWithoutDirectoryFileIsCreatedAnew) {
  writeFile(file("history.pag"), std::string(4096, '\xAB'));
  writeFile(file("supersed.pag"), pageWithAb());
  Store s;
  startAndOpen(s);
  EXPECT_TRUE(s.closeDatabases());
  EXPECT_EQ(readFile(file("history.dir")), EMPTY_DIR);
  EXPECT_EQ(readFile(file("history.pag")), EMPTY_PAG);
  EXPECT_EQ(readFile(file("supersed.dir")), EMPTY_DIR);
  EXPECT_EQ(readFile(file("supersed.pag")), EMPTY_PAG);
}

TEST_F(StoreDatabaseTest, ExistingDatabaseIsOpenedNotRecreated) {
  writeFile(file("history.dir"), EMPTY_DIR);
  writeFile(file("history.pag"), pageWithAb());
  Store s;
  startAndOpen(s);
  EXPECT_EQ(s.history.cacheSize, 5);
  dbm::Datum value;
  ASSERT_EQ(s.history.fetch(dbm::Datum::of("ab", 2), value), 1);
  EXPECT_EQ(Bytes(value.dptr, value.dptr + value.dsize), AB_VALUE);
  EXPECT_TRUE(s.closeDatabases());
  EXPECT_EQ(readFile(file("history.dir")), EMPTY_DIR);
  EXPECT_EQ(readFile(file("history.pag")), pageWithAb());
}

TEST_F(StoreDatabaseTest, CapitalisedStoreIsUsedWithoutLowerCaseTwins) {
  const std::string active = "comp.a a.0 1 1\n";
  writeFile(file("ACTIVE"), active);
  fs::create_directory(file("OVERVIEW"));
  fs::create_directory(file("NEWS"));
  writeFile(file("HISTORY.DIR"), EMPTY_DIR);
  writeFile(file("HISTORY.PAG"), pageWithAb());
  Store s;
  startAndOpen(s);
  ASSERT_EQ(s.groups.count(), 1);
  EXPECT_STREQ(List<Newsgroup>::at(s.groups.first()).name.get(), "comp.a");
  dbm::Datum value;
  EXPECT_EQ(s.history.fetch(dbm::Datum::of("ab", 2), value), 1);
  EXPECT_TRUE(s.closeDatabases());
  EXPECT_EQ(namesIn(file("")), (std::vector<std::string>{"ACTIVE", "HISTORY.DIR", "HISTORY.PAG", "NEWS", "OVERVIEW",
                                                         "supersed.dir", "supersed.pag"}));
  EXPECT_EQ(readFile(file("HISTORY.PAG")), pageWithAb());
}

TEST_F(StoreDatabaseDeathTest, DamagedHistoryStopsBeforeSupersedesIsTouched) {
  for (bool supersedesExists : {true, false}) {
    SCOPED_TRACE(supersedesExists);
    std::error_code ec;
    fs::remove(file("supersed.dir"), ec);
    fs::remove(file("supersed.pag"), ec);
    writeFile(file("history.dir"), EMPTY_DIR);
    writeFile(file("history.pag"), damagedPage());
    if (supersedesExists) {
      writeFile(file("supersed.dir"), EMPTY_DIR);
      writeFile(file("supersed.pag"), pageWithAb());
    }
    EXPECT_EXIT(startAndOpen(store), ::testing::ExitedWithCode(255), exactly("history file is corrupt.\n"));
    EXPECT_EQ(readFile(file("history.dir")), EMPTY_DIR);
    EXPECT_EQ(readFile(file("history.pag")), damagedPage());
    if (supersedesExists) {
      EXPECT_EQ(readFile(file("supersed.dir")), EMPTY_DIR);
      EXPECT_EQ(readFile(file("supersed.pag")), pageWithAb());
    } else {
      EXPECT_FALSE(fs::exists(file("supersed.dir")));
      EXPECT_FALSE(fs::exists(file("supersed.pag")));
    }
  }
}

TEST_F(StoreDatabaseDeathTest, DamagedSupersedesNamesItsBasePath) {
  writeFile(file("supersed.dir"), EMPTY_DIR);
  writeFile(file("supersed.pag"), damagedPage());
  // The global store: its destructor at the fatal exit closes the history
  // database created just before.
  EXPECT_EXIT(startAndOpen(store), ::testing::ExitedWithCode(255),
              exactly("dbm file is corrupt: " + home() + "/supersed\n"));
  EXPECT_EQ(readFile(file("history.dir")), EMPTY_DIR);
  EXPECT_EQ(readFile(file("history.pag")), EMPTY_PAG);
  EXPECT_EQ(readFile(file("supersed.pag")), damagedPage());
}

TEST_F(StoreDatabaseDeathTest, DatabaseHeldByAnotherProgramCannotBeOpened) {
  for (const char* base : {"history", "supersed"}) {
    SCOPED_TRACE(base);
    for (const char* name : {"history", "supersed"}) {
      writeFile(file((std::string(name) + ".dir").c_str()), EMPTY_DIR);
      writeFile(file((std::string(name) + ".pag").c_str()), pageWithAb());
    }
    const std::string pag = home() + "/" + base + ".pag";
    platform::File held(platform::current().open(pag.c_str(), platform::ACCESS_READWRITE,
                                                 platform::SHARE_DENY_ALL, 0));
    ASSERT_TRUE(held.isOpen());
    EXPECT_EXIT(startAndOpen(store), ::testing::ExitedWithCode(255),
                exactly("cannot open " + home() + "/" + base + "\n"));
    EXPECT_EQ(readFile(pag), pageWithAb());
  }
}

TEST_F(StoreDatabaseDeathTest, DatabaseThatCannotBeCreatedIsFatal) {
  // The home lies under a plain file, so neither it nor the database can be made.
  writeFile(file("plain"), "x");
  const std::string tavo = home() + "/plain/store";
  setTavo(tavo);
  EXPECT_EXIT(startAndOpen(store), ::testing::ExitedWithCode(255), exactly("cannot open " + tavo + "/history\n"));
}

TEST_F(StoreDatabaseDeathTest, FatalExitStillClosesOpenDatabases) {
  auto storeThenFail = [] {
    startAndOpen(store);
    uint8_t value[HistoryEntry::SIZE];
    HistoryEntry entry;
    entry.position = 1234;
    entry.dayStamp = 86400;
    entry.encode(value);
    if (store.history.store(dbm::Datum::of("id@x", 4), dbm::Datum::of(value, sizeof value)) != dbm::StoreResult::STORED)
      std::exit(1);
    fatal("stop\n");
  };
  EXPECT_EXIT(storeThenFail(), ::testing::ExitedWithCode(255), exactly("stop\n"));
  dbm::Dbm db(2048);
  ASSERT_EQ(db.open((home() + "/history").c_str(), platform::ACCESS_READ, platform::SHARE_COMPAT), dbm::OpenResult::OK);
  dbm::Datum found;
  ASSERT_EQ(db.fetch(dbm::Datum::of("id@x", 4), found), 1);
  ASSERT_EQ(found.dsize, HistoryEntry::SIZE);
  HistoryEntry e = HistoryEntry::decode(found.dptr);
  EXPECT_EQ(e.position, 1234);
  EXPECT_EQ(e.dayStamp, 86400u);
}

TEST_F(StoreDatabaseTest, CloseThatCannotWriteIsReported) {
  Store s;
  startAndOpen(s);
  platform::FaultPlatform faults(platform::posix());
  faults.onlyPaths("history");
  faults.diskFullAfter(0);
  bool ok;
  {
    platform::ScopedPlatform use(faults);
    ::testing::internal::CaptureStderr();
    ok = s.closeDatabases();
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(ok);
  EXPECT_EQ(err, home() + "/history: cannot write database: " + std::strerror(ENOSPC) + "\n");
  EXPECT_FALSE(s.history.isOpen());
  EXPECT_FALSE(s.supersedes.isOpen());
  EXPECT_EQ(readFile(file("supersed.dir")), EMPTY_DIR);
  EXPECT_EQ(readFile(file("supersed.pag")), EMPTY_PAG);
}

}  // namespace
