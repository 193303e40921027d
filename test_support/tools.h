// The programs of this build, for the tests that run them as children:
//
//   INSTANTIATE_TEST_SUITE_P(Tools, Startup, testing::ValuesIn(STORE_TOOLS), ToolNamed());
//   const RunResult r = run(GetParam().program(), {"--help"});
//
// and the fault runner, which runs rehist or convert under a fault plan.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

namespace testsupport {

struct Tool {
  const char* name;       // in the build tree
  const char* installed;  // as installed; its messages and usage line carry it
  const std::string& program() const;
};

inline constexpr Tool REHIST{"rehist", "tavo-rehist"};
inline constexpr Tool CONVERT{"convert", "tavo-convert"};
inline constexpr Tool DBMDUMP{"dbmdump", "tavo-dbmdump"};
inline constexpr Tool EXPORT{"tavo-export", "tavo-export"};
// The two that work on a store.
inline constexpr Tool STORE_TOOLS[] = {REHIST, CONVERT};

// A test of a tool prints it, and its instances are named, by the tool's name.
inline void PrintTo(const Tool& tool, std::ostream* os) { *os << tool.name; }
struct ToolNamed {
  template <class Info>
  std::string operator()(const Info& info) const {
    return info.param.name;
  }
};

// Runs the tool on the store at `home`, TMP unset, with its output thrown
// away, for the benchmarks; its status (-1 when it could not be started).
int runQuietlyOn(const Tool& tool, const std::string& home);

// fault_runner PLAN COUNTS-FILE rehist|convert runs the tool with the plan
// (and fault_runner PLAN COUNTS-FILE export ARGUMENT... the export)
// (the text form of platform/fault_platform.h, "-" for none) installed, and
// writes the operation counts to COUNTS-FILE at the very end of the process.
const std::string& faultRunnerProgram();

struct FaultCounts {
  uint64_t writes = 0, reads = 0, opens = 0, fired = 0;
  uint64_t operations = 0;  // every platform call
};
std::optional<FaultCounts> readFaultCounts(const std::string& countsFile);

}  // namespace testsupport
