// rehist end to end against the floor: the time to read the same day files
// the same way (length prefix, header lines up to the empty line, seek to the
// next record) through the same stream and buffer, with no database work.
//
// A third figure, the database alone, stores the same keys in the same order
// into a fresh history with no spool reading, to show where the rest goes.
//
//   rehist_bench [ARTICLES...]      default: 100000 400000
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "dbm/dbm.h"
#include "platform/endian.h"
#include "platform/platform.h"
#include "platform/stream.h"
#include "test_support/scratch_dir.h"
#include "test_support/tools.h"
#include "tools/rehist/rehist.h"
#include "tools/storegen/storegen.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int RUNS = 3;
constexpr int LINE_BUFFER = 512;

double seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

std::vector<std::string> dayFiles(const std::string& news, const storegen::Manifest& m) {
  std::vector<std::string> paths;
  for (const storegen::DayFileInfo& d : m.dayFiles) paths.push_back(news + "/" + std::to_string(d.day));
  return paths;
}

void warmCache(const std::vector<std::string>& paths) {
  std::vector<char> buf(1 << 20);
  for (const std::string& p : paths) {
    std::FILE* f = std::fopen(p.c_str(), "rb");
    if (!f) continue;
    while (std::fread(buf.data(), 1, buf.size(), f) > 0) {
    }
    std::fclose(f);
  }
}

// The scan without the database: returns the number of records met.
uint64_t readFloor(const std::vector<std::string>& paths) {
  uint64_t records = 0;
  char line[LINE_BUFFER];
  for (const std::string& p : paths) {
    std::unique_ptr<platform::Stream> f = platform::Stream::open(p.c_str(), "rb");
    if (!f) continue;
    f->setBufferSize(SCAN_BUFFER);
    uint8_t prefix[4];
    while (f->read(prefix, sizeof prefix) == sizeof prefix) {
      const auto length = static_cast<int32_t>(platform::decode32(prefix));
      const int64_t text = f->tell();
      if (length < 0) break;
      while (f->getLine(line, LINE_BUFFER) && line[0] != '\n') {
      }
      f->seek(text + length);
      ++records;
    }
  }
  return records;
}

// The stores rehist makes, in its order, into a fresh database; false on a
// refusal.
bool storeOnly(const std::string& base, const storegen::Manifest& m) {
  dbm::Dbm db(2048);
  if (db.create(base.c_str(), platform::SHARE_DENY_WRITE) != dbm::OpenResult::OK) return false;
  for (const storegen::ArticleInfo& a : m.articles) {
    if (!a.indexed) continue;
    const std::string value = storegen::historyValue(a);
    if (db.store(dbm::Datum::of(a.key.data(), a.key.size()), dbm::Datum::of(value.data(), value.size())) !=
        dbm::StoreResult::STORED)
      return false;
  }
  return db.close();
}

int benchOne(uint32_t articles, const std::string& root) {
  const std::string home = root + "/store" + std::to_string(articles);
  storegen::GenOptions o;
  o.seed = 2024;
  o.articles = articles;
  o.groups = 20;
  o.days = 60;
  storegen::Manifest m;
  std::string error;
  if (!storegen::generateStore(o, home, &m, &error)) {
    std::fprintf(stderr, "storegen: %s\n", error.c_str());
    return 1;
  }
  const std::vector<std::string> paths = dayFiles(home + "/" + m.newsDirName, m);
  warmCache(paths);

  double rehistBest = 1e30, floorBest = 1e30, storeBest = 1e30;
  uint64_t records = 0;
  for (int i = 0; i < RUNS; ++i) {
    Clock::time_point t = Clock::now();
    if (testsupport::runQuietlyOn(testsupport::REHIST, home) != 0) {
      std::fprintf(stderr, "rehist failed on %s\n", home.c_str());
      return 1;
    }
    rehistBest = std::min(rehistBest, seconds(t));
    t = Clock::now();
    records = readFloor(paths);
    floorBest = std::min(floorBest, seconds(t));
    t = Clock::now();
    if (!storeOnly(root + "/alone", m)) {
      std::fprintf(stderr, "database alone: a store failed\n");
      return 1;
    }
    storeBest = std::min(storeBest, seconds(t));
  }
  std::printf("%u articles, %zu day files, %.1f MB, history.pag %.1f MB\n", articles, paths.size(),
              static_cast<double>(m.spoolBytes) / 1e6,
              static_cast<double>(fs::file_size(home + "/history.pag")) / 1e6);
  std::printf("  rehist         %8.3f s  %10.0f articles/s\n", rehistBest, articles / rehistBest);
  std::printf("  floor          %8.3f s  %10.0f articles/s  (%llu records)\n", floorBest, articles / floorBest,
              static_cast<unsigned long long>(records));
  std::printf("  database alone %8.3f s  %10.0f articles/s\n", storeBest, articles / storeBest);
  std::printf("  ratio rehist / floor  %.2f\n", rehistBest / floorBest);
  fs::remove_all(home);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<uint32_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(static_cast<uint32_t>(std::strtoul(argv[i], nullptr, 10)));
  if (sizes.empty()) sizes = {100000, 400000};
  const testsupport::ScratchDir root("rehist-bench");
  int rc = 0;
  for (uint32_t n : sizes) rc |= benchOne(n, root.path());
  return rc;
}
