// Both tools against the floor of their own work, measured in the same run,
// with the page cache warm and with it dropped before every timed run.
//
//   rehist floor:       every day file mapped, every article's header scanned
//                       for its Message-ID, every key inserted into an
//                       in-memory hash table. No database, no stream.
//   convert floor:      every overview record's article header read through
//                       day files opened once and kept open, in shuffled
//                       order. No overview files, no database.
//   convert cold floor: every day file read once in order and its headers
//                       scanned, then every overview file and the history
//                       pair read once: what a cold run must bring in.
//   (rehist's floor serves cold as well: it reads every day file in order.)
//   export floor:       every overview record's article read whole through
//                       day files opened once and kept open, in overview
//                       order. No overview files, no database, no output.
//   export durable floor: the export floor with its output made to survive
//                       a power loss, as a directory of files must: each
//                       group's articles written to a file of their own,
//                       synced (16 at a time, on threads of their own, while
//                       the next groups are read), renamed over the group's
//                       file once synced, and the directory synced at the end.
//                       Against it the export into a directory is measured
//                       for its own work, not the disk's.
//
// Warm: one unmeasured round fills the page cache first. Cold: the cache is
// dropped (sync, then 3 into /proc/sys/vm/drop_caches, which needs root)
// before each timed run of tool and floor; where it cannot be, the cold rows
// say so and are skipped. Tool and floor alternate in every round, so a busy
// machine slows both; each figure is the median of the per-round ratios,
// with their min and max.
//
// Memory: one more run of each tool, watched: its peak resident size
// (VmHWM), its anonymous and file-backed resident memory (RssAnon, RssFile)
// at their largest while it ran and just before it exited.
//
// --scale N measures a second store of N articles (as many per day, as many
// groups) in the same rounds, and prints how each tool's time per article
// grows from the first store to it. --real-sizes makes the stores' articles
// of a real spool's sizes (storegen --real-sizes).
//
// The stores are made under TMPDIR. On ext4 without a journal every file
// creation skips, one by one, the inodes its block group freed in the last
// minutes: right after thousands of deletions there (the test suite, the
// cleanup of an earlier run of this benchmark) convert's creations cost
// several times what they cost on a store at rest, which is what the first
// run after a pause of some minutes measures. A journalled ext4 has no such
// memory.
//
//   ratio_bench [--real-sizes] [--no-cold] [--scale N] [ROUNDS [ARTICLES [GROUPS]]]
//                                                   default: 7 100000 400
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

#include "bench/memory_use.h"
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

std::set<std::string> entries(const std::string& dir) {
  const std::vector<std::string> names = testsupport::namesIn(dir);
  return std::set<std::string>(names.begin(), names.end());
}

// Empties the page cache; false, with the reason, where the machine does not
// let this process do it.
bool dropCaches(std::string* why) {
  ::sync();
  const int fd = ::open("/proc/sys/vm/drop_caches", O_WRONLY);
  if (fd < 0 || ::write(fd, "3\n", 2) != 2) {
    if (why) *why = std::string("/proc/sys/vm/drop_caches: ") + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return false;
  }
  ::close(fd);
  return true;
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

// Every day file mapped and walked in order, every header scanned for its
// key; with a table, every key inserted. The number of keys found.
uint64_t scanDayFiles(const std::vector<std::string>& dayPaths, const std::vector<uint32_t>& days,
                      std::unordered_map<std::string, uint64_t>* table) {
  std::string key;
  uint64_t keys = 0;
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
      if (messageIdKey(base + text, base + end, key)) {
        ++keys;
        if (table) (*table)[key] = (static_cast<uint64_t>(days[d]) * 86400u << 32) | at;
      }
      at = text + static_cast<size_t>(length);
    }
    munmap(map, size);
  }
  return keys;
}

