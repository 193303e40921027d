// A file cut short under a running program by another one that ignores
// the locks: the program is held at a known point (its write to a full
// pipe), the file is truncated, and the program goes on. It never ends
// with SIGBUS. Where the file is read in place through a mapping, it ends
// with its message and 255, and the store is as after any 255: a second
// run once the file is back ends as one run does.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_support/child.h"
#include "test_support/files.h"
#include "test_support/scratch_dir.h"
#include "test_support/tools.h"
#include "tools/convert/group_reading.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using testsupport::contents;
using testsupport::CONVERT;
using testsupport::le32;
using testsupport::readFile;
using testsupport::REHIST;
using testsupport::RunResult;
using testsupport::ScratchDir;
using testsupport::writeFile;

// Where the program is held: its writes to this descriptor go to a pipe
// that has room for `room` bytes only, and the next write waits.
struct Hold {
  int fd;
  size_t room;
};

// True once the process waits in a write to `fd` (Linux shows it in
// /proc); false after `timeout`, or where the system does not show it.
bool waitsInWrite(pid_t pid, int fd, std::chrono::seconds timeout) {
  const std::string want = std::to_string(SYS_write) + " 0x" + std::to_string(fd) + " ";
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
    std::string line;
    if (!std::getline(in, line)) return false;
    if (line.rfind(want, 0) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

std::string drain(int fd) {
  std::string bytes;
  char buf[65536];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    bytes.append(buf, static_cast<size_t>(n));
  }
  return bytes;
}

// Runs the program on the store at `home`, held as `hold` says; `act` runs
// while it waits. The output of the held descriptor is what came after
// the filler. `held` tells whether the program was seen waiting.
RunResult runHeld(const std::string& program, const std::string& home, Hold hold, const std::function<void()>& act,
                  bool& held) {
  RunResult result;
  int heldPipe[2], otherPipe[2];
  if (pipe2(heldPipe, O_CLOEXEC) != 0 || pipe2(otherPipe, O_CLOEXEC) != 0) return result;
  // One page, filled but for the room.
  const int size = fcntl(heldPipe[1], F_SETPIPE_SZ, 4096);
  const std::string filler(static_cast<size_t>(size) - hold.room, '.');
  if (size <= 0 || write(heldPipe[1], filler.data(), filler.size()) != static_cast<ssize_t>(filler.size()))
    return result;

  std::vector<std::string> env{"TAVO=" + home};
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "TAVO=", 5) != 0 && std::strncmp(*e, "TMP=", 4) != 0) env.emplace_back(*e);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, heldPipe[1], hold.fd);
  posix_spawn_file_actions_adddup2(&actions, otherPipe[1], hold.fd == 1 ? 2 : 1);
  pid_t pid;
  int rc;
  {
    std::lock_guard<std::mutex> spawning(testsupport::spawnMutex());
    rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
  }
  posix_spawn_file_actions_destroy(&actions);
  close(heldPipe[1]);
  close(otherPipe[1]);
  if (rc != 0) {
    close(heldPipe[0]);
    close(otherPipe[0]);
    return result;
  }
  held = waitsInWrite(pid, hold.fd, std::chrono::seconds(20));
  if (held) act();
  // The other stream stays small here; the held one is read to its end.
  const std::string heldOut = drain(heldPipe[0]).substr(filler.size());
  const std::string otherOut = drain(otherPipe[0]);
  close(heldPipe[0]);
  close(otherPipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.out = hold.fd == 1 ? heldOut : otherOut;
  result.err = hold.fd == 1 ? otherOut : heldOut;
  return result;
}

bool proc() { return fs::exists("/proc/self/syscall"); }

std::string oldRecord(uint32_t number, const std::string& id) {
  return le32(number) + '\0' + "subject\nauthor\n" + id + "\n\n";
}

std::string article(int i) {
  return "Message-ID: <a" + std::to_string(i) + "@x>\nDate: 1 Jan 1995 00:00:00 +0000\nLines: 3\n\n" +
         std::string(500, 'x') + "\n";
}

