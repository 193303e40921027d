// Both tools against the floor of their own work, measured in the same run.
//
//   rehist floor:  every day file mapped, every article's header scanned for
//                  its Message-ID, every key inserted into an in-memory hash
//                  table. No database, no stream.
//   convert floor: every overview record's article header read through day
//                  files opened once and kept open, in shuffled order. No
//                  overview files, no database.
//   export floor:  every overview record's article read whole through day
//                  files opened once and kept open, in overview order. No
//                  overview files, no database, no output.
//   durable floor: the export floor with its output made to survive a power
//                  loss, as a directory of files must: each group's articles
//                  written to a file of their own, synced (16 at a time, on
//                  threads of their own, while the next groups are read),
//                  renamed over the group's file once synced, and the
//                  directory synced at the end. Against it the export into a
//                  directory is measured for its own work, not the disk's.
//
// Tool and floor alternate in every round, so a busy machine slows both; the
// figure is the median of the per-round ratios, with their min and max.
//
// The store is made under TMPDIR. On ext4 without a journal every file
// creation skips, one by one, the inodes its block group freed in the last
// minutes: right after thousands of deletions there (the test suite, the
// cleanup of an earlier run of this benchmark) convert's creations cost
// several times what they cost on a store at rest, which is what the first
// run after a pause of some minutes measures. A journalled ext4 has no such
// memory.
//
//   ratio_bench [ROUNDS [ARTICLES [GROUPS]]]      default: 7 100000 400
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <future>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/endian.h"
#include "platform/platform.h"
#include "platform/stream.h"
#include "test_support/child.h"
#include "test_support/files.h"
#include "test_support/scratch_dir.h"
#include "test_support/tools.h"
#include "tools/storegen/storegen.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

using testsupport::CONVERT;
using testsupport::REHIST;
using testsupport::runQuietlyOn;

// The store as convert first finds it: the earlier-layout overview files and
// config, and nothing a previous run left beside them. A real store has long
// been on disk: what the benchmark itself just wrote is written out before
// the clock starts, or a tool's syncs would queue behind it.
void restore(const std::string& pristine, const std::string& home, const std::set<std::string>& before) {
  for (const std::string& name : testsupport::namesIn(home))
    if (!before.count(name)) fs::remove_all(home + "/" + name);
  fs::remove_all(home + "/overview");
  fs::copy(pristine + "/overview", home + "/overview", fs::copy_options::recursive);
  if (fs::exists(pristine + "/config"))
    fs::copy_file(pristine + "/config", home + "/config", fs::copy_options::overwrite_existing);
  ::sync();
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The Message-ID key of the header block at p (up to the empty line or end).
bool messageIdKey(const char* p, const char* end, std::string& key) {
  static const char name[] = "message-id:";
  while (p < end && *p != '\n') {
    const char* eol = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
    if (!eol) eol = end;
    if (static_cast<size_t>(eol - p) > sizeof name - 1) {
      size_t i = 0;
      while (i < sizeof name - 1 && lower(p[i]) == name[i]) ++i;
      if (i == sizeof name - 1) {
        const char* open = static_cast<const char*>(std::memchr(p, '<', static_cast<size_t>(eol - p)));
        if (!open) return false;
        const char* close = static_cast<const char*>(std::memchr(open, '>', static_cast<size_t>(eol - open)));
        key.assign(open + 1, close ? close : eol);
        return !key.empty();
      }
    }
    p = eol + 1;
  }
  return false;
}

uint64_t rehistFloor(const std::vector<std::string>& dayPaths, const std::vector<uint32_t>& days) {
  std::unordered_map<std::string, uint64_t> table;
  std::string key;
  for (size_t d = 0; d < dayPaths.size(); ++d) {
    const int fd = ::open(dayPaths[d].c_str(), O_RDONLY);
    if (fd < 0) continue;
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_size == 0) {
      ::close(fd);
      continue;
    }
    const size_t size = static_cast<size_t>(st.st_size);
    void* map = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    if (map == MAP_FAILED) continue;
    const char* base = static_cast<const char*>(map);
    size_t at = 0;
    while (at + 4 <= size) {
      const auto length = static_cast<int32_t>(platform::decode32(reinterpret_cast<const uint8_t*>(base + at)));
      if (length < 0) break;
      const size_t text = at + 4;
      const size_t end = std::min(size, text + static_cast<size_t>(length));
      if (messageIdKey(base + text, base + end, key))
        table[key] = (static_cast<uint64_t>(days[d]) * 86400u << 32) | at;
      at = text + static_cast<size_t>(length);
    }
    munmap(map, size);
  }
  return table.size();
}

struct Spot {
  uint32_t dayIndex;
  uint32_t offset;
};

