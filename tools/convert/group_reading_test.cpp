#include "tools/convert/group_reading.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "store/store.h"
#include "test_support/scratch_dir.h"
#include "test_support/tools.h"
#include "tools/convert/batch.h"
#include "tools/storegen/storegen.h"

namespace {

namespace fs = std::filesystem;

// What the writing half is told, as text: records that follow one another
// as their bytes, whatever pieces they came in.
class Log : public GroupSink {
 public:
  std::string text;
  std::string held;  // a reading on this thread says its messages here

  bool start(int openErr, const uint8_t* header, size_t got, std::optional<int> readErr) override {
    text += "start " + std::to_string(openErr) + " " + std::to_string(got) + " " + errText(readErr);
    for (size_t i = 0; header != nullptr && i < std::min<size_t>(got, 8); ++i) text += " " + std::to_string(header[i]);
    text += "\n";
    return openErr == 0 && got == 8;
  }
  void record(const ReusableRecord& record) override {
    handOnHeld();
    appendRecord(bytes_, record);
  }
  void records(const std::string& bytes) override { bytes_ += bytes; }
  void message(const std::string& lines) override {
    endRecords();
    text += "message " + lines;
  }
  void failed(const ReadFailure& failure) override {
    handOnHeld();
    endRecords();
    text += "failed " + std::to_string(static_cast<int>(failure.kind)) + " " + failure.messageId + " " +
            std::to_string(failure.err) + "\n";
  }
  void finished(std::optional<int> readErr, platform::File old) override {
    handOnHeld();
    endRecords();
    text += "finished " + errText(readErr) + (old.isOpen() ? " open\n" : " closed\n");
  }

 private:
  static std::string errText(std::optional<int> err) { return err ? std::to_string(*err) : "-"; }
  void handOnHeld() {
    if (held.empty()) return;
    message(held);
    held.clear();
  }
  void endRecords() {
    if (bytes_.empty()) return;
    // Their bytes by hash, so that a difference reads as text.
    uint64_t hash = 14695981039346656037u;
    for (unsigned char c : bytes_) hash = (hash ^ c) * 1099511628211u;
    text += "records " + std::to_string(bytes_.size()) + " bytes, hash " + std::to_string(hash) + "\n";
    bytes_.clear();
  }
  std::string bytes_;
};

struct Group {
  Observed observed;
  std::string log;  // its steps, when read
};

// A store of groups large and small, records whose articles are missing,
// files missing, cut or only a header, and one that is a link; its history
// built, open in the global store.
class ReadAheadTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testsupport::ScratchDir("readahead");
    home_ = dir_->path() + "/home";
    storegen::GenOptions o;
    o.articles = 9000;
    o.groups = 14;
    o.missingFraction = 0.05;
    o.oddOverviews = true;
    std::string error;
    ASSERT_TRUE(storegen::generateStore(o, home_, &manifest_, &error)) << error;
    ASSERT_EQ(testsupport::runQuietlyOn(testsupport::REHIST, home_), 0);
    const std::string linked = home_ + "/overview/" + manifest_.groups[3].diskFile;
    fs::remove(linked);
    fs::create_symlink(manifest_.groups[4].diskFile, linked);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  void SetUp() override {
    ASSERT_EQ(::setenv("TAVO", home_.c_str(), 1), 0);
    store.startReading();
    store.openDatabases(platform::ACCESS_READ, platform::SHARE_DENY_WRITE);
    ASSERT_TRUE(store.history.isOpen());
  }
  void TearDown() override { EXPECT_TRUE(store.closeDatabases()); }

  // What a run on one thread reads of each group, skipping those `skip` marks.
  static std::vector<Group> readInline(const std::vector<bool>& skip) {
    std::vector<Group> out;
    ArticleReader articles;
    size_t i = 0;
    for (auto p = store.groups.first(); p != store.groups.end(); p = List<Newsgroup>::next(p), ++i) {
      const Newsgroup& group = List<Newsgroup>::at(p);
      Group g;
      g.observed.path = overviewPath(group);
      if (!g.observed.path.empty() && !isTempName(group.overviewFile.get()) && !skip[i]) {
        g.observed.link = platform::current().isLink(g.observed.path.c_str());
        g.observed.read = !g.observed.link;
      }
      if (g.observed.read) {
        Log log;
        HeldMessages held(log.held);
        readGroup(g.observed.path, articles, log);
        g.log = log.text;
      }
      out.push_back(g);
    }
    return out;
  }

  static testsupport::ScratchDir* dir_;
  static std::string home_;
  static storegen::Manifest manifest_;
};

testsupport::ScratchDir* ReadAheadTest::dir_ = nullptr;
std::string ReadAheadTest::home_;
storegen::Manifest ReadAheadTest::manifest_;

TEST_F(ReadAheadTest, EveryNumberOfReadersHandsOnWhatOneThreadReads) {
  std::vector<bool> skip(manifest_.groups.size(), false);
  skip[1] = skip[8] = true;
  const std::vector<Group> expected = readInline(skip);
  size_t messages = 0, read = 0;
  for (const Group& g : expected) {
    read += g.observed.read;
    messages += g.log.find("message <") != std::string::npos;
  }
  ASSERT_GT(messages, 3u) << "the store lacks records whose articles are missing";
  ASSERT_GT(read, ReadAhead::GROUPS + 2) << "the store is too small to fill the window";
  ASSERT_TRUE(expected[3].observed.link);

  for (size_t readers : {1, 2, 3, 5}) {
    for (bool dropSome : {false, true}) {
      SCOPED_TRACE(std::to_string(readers) + " readers" + (dropSome ? ", some groups dropped" : ""));
      ReadAhead ahead(store.groups, skip, readers, 4);
      // The readers fill their queues before the first group is taken.
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      for (size_t i = 0; i < expected.size(); ++i) {
        const Observed seen = ahead.next();
        EXPECT_EQ(seen.path, expected[i].observed.path) << i;
        EXPECT_EQ(seen.read, expected[i].observed.read) << i;
        EXPECT_EQ(seen.link, expected[i].observed.link) << i;
        if (!seen.read) continue;
        if (dropSome && i % 3 == 0) {
          ahead.drop();
          continue;
        }
        Log log;
        ahead.replay(log);
        EXPECT_EQ(log.text, expected[i].log) << "group " << i;
      }
      ahead.stop();
    }
  }
}

// Stopped wherever it is, with groups read and waiting, it lets go of
// everything: the history closes after it.
TEST_F(ReadAheadTest, StopsWithGroupsWaiting) {
  const std::vector<bool> skip(manifest_.groups.size(), false);
  for (size_t readers : {1, 3}) {
    ReadAhead ahead(store.groups, skip, readers, 4);
    ASSERT_FALSE(ahead.next().path.empty());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ahead.stop();
    ahead.stop();
  }
}

}  // namespace
