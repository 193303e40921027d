#include "test_support/tools.h"

#include <cstring>
#include <fstream>

#include "test_support/child.h"

namespace testsupport {

const std::string& Tool::program() const {
  static const std::string rehist = TAVO_REHIST, convert = TAVO_CONVERT, dbmdump = TAVO_DBMDUMP,
                           exporter = TAVO_EXPORT;
  if (std::strcmp(name, REHIST.name) == 0) return rehist;
  if (std::strcmp(name, CONVERT.name) == 0) return convert;
  if (std::strcmp(name, EXPORT.name) == 0) return exporter;
  return dbmdump;
}

int runQuietlyOn(const Tool& tool, const std::string& home) {
  return runQuietly(tool.program(), {}, {{"TAVO", home}}, {"TMP"});
}

const std::string& faultRunnerProgram() {
  static const std::string p = TAVO_FAULT_RUNNER;
  return p;
}

std::optional<FaultCounts> readFaultCounts(const std::string& countsFile) {
  std::ifstream in(countsFile);
  FaultCounts c;
  if (!(in >> c.writes >> c.reads >> c.opens >> c.fired)) return std::nullopt;
  in >> c.operations;
  return c;
}

}  // namespace testsupport