uint64_t rehistFloor(const std::vector<std::string>& dayPaths, const std::vector<uint32_t>& days) {
  std::unordered_map<std::string, uint64_t> table;
  scanDayFiles(dayPaths, days, &table);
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

// The ordered read and scan of the day files, then one read of every other
// file a conversion reads. The bytes read besides the day files.
uint64_t convertColdFloor(const std::vector<std::string>& dayPaths, const std::vector<uint32_t>& days,
                          const std::vector<std::string>& others) {
  scanDayFiles(dayPaths, days, nullptr);
  std::vector<char> buffer(65536);
  uint64_t bytes = 0;
  for (const std::string& p : others) {
    const int fd = ::open(p.c_str(), O_RDONLY);
    if (fd < 0) continue;
    for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;) bytes += static_cast<uint64_t>(n);
    ::close(fd);
  }
  return bytes;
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

void print(const char* name, const char* cache, const Figures& f) {
  auto mm = [](const std::vector<double>& v) { return std::minmax_element(v.begin(), v.end()); };
  const auto t = mm(f.tool), fl = mm(f.floor), r = mm(f.ratio);
  std::printf("%-8s %-4s tool %.3f s (%.3f-%.3f)  floor %.3f s (%.3f-%.3f)  ratio median %.2f  min %.2f  max %.2f\n",
              name, cache, median(f.tool), *t.first, *t.second, median(f.floor), *fl.first, *fl.second,
              median(f.ratio), *r.first, *r.second);
}

// One generated store with everything its rounds need.
struct Bench {
  storegen::GenOptions options;
  storegen::Manifest m;
  std::string base, home, pristine;
  std::vector<std::string> dayPaths, others;
  std::vector<uint32_t> days;
  std::vector<Spot> spots;
  std::set<std::string> before;
  uint64_t keys = 0, headerLines = 0;
  Figures convertWarm, rehistWarm, convertCold, rehistCold;
  bench::MemoryUse convertMemory, rehistMemory;
  int failures = 0;

  // The store as convert first finds it: the earlier-layout overview files
  // and config, and nothing a previous run left beside them. A real store
  // has long been on disk: what the benchmark itself just wrote is written
  // out before the clock starts, or a tool's syncs would queue behind it.
  void restore() {
    for (const std::string& name : entries(home))
      if (!before.count(name)) fs::remove_all(home + "/" + name);
    fs::remove_all(home + "/overview");
    fs::copy(pristine + "/overview", home + "/overview", fs::copy_options::recursive);
    if (fs::exists(pristine + "/config"))
      fs::copy_file(pristine + "/config", home + "/config", fs::copy_options::overwrite_existing);
    ::sync();
  }

  bool make(const fs::path& dir) {
    base = dir.string();
    home = (dir / "store").string();
    pristine = (dir / "pristine").string();
    std::string error;
    if (!storegen::generateStore(options, home, &m, &error)) {
      std::fprintf(stderr, "ratio_bench: %s\n", error.c_str());
      return false;
    }
    fs::create_directories(pristine);
    fs::copy(home + "/" + m.overviewDirName, pristine + "/overview", fs::copy_options::recursive);
    if (!m.configName.empty()) fs::copy_file(home + "/" + m.configName, pristine + "/config");

    for (const storegen::DayFileInfo& d : m.dayFiles) {
      dayPaths.push_back(home + "/" + m.newsDirName + "/" + std::to_string(d.day));
      days.push_back(d.day);
    }
    for (const storegen::GroupInfo& g : m.groups)
      for (const storegen::OverviewEntry& e : g.records) {
        if (!e.complete || e.article < 0) continue;
        const storegen::ArticleInfo& a = m.articles[static_cast<size_t>(e.article)];
        const auto at = std::lower_bound(days.begin(), days.end(), a.day);
        spots.push_back({static_cast<uint32_t>(at - days.begin()), a.offset});
      }
    std::mt19937_64 rng(7);
    std::shuffle(spots.begin(), spots.end(), rng);

    if (runQuietlyOn(REHIST, home) != 0) ++failures;  // the history convert reads
    ::sync();
    before = entries(home);
    for (const fs::directory_entry& e : fs::directory_iterator(home + "/" + m.overviewDirName))
      others.push_back(e.path().string());
    others.push_back(home + "/history.dir");
    others.push_back(home + "/history.pag");
    return true;
  }

  // The unmeasured round that fills the page cache for the warm rounds.
  void warmUp() {
    restore();
    if (runQuietlyOn(CONVERT, home) != 0) ++failures;
    keys = rehistFloor(dayPaths, days);
    headerLines = convertFloor(dayPaths, spots);
  }

  void warmRound() {
    restore();
    Clock::time_point t = Clock::now();
    if (runQuietlyOn(CONVERT, home) != 0) ++failures;
    const double tool = seconds(t);
    t = Clock::now();
    headerLines = convertFloor(dayPaths, spots);
    convertWarm.add(tool, seconds(t));

    t = Clock::now();
    keys = rehistFloor(dayPaths, days);
    const double floor = seconds(t);
    t = Clock::now();
    if (runQuietlyOn(REHIST, home) != 0) ++failures;
    rehistWarm.add(seconds(t), floor);
  }

  void coldRound() {
    restore();
    dropCaches(nullptr);
    Clock::time_point t = Clock::now();
    if (runQuietlyOn(CONVERT, home) != 0) ++failures;
    const double tool = seconds(t);
    dropCaches(nullptr);
    t = Clock::now();
    convertColdFloor(dayPaths, days, others);
    convertCold.add(tool, seconds(t));

    dropCaches(nullptr);
    t = Clock::now();
    rehistFloor(dayPaths, days);
    const double floor = seconds(t);
    dropCaches(nullptr);
    t = Clock::now();
    if (runQuietlyOn(REHIST, home) != 0) ++failures;
    rehistCold.add(seconds(t), floor);
  }

  void watch() {
    restore();
    if (!bench::runToolWatched(CONVERT.program(), home, convertMemory)) ++failures;
    if (!bench::runToolWatched(REHIST.program(), home, rehistMemory)) ++failures;
  }

  void report(int rounds, bool cold, const std::string& noCold) const {
    std::printf("store: %u articles, %zu groups, %zu day files, %.1f MB; %zu records, %llu keys, %llu header lines\n",
                options.articles, m.groups.size(), m.dayFiles.size(), static_cast<double>(m.spoolBytes) / 1e6,
                spots.size(), static_cast<unsigned long long>(keys), static_cast<unsigned long long>(headerLines));
    std::printf("%d rounds, tool and floor alternating\n", rounds);
    print("convert", "warm", convertWarm);
    print("rehist", "warm", rehistWarm);
    if (cold) {
      print("convert", "cold", convertCold);
      print("rehist", "cold", rehistCold);
    } else {
      std::printf("cold     skipped: %s\n", noCold.c_str());
    }
    auto mb = [](uint64_t kb) { return static_cast<double>(kb) / 1024.0; };
    const double spool = static_cast<double>(m.spoolBytes) / 1048576.0;
    for (const auto& [name, u] : {std::pair{"convert", &convertMemory}, std::pair{"rehist", &rehistMemory}})
      std::printf("memory   %-7s peak resident %.1f MB (spool %.1f MB); anonymous %.1f MB at most, %.1f at exit; "
                  "file-backed %.1f MB at most, %.1f at exit\n",
                  name, mb(u->peak), spool, mb(u->anonMax), mb(u->anonExit), mb(u->fileMax), mb(u->fileExit));
  }
};

// Time per article of the second store over that of the first, per round.
void printGrowth(const char* name, const char* cache, const Bench& a, const Bench& b, const Figures Bench::*f) {
  const std::vector<double>& ta = (a.*f).tool;
  const std::vector<double>& tb = (b.*f).tool;
  std::vector<double> growth;
  for (size_t i = 0; i < std::min(ta.size(), tb.size()); ++i)
    growth.push_back((tb[i] / b.options.articles) / (ta[i] / a.options.articles));
  if (growth.empty()) return;
  const auto g = std::minmax_element(growth.begin(), growth.end());
  std::printf("scaling  %-7s %-4s %.2f us per article at %u, %.2f us at %u: x%.2f (%.2f-%.2f)\n", name, cache,
              median(ta) / a.options.articles * 1e6, a.options.articles, median(tb) / b.options.articles * 1e6,
              b.options.articles, median(growth), *g.first, *g.second);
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
  for (size_t r = 0; r < 3; ++r) print(("export " + std::string(runs[r].name)).c_str(), "warm", figures[r]);
  print("export mbox dir, durable floor", "warm", againstDurable);
}

}  // namespace

