// The engine's tests: a database pair in a scratch directory, keys and values
// as strings, and a reader for the page file that is independent of the
// engine. Offered only to what links the engine.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "dbm/dbm.h"
#include "test_support/files.h"
#include "test_support/scratch_dir.h"

namespace dbmtest {

using testsupport::bytes;
using testsupport::readFile;
using testsupport::writeFile;

inline std::string word(uint16_t w) { return bytes({w & 0xFF, w >> 8}); }

inline dbm::Datum datum(const std::string& s) { return dbm::Datum::of(s.data(), s.size()); }

inline std::string text(dbm::Datum d) { return std::string(reinterpret_cast<const char*>(d.dptr), d.dsize); }

// The value stored under key, or "<absent>".
inline std::string fetchText(dbm::Dbm& db, const std::string& key) {
  dbm::Datum value;
  if (db.fetch(datum(key), value) != 1) return "<absent>";
  return text(value);
}

// One pair as it would be laid out in a page.
inline std::string pairBytes(const std::string& key, const std::string& value) {
  return std::string(1, static_cast<char>(key.size())) + key + std::string(1, static_cast<char>(value.size())) +
         value;
}

// A page image: used, the pairs, zero fill.
inline std::string pageImage(uint16_t pageSize, const std::string& pairs) {
  std::string page = word(static_cast<uint16_t>(pairs.size())) + pairs;
  page.resize(pageSize, '\0');
  return page;
}

inline std::string pageOf(const std::string& pag, uint16_t pageSize, int pageNo) {
  return pag.substr(static_cast<size_t>(pageNo) * pageSize, pageSize);
}

inline uint16_t wordAt(const std::string& s, size_t pos) {
  return static_cast<uint16_t>(static_cast<uint8_t>(s[pos]) | (static_cast<uint8_t>(s[pos + 1]) << 8));
}

// The pairs of one page image, read straight from the bytes.
inline std::vector<std::pair<std::string, std::string>> pairsIn(const std::string& page) {
  std::vector<std::pair<std::string, std::string>> out;
  const size_t used = wordAt(page, 0);
  size_t pos = 2;
  while (pos < 2 + used) {
    const size_t k = static_cast<uint8_t>(page[pos]);
    const size_t v = static_cast<uint8_t>(page[pos + 1 + k]);
    out.emplace_back(page.substr(pos + 1, k), page.substr(pos + 2 + k, v));
    pos += 2 + k + v;
  }
  return out;
}

// The number of the page whose pairs hold key, or -1.
inline int pageHolding(const std::string& pag, uint16_t pageSize, const std::string& key) {
  const int pages = static_cast<int>(pag.size() / pageSize);
  for (int p = 0; p < pages; ++p) {
    for (const auto& kv : pairsIn(pageOf(pag, pageSize, p)))
      if (kv.first == key) return p;
  }
  return -1;
}

// A database pair in a scratch directory.
struct DbFiles {
  testsupport::ScratchDir dir;
  std::string base = dir / "db";
  std::string dirPath() const { return base + ".dir"; }
  std::string pagPath() const { return base + ".pag"; }
  std::string dirBytes() const { return readFile(dirPath()); }
  std::string pagBytes() const { return readFile(pagPath()); }
};

}  // namespace dbmtest
