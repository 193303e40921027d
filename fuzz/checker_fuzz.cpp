// The independent checker of database pairs on arbitrary files, at any page
// size that dbmdump --page-size takes (4 to 65535). The checker must never
// read outside the files, must say the same of the bytes in memory and of
// the files, and where it finds a pair sound, the engine must open it and
// find every pair the checker lists where the checker says it is.
//
// Input: a 16-bit page size (taken into 4..65535), a configuration byte, a
// 16-bit directory length, the directory bytes, the page-file bytes.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "dbm/dbm.h"
#include "fuzz/fuzz_support.h"
#include "platform/endian.h"
#include "platform/platform.h"
#include "checker/dbm_check.h"

namespace {

using testsupport::hex;

constexpr uint8_t HISTORY = 0x01;
// Zero pages make up a page file shorter than the directory's pageCount, so
// that a large pair costs a few input bytes.
constexpr uint8_t PAD_PAGES = 0x02;
constexpr uintmax_t MAX_PADDED_BYTES = 4u << 20;
// The engine's pages hold the free-list link and one small pair.
constexpr uint32_t ENGINE_MIN_PAGE_SIZE = 8;

uint32_t pageSizeOf(uint16_t raw) {
  constexpr uint32_t span = dbmcheck::MAX_PAGE_SIZE - dbmcheck::MIN_PAGE_SIZE + 1;
  // Every size that dbmdump takes is its own raw value.
  return dbmcheck::MIN_PAGE_SIZE + (raw + span - dbmcheck::MIN_PAGE_SIZE) % span;
}

std::string problemsOf(const dbmcheck::Report& r) {
  std::string text;
  for (const std::string& p : r.problems) text += p + "; ";
  return text;
}

std::span<const uint8_t> bytesOf(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint32_t pageSize = pageSizeOf(in.u16());
  const uint8_t config = in.byte();
  const dbmcheck::Values values = (config & HISTORY) ? dbmcheck::Values::HISTORY : dbmcheck::Values::ANY;
  const std::string dir(in.take(in.u16()));
  std::string pag(in.rest());
  if ((config & PAD_PAGES) && dir.size() >= 2) {
    const uintmax_t want = uintmax_t{platform::decode16(reinterpret_cast<const uint8_t*>(dir.data()))} * pageSize;
    if (want > pag.size() && want <= MAX_PADDED_BYTES) pag.resize(static_cast<size_t>(want), '\0');
  }
  const std::string base = fuzz::ScratchDir::file("db");
  fuzz::writeScratch(base + ".dir", dir);
  fuzz::writeScratch(base + ".pag", pag);

  dbmcheck::Report files;
  std::string error;
  const dbmcheck::FileStatus status = dbmcheck::checkFiles(base, pageSize, files, error, values);
  FUZZ_CHECK(status != dbmcheck::FileStatus::UNREADABLE, error);
  dbmcheck::Report memory;
  memory.dirName = files.dirName;
  memory.pagName = files.pagName;
  const bool sound = dbmcheck::checkDatabase(bytesOf(dir), bytesOf(pag), pageSize, memory, values);
  FUZZ_CHECK(sound == (status == dbmcheck::FileStatus::SOUND), problemsOf(memory));
  FUZZ_CHECK(memory.problems == files.problems, problemsOf(memory) + " | " + problemsOf(files));
  FUZZ_CHECK(memory.stopped == files.stopped, "stopped");
  FUZZ_CHECK(files.problems.size() <= dbmcheck::MAX_PROBLEMS, std::to_string(files.problems.size()));
  FUZZ_CHECK(!files.stopped || files.problems.size() == dbmcheck::MAX_PROBLEMS, "stopped");
  if (!sound) return 0;

  FUZZ_CHECK(memory.pairs.size() == files.pairs.size(), "pairs");
  FUZZ_CHECK(files.pageCount >= 1 && uintmax_t{files.pageCount} * pageSize <= pag.size(),
             "pageCount " + std::to_string(files.pageCount));
  FUZZ_CHECK(files.freePages < files.pageCount, "freePages " + std::to_string(files.freePages));
  for (size_t i = 0; i < files.pairs.size(); ++i) {
    const dbmcheck::Pair& p = files.pairs[i];
    FUZZ_CHECK(p.key == memory.pairs[i].key && p.value == memory.pairs[i].value, hex(p.key));
    FUZZ_CHECK(!p.key.empty() && p.page < files.pageCount, hex(p.key));
    if (values == dbmcheck::Values::HISTORY) FUZZ_CHECK(p.value.size() == 8, hex(p.key));
    // What dbmdump prints of it: one line.
    const std::string line = dbmcheck::formatPair(p, values);
    FUZZ_CHECK(line.find('\n') == std::string::npos && line.find('\t') != std::string::npos, line);
  }

  // The engine's reading of the same files: it opens them and finds every
  // pair. Its page size is 16 bits and at least 8.
  if (pageSize < ENGINE_MIN_PAGE_SIZE) return 0;
  dbm::Dbm db(static_cast<uint16_t>(pageSize));
  const dbm::OpenResult opened = db.open(base.c_str(), platform::ACCESS_READ, platform::SHARE_COMPAT);
  FUZZ_CHECK(opened == dbm::OpenResult::OK, "a sound pair did not open: " + std::to_string(static_cast<int>(opened)));
  FUZZ_CHECK(db.pageCount() == files.pageCount, std::to_string(db.pageCount()));
  for (const dbmcheck::Pair& p : files.pairs) {
    dbm::Datum value;
    FUZZ_CHECK(db.fetch(dbm::Datum::of(p.key.data(), p.key.size()), value) == 1, "fetch " + hex(p.key));
    FUZZ_CHECK(std::string_view(reinterpret_cast<const char*>(value.dptr), value.dsize) == p.value,
               "value of " + hex(p.key));
  }
  FUZZ_CHECK(!db.ioFailed(), "reads failed");
  FUZZ_CHECK(db.close(), "close");
  return 0;
}
