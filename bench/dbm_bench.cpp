// Store and fetch throughput of the database engine on Message-ID-like keys,
// with the store's settings: 2048-byte pages, 5 cache slots, 8-byte values.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "dbm/dbm.h"
#include "platform/endian.h"
#include "platform/platform.h"
#include "test_support/files.h"
#include "test_support/scratch_dir.h"

namespace {

constexpr uint16_t PAGE_SIZE = 2048;

// "<random part>@host.domain" without the brackets, 20 to 60 bytes.
std::vector<std::string> messageIds(size_t n, std::mt19937_64& rng) {
  static const char* const hosts[] = {"news.example.com", "mail.uni-heidelberg.de", "host.domain",
                                      "nntp.provider.net", "reader.bbs.org"};
  static const char chars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.$-_";
  std::uniform_int_distribution<size_t> length(20, 60), host(0, 4), ch(0, sizeof chars - 2);
  std::unordered_set<std::string> seen;
  std::vector<std::string> keys;
  keys.reserve(n);
  while (keys.size() < n) {
    const std::string tail = std::string("@") + hosts[host(rng)];
    const size_t total = length(rng);
    std::string id;
    const size_t localLength = total > tail.size() + 4 ? total - tail.size() : 4;
    for (size_t i = 0; i < localLength; ++i) id.push_back(chars[ch(rng)]);
    id += tail;
    if (id.size() > 60) id.resize(60);
    if (seen.insert(id).second) keys.push_back(id);
  }
  return keys;
}

double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

int run(size_t n, const std::filesystem::path& dir) {
  std::mt19937_64 rng(n);
  const std::vector<std::string> keys = messageIds(n, rng);
  const std::string base = (dir / ("history" + std::to_string(n))).string();

  dbm::Dbm db(PAGE_SIZE);
  if (db.create(base.c_str(), platform::SHARE_DENY_WRITE) != dbm::OpenResult::OK) {
    std::fprintf(stderr, "cannot create %s\n", base.c_str());
    return 1;
  }
  uint8_t value[8];
  auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < n; ++i) {
    platform::encode32(value, static_cast<uint32_t>(i));
    platform::encode32(value + 4, 0x5F5E1000u);
    const auto r = db.store(dbm::Datum::of(keys[i].data(), keys[i].size()), dbm::Datum::of(value, sizeof value));
    if (r != dbm::StoreResult::STORED) {
      std::fprintf(stderr, "store %zu refused: %d\n", i, static_cast<int>(r));
      return 1;
    }
  }
  if (!db.close()) {
    std::fprintf(stderr, "close failed\n");
    return 1;
  }
  const double storeTime = seconds(start);

  start = std::chrono::steady_clock::now();
  if (db.open(base.c_str(), platform::ACCESS_READ, platform::SHARE_DENY_WRITE) != dbm::OpenResult::OK) {
    std::fprintf(stderr, "cannot open %s\n", base.c_str());
    return 1;
  }
  const double openTime = seconds(start);
  start = std::chrono::steady_clock::now();
  size_t found = 0;
  for (size_t i = 0; i < n; ++i) {
    dbm::Datum v;
    if (db.fetch(dbm::Datum::of(keys[i].data(), keys[i].size()), v) == 1 && v.dsize == 8 &&
        platform::decode32(v.dptr) == i)
      ++found;
  }
  const double fetchTime = seconds(start);
  const int pages = db.pageCount();
  db.close();

  // Fill: pair bytes in use over the pair areas of every page.
  const std::string pag = testsupport::readFile(base + ".pag");
  uint64_t inUse = 0;
  for (size_t at = 0; at + PAGE_SIZE <= pag.size(); at += PAGE_SIZE)
    inUse += static_cast<uint8_t>(pag[at]) | (static_cast<uint8_t>(pag[at + 1]) << 8);
  const uint64_t pagBytes = std::filesystem::file_size(base + ".pag");

  std::printf("%zu keys: store %.0f keys/s (%.3f s incl. close), open %.4f s, fetch %.0f keys/s (%.3f s), "
              "%zu found\n",
              n, n / storeTime, storeTime, openTime, n / fetchTime, fetchTime, found);
  std::printf("  page file %llu bytes, %d pages, fill %.3f\n", static_cast<unsigned long long>(pagBytes), pages,
              static_cast<double>(inUse) / (static_cast<double>(pages) * (PAGE_SIZE - 2)));
  return found == n ? 0 : 1;
}

}  // namespace

int main() {
  const testsupport::ScratchDir dir("dbm-bench");
  int status = 0;
  for (size_t n : {100000u, 500000u}) status |= run(n, dir.path());
  return status;
}