uint64_t convertFloor(const std::vector<std::string>& dayPaths, const std::vector<Spot>& spots) {
  std::vector<std::unique_ptr<platform::Stream>> files;
  for (const std::string& p : dayPaths) files.push_back(platform::Stream::open(p.c_str(), "rb", platform::SHARE_DENY_WRITE));
  char line[512];
  uint64_t lines = 0;
  for (const Spot& s : spots) {
    platform::Stream* f = files[s.dayIndex].get();
    if (!f || !f->seek(s.offset)) continue;
    uint8_t prefix[4];
    if (f->read(prefix, sizeof prefix) != sizeof prefix) continue;
    while (f->getLine(line, sizeof line) && line[0] != '\n') ++lines;
  }
  return lines;
}

struct Figures {
  std::vector<double> tool, floor, ratio;
  void add(double t, double f) {
    tool.push_back(t);
    floor.push_back(f);
    ratio.push_back(t / f);
  }
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void print(const char* name, const Figures& f) {
  auto mm = [](const std::vector<double>& v) { return std::minmax_element(v.begin(), v.end()); };
  const auto t = mm(f.tool), fl = mm(f.floor), r = mm(f.ratio);
  std::printf("%-8s tool %.3f s (%.3f-%.3f)  floor %.3f s (%.3f-%.3f)  ratio median %.2f  min %.2f  max %.2f\n",
              name, median(f.tool), *t.first, *t.second, median(f.floor), *fl.first, *fl.second,
              median(f.ratio), *r.first, *r.second);
}

// tavo-export against reading each article's bytes, on the store as the
// rounds above leave it (converted, its history rebuilt): mbox and rnews on
// standard output (thrown away), and mbox into a directory of files, each
// synced and renamed in.
void exportRatios(const std::string& home, const storegen::Manifest& m, int rounds, int& failures) {
  std::vector<uint32_t> days;
  std::vector<std::unique_ptr<platform::Stream>> files;
  for (const storegen::DayFileInfo& d : m.dayFiles) {
    days.push_back(d.day);
    const std::string path = home + "/" + m.newsDirName + "/" + std::to_string(d.day);
    files.push_back(platform::Stream::open(path.c_str(), "rb", platform::SHARE_DENY_WRITE));
  }
  std::vector<Spot> spots;
  std::vector<size_t> groupEnds;  // in spots
  for (const storegen::GroupInfo& g : m.groups) {
    for (const storegen::OverviewEntry& e : g.records) {
      if (!e.complete || e.article < 0) continue;
      const storegen::ArticleInfo& a = m.articles[static_cast<size_t>(e.article)];
      spots.push_back({static_cast<uint32_t>(std::lower_bound(days.begin(), days.end(), a.day) - days.begin()), a.offset});
    }
    groupEnds.push_back(spots.size());
  }
  std::vector<uint8_t> buffer(1 << 16);
  auto floor = [&] {
    uint64_t bytes = 0;
    for (const Spot& s : spots) {
      platform::Stream* f = files[s.dayIndex].get();
      uint8_t prefix[4];
      if (!f || !f->seek(s.offset) || f->read(prefix, sizeof prefix) != sizeof prefix) continue;
      const size_t n = platform::decode32(prefix);
      if (n > buffer.size()) buffer.resize(n);
      bytes += f->read(buffer.data(), n);
    }
    return bytes;
  };
  const std::string durable = home + "-durable";
  fs::create_directories(durable);
  std::vector<uint8_t> groupBytes;
  auto durableFloor = [&] {
    constexpr size_t SYNCING = 16;
    struct Syncing {
      int fd;
      std::string tmp, target;
      std::future<int> synced;
    };
    std::deque<Syncing> syncing;
    auto place = [&failures](Syncing& s) {
      if (s.synced.get() != 0 || ::close(s.fd) != 0 || ::rename(s.tmp.c_str(), s.target.c_str()) != 0) ++failures;
    };
    for (size_t g = 0, at = 0; g < m.groups.size(); ++g) {
      groupBytes.clear();
      for (; at < groupEnds[g]; ++at) {
        platform::Stream* f = files[spots[at].dayIndex].get();
        uint8_t prefix[4];
        if (!f || !f->seek(spots[at].offset) || f->read(prefix, sizeof prefix) != sizeof prefix) continue;
        const size_t n = platform::decode32(prefix), had = groupBytes.size();
        groupBytes.resize(had + n);
        groupBytes.resize(had + f->read(groupBytes.data() + had, n));
      }
      Syncing s{-1, durable + "/.floor-" + std::to_string(g) + ".tmp", durable + "/" + m.groups[g].name, {}};
      s.fd = ::open(s.tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (s.fd < 0 || ::write(s.fd, groupBytes.data(), groupBytes.size()) != static_cast<ssize_t>(groupBytes.size())) {
        ++failures;
        if (s.fd >= 0) ::close(s.fd);
        continue;
      }
      s.synced = std::async(std::launch::async, [fd = s.fd] { return ::fsync(fd); });
      syncing.push_back(std::move(s));
      if (syncing.size() > SYNCING) {
        place(syncing.front());
        syncing.pop_front();
      }
    }
    for (; !syncing.empty(); syncing.pop_front()) place(syncing.front());
    const int dir = ::open(durable.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0 || ::fsync(dir) != 0) ++failures;
    if (dir >= 0) ::close(dir);
  };
  const std::string out = home + "-export";
  const struct {
    const char* name;
    std::vector<std::string> args;
  } runs[] = {{"mbox", {"--format", "mbox"}}, {"rnews", {"--format", "rnews"}}, {"mbox dir", {"--output", out}}};
  // The store's records without an article make the status 1, never more.
  auto run = [&](const std::vector<std::string>& args) {
    const int status = testsupport::runQuietly(testsupport::EXPORT.program(), args, {{"TAVO", home}}, {"TMP"});
    if (status != 0 && status != 1) ++failures;
  };
  // Unmeasured: the directories' files exist, as on every run after the first.
  run(runs[2].args);
  durableFloor();
  uint64_t bytes = floor();
  Figures figures[3], againstDurable;
  for (int i = 0; i < rounds; ++i) {
    for (size_t r = 0; r < 3; ++r) {
      Clock::time_point t = Clock::now();
      run(runs[r].args);
      const double tool = seconds(t);
      t = Clock::now();
      bytes = floor();
      figures[r].add(tool, seconds(t));
      if (runs[r].args[0] != "--output") continue;
      t = Clock::now();
      durableFloor();
      againstDurable.add(tool, seconds(t));
    }
  }
  fs::remove_all(out);
  fs::remove_all(durable);
  std::printf("export: %zu articles, %llu bytes read by the floor\n", spots.size(), static_cast<unsigned long long>(bytes));
  for (size_t r = 0; r < 3; ++r) print(("export " + std::string(runs[r].name)).c_str(), figures[r]);
  print("export mbox dir, durable floor", againstDurable);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  storegen::GenOptions options;
  options.seed = 42;
  options.articles = argc > 2 ? static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10)) : 100000;
  options.groups = argc > 3 ? static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10)) : 400;
  options.days = 60;

  const testsupport::ScratchDir base("ratio-bench");
  const std::string home = base / "store";
  const std::string pristine = base / "pristine";
  storegen::Manifest m;
  std::string error;
  if (!storegen::generateStore(options, home, &m, &error)) {
    std::fprintf(stderr, "ratio_bench: %s\n", error.c_str());
    return 1;
  }
  fs::create_directories(pristine);
  fs::copy(home + "/" + m.overviewDirName, pristine + "/overview", fs::copy_options::recursive);
  if (!m.configName.empty()) fs::copy_file(home + "/" + m.configName, pristine + "/config");

  std::vector<std::string> dayPaths;
  std::vector<uint32_t> days;
  for (const storegen::DayFileInfo& d : m.dayFiles) {
    dayPaths.push_back(home + "/" + m.newsDirName + "/" + std::to_string(d.day));
    days.push_back(d.day);
  }
  std::vector<Spot> spots;
  for (const storegen::GroupInfo& g : m.groups)
    for (const storegen::OverviewEntry& e : g.records) {
      if (!e.complete || e.article < 0) continue;
      const storegen::ArticleInfo& a = m.articles[static_cast<size_t>(e.article)];
      const auto at = std::lower_bound(days.begin(), days.end(), a.day);
      spots.push_back({static_cast<uint32_t>(at - days.begin()), a.offset});
    }
  std::mt19937_64 rng(7);
  std::shuffle(spots.begin(), spots.end(), rng);

  int failures = 0;
  if (runQuietlyOn(REHIST, home) != 0) ++failures;  // the history convert reads
  ::sync();
  const std::vector<std::string> names = testsupport::namesIn(home);
  const std::set<std::string> before(names.begin(), names.end());
  // One unmeasured round warms the page cache for everything measured.
  restore(pristine, home, before);
  if (runQuietlyOn(CONVERT, home) != 0) ++failures;
  uint64_t keys = rehistFloor(dayPaths, days), headerLines = convertFloor(dayPaths, spots);

  Figures convert, rehist;
  for (int i = 0; i < rounds; ++i) {
    restore(pristine, home, before);
    Clock::time_point t = Clock::now();
    if (runQuietlyOn(CONVERT, home) != 0) ++failures;
    const double tool = seconds(t);
    t = Clock::now();
    headerLines = convertFloor(dayPaths, spots);
    convert.add(tool, seconds(t));

    t = Clock::now();
    keys = rehistFloor(dayPaths, days);
    const double floor = seconds(t);
    t = Clock::now();
    if (runQuietlyOn(REHIST, home) != 0) ++failures;
    rehist.add(seconds(t), floor);
  }

  std::printf("store: %u articles, %zu groups, %zu day files, %.1f MB; %zu records, %llu keys, %llu header lines\n",
              options.articles, m.groups.size(), m.dayFiles.size(), static_cast<double>(m.spoolBytes) / 1e6,
              spots.size(), static_cast<unsigned long long>(keys), static_cast<unsigned long long>(headerLines));
  std::printf("%d rounds, tool and floor alternating\n", rounds);
  print("convert", convert);
  print("rehist", rehist);
  exportRatios(home, m, rounds, failures);
  if (failures != 0) std::fprintf(stderr, "ratio_bench: %d tool runs failed\n", failures);
  return failures == 0 ? 0 : 1;
}