int main(int argc, char** argv) {
  bool realSizes = false, cold = true;
  uint32_t scale = 0;
  std::vector<const char*> numbers;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--real-sizes") == 0) {
      realSizes = true;
    } else if (std::strcmp(argv[i], "--no-cold") == 0) {
      cold = false;
    } else if (std::strcmp(argv[i], "--scale") == 0 && i + 1 < argc) {
      scale = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
    } else if (argv[i][0] != '-') {
      numbers.push_back(argv[i]);
    } else {
      std::fprintf(stderr, "usage: ratio_bench [--real-sizes] [--no-cold] [--scale N] [ROUNDS [ARTICLES [GROUPS]]]\n");
      return 2;
    }
  }
  const int rounds = numbers.size() > 0 ? std::max(1, std::atoi(numbers[0])) : 7;
  const uint32_t articles = numbers.size() > 1 ? static_cast<uint32_t>(std::strtoul(numbers[1], nullptr, 10)) : 100000;
  const uint32_t groups = numbers.size() > 2 ? static_cast<uint32_t>(std::strtoul(numbers[2], nullptr, 10)) : 400;

  std::string noCold = "--no-cold";
  if (cold && !dropCaches(&noCold)) cold = false;

  std::vector<uint32_t> sizes{articles};
  if (scale != 0) sizes.push_back(scale);
  const testsupport::ScratchDir scratch("ratio-bench");
  const fs::path base = scratch.path();
  std::vector<std::unique_ptr<Bench>> benches;
  int failures = 0;
  for (size_t i = 0; i < sizes.size(); ++i) {
    auto b = std::make_unique<Bench>();
    b->options.seed = 42;
    b->options.articles = sizes[i];
    b->options.groups = groups;
    // 1667 articles a day, as in the default store.
    b->options.days = std::max<uint32_t>(1, static_cast<uint32_t>(uint64_t{sizes[i]} * 60 / 100000));
    b->options.realSizes = realSizes;
    if (!b->make(base / std::to_string(i))) return 1;
    benches.push_back(std::move(b));
  }

  for (auto& b : benches) b->warmUp();
  for (int i = 0; i < rounds; ++i)
    for (auto& b : benches) b->warmRound();
  if (cold)
    for (int i = 0; i < rounds; ++i)
      for (auto& b : benches) b->coldRound();
  for (auto& b : benches) b->watch();

  for (auto& b : benches) {
    b->report(rounds, cold, noCold);
    failures += b->failures;
  }
  // The first store as its watched runs left it: converted, its history rebuilt.
  exportRatios(benches[0]->home, benches[0]->m, rounds, failures);
  if (benches.size() == 2) {
    const Bench& a = *benches[0];
    const Bench& b = *benches[1];
    printGrowth("convert", "warm", a, b, &Bench::convertWarm);
    printGrowth("rehist", "warm", a, b, &Bench::rehistWarm);
    if (cold) {
      printGrowth("convert", "cold", a, b, &Bench::convertCold);
      printGrowth("rehist", "cold", a, b, &Bench::rehistCold);
    }
  }
  if (failures != 0) std::fprintf(stderr, "ratio_bench: %d tool runs failed\n", failures);
  return failures == 0 ? 0 : 1;
}
