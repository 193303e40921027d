// A program run as a child process, the way a user or cron runs it:
//
//   const RunResult r = testsupport::run(CONVERT.program(), {}, {{"TAVO", home}}, {"TMP"});
//   EXPECT_EQ(r.status, 0) << r.err;
//
// The child gets this process's environment, changed by `set` (name ->
// value) and with the names in `unset` removed, an empty standard input and
// every signal at its default disposition.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace testsupport {

using Environment = std::map<std::string, std::string>;

// Held around every start of a child and by a test thread while it holds a
// locked file of its own: a child inherits every descriptor until its exec,
// and with it the lock, which another thread's child could then run into.
std::mutex& spawnMutex();

struct RunResult {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
};

// Runs the program to its end, collecting both output streams.
RunResult run(const std::string& program, const std::vector<std::string>& args, const Environment& set = {},
              const std::vector<std::string>& unset = {});

// The same with some of descriptors 0, 1 and 2 closed in the child, as cron
// or a daemon may start it; a closed output stream collects nothing.
RunResult runWithClosed(const std::vector<int>& closed, const std::string& program,
                        const std::vector<std::string>& args, const Environment& set = {},
                        const std::vector<std::string>& unset = {});

// The same with both output streams thrown away, for the benchmarks: nothing
// but the program itself is timed. The status as run() gives it, -1 when the
// program could not be started.
int runQuietly(const std::string& program, const std::vector<std::string>& args, const Environment& set = {},
               const std::vector<std::string>& unset = {});

// A program running as a child process, for tests that act on it while it
// works (signals). Both output streams are collected. A child still running
// when the object goes is killed and reaped.
class Child {
 public:
  // Null when the program could not be started.
  static std::unique_ptr<Child> start(const std::string& program, const std::vector<std::string>& args,
                                      const Environment& set = {}, const std::vector<std::string>& unset = {});
  // The same with the descriptors in `closed` (of 0, 1 and 2) closed.
  static std::unique_ptr<Child> startClosing(const std::vector<int>& closed, const std::string& program,
                                             const std::vector<std::string>& args, const Environment& set = {},
                                             const std::vector<std::string>& unset = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Collects output until standard output holds `text` (true) or the child
  // closes both streams (false).
  bool waitForOutput(const std::string& text);
  // Sends a signal; false when the child has already been reaped.
  bool signal(int number);
  // Waits until the child is stopped (a SIGSTOP it sent itself, say): true;
  // false when it ended instead, and it is then reaped. Its output is not
  // collected meanwhile, so what it writes before it stops must fit a pipe.
  bool waitUntilStopped();
  // Collects the rest of the output and reaps the child.
  RunResult wait();

 private:
  Child() = default;
  bool pump();  // one poll round; false when both streams are closed

  int pid_ = -1;
  int fds_[2] = {-1, -1};
  RunResult result_;
};

}  // namespace testsupport
