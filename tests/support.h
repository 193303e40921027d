// Helpers for the end-to-end tests: temporary stores, file bytes and the
// programs run as child processes.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testing/scratch_dir.h"

namespace e2e {

using ::testsupport::ScratchDir;

std::string readFile(const std::string& path);
bool fileExists(const std::string& path);
void writeFile(const std::string& path, const std::string& bytes);
std::string hex(const std::string& bytes);

// Little-endian fields as the store's files hold them.
inline std::string le32(uint32_t v) {
  std::string s(4, '\0');
  for (size_t i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}
inline std::string le16(uint16_t v) { return std::string{static_cast<char>(v), static_cast<char>(v >> 8)}; }

// A database as created empty: one page, no pairs.
inline const std::string EMPTY_DIR("\x01\x00\xFF\xFF\x00\x00", 6);
inline const std::string EMPTY_PAG(2048, '\0');

// Held around every start of a child and by a test thread while it holds a
// locked file of its own: a child inherits every descriptor until its exec,
// and with it the lock, which another thread's child could then run into.
std::mutex& spawnMutex();

struct RunResult {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
};

// Runs a program with the environment of this process, changed by `set`
// (name -> value) and with the names in `unset` removed. Standard input is
// empty.
RunResult run(const std::string& program, const std::vector<std::string>& args,
              const std::map<std::string, std::string>& set = {},
              const std::vector<std::string>& unset = {});

// A program running as a child process, for tests that act on it while it
// works (signals). Standard input is empty; both output streams are
// collected. A child still running when the object goes is killed and reaped.
class Child {
 public:
  // Null when the program could not be started.
  static std::unique_ptr<Child> start(const std::string& program, const std::vector<std::string>& args,
                                      const std::map<std::string, std::string>& set = {},
                                      const std::vector<std::string>& unset = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Collects output until standard output holds `text` (true) or the child
  // closes both streams (false).
  bool waitForOutput(const std::string& text);
  // Sends a signal; false when the child has already been reaped.
  bool signal(int number);
  // Collects the rest of the output and reaps the child.
  RunResult wait();

 private:
  Child() = default;
  bool pump();  // one poll round; false when both streams are closed

  int pid_ = -1;
  int fds_[2] = {-1, -1};
  RunResult result_;
};

// The programs of this build.
const std::string& rehistProgram();
const std::string& convertProgram();
const std::string& dbmdumpProgram();
const std::string& exportProgram();
// Runs a tool under a fault plan (see platform/fault_platform.h): the runner
// executes `tool` ("rehist" or "convert", or "export" and its arguments) with
// the plan installed and writes the operation counts to `countsFile` at the
// very end of the process.
const std::string& faultRunnerProgram();

struct FaultCounts {
  uint64_t writes = 0, reads = 0, opens = 0, fired = 0;
};
std::optional<FaultCounts> readFaultCounts(const std::string& countsFile);

}  // namespace e2e
