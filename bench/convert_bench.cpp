// convert end to end, measured against rehist on the same store: a generated
// store of earlier-layout overview files, its history rebuilt first, then
// the best of several convert runs (each on the pristine overview files and
// config) and of several rehist runs.
//
//   convert_bench [ARTICLES [GROUPS]]      default: 100000 40
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "test_support/scratch_dir.h"
#include "test_support/tools.h"
#include "tools/storegen/storegen.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int RUNS = 3;

double seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

using testsupport::CONVERT;
using testsupport::REHIST;
using testsupport::runQuietlyOn;

// The earlier-layout overview files and config, as generated.
void restore(const std::string& pristine, const std::string& home) {
  fs::remove_all(home + "/overview");
  fs::remove(home + "/global");
  // A complete journal would make every later run a no-op.
  fs::remove(home + "/convert.jnl");
  fs::copy(pristine + "/overview", home + "/overview", fs::copy_options::recursive);
  fs::copy_file(pristine + "/config", home + "/config", fs::copy_options::overwrite_existing);
}

}  // namespace

int main(int argc, char** argv) {
  storegen::GenOptions options;
  options.seed = 42;
  options.articles = argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 100000;
  options.groups = argc > 2 ? static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10)) : 40;
  options.days = 60;

  const testsupport::ScratchDir base("convert-bench");
  const std::string home = base / "store";
  const std::string pristine = base / "pristine";
  storegen::Manifest m;
  std::string error;
  if (!storegen::generateStore(options, home, &m, &error)) {
    std::fprintf(stderr, "convert_bench: %s\n", error.c_str());
    return 1;
  }
  fs::create_directories(pristine);
  fs::copy(home + "/overview", pristine + "/overview", fs::copy_options::recursive);
  fs::copy_file(home + "/config", pristine + "/config");

  uint64_t records = 0;
  for (const storegen::GroupInfo& g : m.groups)
    for (const storegen::OverviewEntry& e : g.records) records += e.complete ? 1 : 0;

  int failures = 0;
  if (runQuietlyOn(REHIST, home) != 0) ++failures;  // the history convert reads

  double convertBest = 1e30;
  for (int i = 0; i < RUNS; ++i) {
    restore(pristine, home);
    const Clock::time_point t = Clock::now();
    if (runQuietlyOn(CONVERT, home) != 0) ++failures;
    convertBest = std::min(convertBest, seconds(t));
  }
  double rehistBest = 1e30;
  for (int i = 0; i < RUNS; ++i) {
    const Clock::time_point t = Clock::now();
    if (runQuietlyOn(REHIST, home) != 0) ++failures;
    rehistBest = std::min(rehistBest, seconds(t));
  }

  std::printf("store: %u articles, %zu groups, %zu day files, %llu overview records\n", options.articles,
              m.groups.size(), m.dayFiles.size(), static_cast<unsigned long long>(records));
  std::printf("convert: %.3f s best of %d, %.0f records/s\n", convertBest, RUNS,
              static_cast<double>(records) / convertBest);
  std::printf("rehist:  %.3f s best of %d, %.0f articles/s\n", rehistBest, RUNS,
              static_cast<double>(m.articles.size()) / rehistBest);
  std::printf("ratio convert/rehist: %.2f\n", convertBest / rehistBest);
  if (failures != 0) std::fprintf(stderr, "convert_bench: %d tool runs failed\n", failures);
  return failures == 0 ? 0 : 1;
}