constexpr uint32_t DAY = 9000;
// Scanned first by rehist, which skips its one article with a message.
constexpr uint32_t BAD_DAY = 8999;
constexpr int ARTICLES = 40;

// Two groups, both of whose articles lie in one day file of several pages:
// g1 reads its first two, g2 the second half. Between them, groups without
// overview files, as many as convert reads ahead of its writing: held at
// the first of their progress lines, it has not read g2 yet. The history is
// built, and a copy of the store converted by a run left alone.
class HeldStore : public testing::Test {
 protected:
  void SetUp() override {
    const std::string home = pristine();
    fs::create_directories(home + "/overview");
    fs::create_directories(home + "/news");
    std::string day;
    for (int i = 0; i < ARTICLES; ++i) {
      offsets_.push_back(day.size());
      day += le32(static_cast<uint32_t>(article(i).size())) + article(i);
    }
    ASSERT_TRUE(writeFile(home + "/news/" + std::to_string(DAY), day));
    const std::string bad = "Message-ID: <>\n\nbody\n";
    ASSERT_TRUE(writeFile(home + "/news/" + std::to_string(BAD_DAY), le32(static_cast<uint32_t>(bad.size())) + bad));
    std::string g1 = le32(1) + le32(2), g2 = le32(1) + le32(2);
    for (int i = 0; i < 2; ++i) g1 += oldRecord(static_cast<uint32_t>(i), "a" + std::to_string(i) + "@x");
    for (int i = ARTICLES / 2; i < ARTICLES; ++i)
      g2 += oldRecord(static_cast<uint32_t>(i), "a" + std::to_string(i) + "@x");
    ASSERT_TRUE(writeFile(home + "/overview/g1.0", g1));
    ASSERT_TRUE(writeFile(home + "/overview/g2.0", g2));
    std::string active = "g1 g1.0 7\n";
    for (size_t i = 0; i < ReadAhead::GROUPS; ++i) {
      const std::string name = "empty" + std::to_string(i);
      active.append(name).append(" ").append(name).append(".0 7\n");
      between_.append("converting ").append(name).append("\n");
    }
    ASSERT_TRUE(writeFile(home + "/active", active + "g2 g2.0 7\n"));
    ASSERT_EQ(testsupport::run(REHIST.program(), {}, {{"TAVO", home}}, {"TMP"}).status, 0);
    fs::copy(home, reference(), fs::copy_options::recursive);
    const RunResult r = testsupport::run(CONVERT.program(), {}, {{"TAVO", reference()}}, {"TMP"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.err, "");
    reset();
  }
  // The store the runs work on, as SetUp left it after reset().
  std::string home() const { return dir_ / "store"; }
  std::string pristine() const { return dir_ / "pristine"; }
  std::string reference() const { return dir_ / "reference"; }
  void reset() {
    fs::remove_all(home());
    fs::copy(pristine(), home(), fs::copy_options::recursive);
  }
  std::string dayFile() const { return home() + "/news/" + std::to_string(DAY); }
  // What a run prints.
  std::string progress() const { return "converting g1\n" + between_ + "converting g2\n"; }
  size_t offsetOf(int article) const { return offsets_[static_cast<size_t>(article)]; }

  // convert held at its second progress line, when g1 is converted and
  // the day file and the history are open, mapped, with g2 to come; the
  // file is cut to `size` there.
  RunResult convertCutting(const std::string& file, uintmax_t size, bool& held) {
    return runHeld(CONVERT.program(), home(), {1, std::string("converting g1\n").size()},
                   [&] { fs::resize_file(file, size); }, held);
  }

  // What the run left is what any 255 leaves: g1 converted as one run
  // converts it, g2 as it was, no temporary. With the file back, a second
  // run ends as one run does.
  void expectResumable(const std::string& file) {
    EXPECT_EQ(readFile(home() + "/overview/g1.0"), readFile(reference() + "/overview/g1.0"));
    EXPECT_EQ(readFile(home() + "/overview/g2.0"), readFile(pristine() + "/overview/g2.0"));
    EXPECT_EQ(testsupport::namesIn(home() + "/overview"), (std::vector<std::string>{"g1.0", "g2.0"}));
    ASSERT_TRUE(writeFile(file, readFile(pristine() + file.substr(home().size()))));
    const RunResult again = testsupport::run(CONVERT.program(), {}, {{"TAVO", home()}}, {"TMP"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(contents(home()), contents(reference()));
  }

 private:
  ScratchDir dir_;
  std::vector<size_t> offsets_;
  std::string between_;  // the progress lines of the groups between
};

// The day file cut to nothing, or at a page below g2's articles. convert
// reads each article with a call of its own, not through a mapping: what
// lay past the new end is gone as for a file cut before the run. Each such
// article is a read error with its message and gets zeros, the run goes on
// to its end, and g2 is what a run on the store cut beforehand makes of it.
TEST_F(HeldStore, ADayFileCutShortUnderConvertReadsAsTheFileNowIs) {
  if (!proc()) GTEST_SKIP() << "no /proc to see where the program waits";
  ASSERT_GT(offsetOf(ARTICLES / 2), 8192u);
  for (uintmax_t size : {0, 4096}) {
    SCOPED_TRACE("cut to " + std::to_string(size));
    reset();
    bool held = false;
    const RunResult r = convertCutting(dayFile(), size, held);
    ASSERT_TRUE(held);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, progress());
    std::string lost;
    for (int i = ARTICLES / 2; i < ARTICLES; ++i) lost += dayFile() + ": read error\n";
    EXPECT_EQ(r.err, lost);
    EXPECT_EQ(readFile(home() + "/overview/g1.0"), readFile(reference() + "/overview/g1.0"));

    const std::string cutFirst = home() + "-cut";
    fs::remove_all(cutFirst);
    fs::copy(pristine(), cutFirst, fs::copy_options::recursive);
    fs::resize_file(cutFirst + "/news/" + std::to_string(DAY), size);
    ASSERT_EQ(testsupport::run(CONVERT.program(), {}, {{"TAVO", cutFirst}}, {"TMP"}).status, 0);
    EXPECT_EQ(readFile(home() + "/overview/g2.0"), readFile(cutFirst + "/overview/g2.0"));
  }
}

// The history's page file cut short: its pages, read in place, are a
// failure of the history, and the run ends with 255.
TEST_F(HeldStore, TheHistoryCutShortUnderConvertIsAFailureOfTheHistory) {
  if (!proc()) GTEST_SKIP() << "no /proc to see where the program waits";
  const std::string pag = home() + "/history.pag";
  bool held = false;
  const RunResult r = convertCutting(pag, 0, held);
  ASSERT_TRUE(held);
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, progress());
  EXPECT_EQ(r.err, "<a20@x> not found\n" + home() + "/history: cut short by another program while in use\n");
  expectResumable(pag);
}

// rehist held at its first message, its new history just made: the pages
// it writes and reads again through the mapping are gone. It ends with 255,
// the history marked as a rebuild that did not finish; a second run
// rebuilds it.
TEST_F(HeldStore, TheHistoryCutShortUnderRehistStopsIt) {
  if (!proc()) GTEST_SKIP() << "no /proc to see where the program waits";
  const std::string base = home() + "/history";
  bool held = false;
  const RunResult r = runHeld(REHIST.program(), home(), {2, 0}, [&] { fs::resize_file(base + ".pag", 0); }, held);
  ASSERT_TRUE(held);
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "");
  const std::string cut = base + ": cut short by another program while in use\n";
  EXPECT_EQ(r.err, home() + "/news/" + std::to_string(BAD_DAY) + ": offset 0: empty Message-ID, article skipped\n" +
                       cut + base + ": cannot write database: cut short by another program while in use\n");
  const RunResult dump = testsupport::run(testsupport::DBMDUMP.program(), {"--check", base});
  EXPECT_EQ(dump.status, 1) << dump.err;
  EXPECT_NE(dump.err.find("rebuild in progress or interrupted"), std::string::npos) << dump.err;

  const RunResult again = testsupport::run(REHIST.program(), {}, {{"TAVO", home()}}, {"TMP"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(contents(home()), contents(pristine()));
}

}  // namespace
