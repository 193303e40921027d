// The history rebuild's scan of one day file over arbitrary bytes, into a
// fresh history database. The entries stored are compared with a model of
// the record framing and the Message-ID lookup, both in the files (through
// the independent checker) and through a reopened database.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "dbm/dbm.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/header_model.h"
#include "platform/endian.h"
#include "platform/platform.h"
#include "store/store.h"
#include "checker/dbm_check.h"
#include "tools/rehist/rehist.h"

Store store;

namespace {

using testsupport::hex;

constexpr uint32_t DAY_NUMBER = 9999;
constexpr uint32_t DAY_STAMP = DAY_NUMBER * 86400u;
constexpr uint16_t PAGE_SIZE = 2048;

using Entries = std::map<std::string, std::string>;

std::string entryBytes(int64_t position) {
  uint8_t b[8];
  platform::encode32(b, static_cast<uint32_t>(position));
  platform::encode32(b + 4, DAY_STAMP);
  return std::string(reinterpret_cast<const char*>(b), sizeof b);
}

Entries model(std::string_view bytes) {
  Entries entries;
  int64_t pos = 0;
  while (static_cast<int64_t>(bytes.size()) - pos >= 4) {
    const auto length =
        static_cast<int32_t>(platform::decode32(reinterpret_cast<const uint8_t*>(bytes.data() + pos)));
    const int64_t text = pos + 4;
    if (length < 0 || text + length > INT32_MAX) break;
    pos = text + length;
    // An empty record has no header to look into.
    if (length == 0) continue;
    const auto value = fuzz::modelFindHeader(bytes, static_cast<size_t>(text), "Message-ID");
    if (!value) continue;
    const size_t open = value->find('<');
    if (open == std::string::npos) continue;
    const size_t close = value->find('>', open + 1);
    const std::string key =
        value->substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1);
    if (key.empty() || key.size() > 255) continue;
    entries[key] = entryBytes(text - 4);
  }
  return entries;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  store.home = fuzz::ScratchDir::path().c_str();
  const std::string base = fuzz::ScratchDir::file("history");
  const std::string dayFile = fuzz::ScratchDir::file("9999");
  fuzz::writeScratch(dayFile, data, size);
  const Entries expected = model(std::string_view(reinterpret_cast<const char*>(data), size));

  FUZZ_CHECK(store.history.create(base.c_str(), platform::SHARE_DENY_WRITE) == dbm::OpenResult::OK, "create");
  scanDayFile(dayFile.c_str(), DAY_STAMP);
  FUZZ_CHECK(store.history.close(), "close");

  dbmcheck::Report report;
  std::string error;
  const auto status = dbmcheck::checkFiles(base, PAGE_SIZE, report, error, dbmcheck::Values::HISTORY);
  std::string problems = error;
  for (const std::string& p : report.problems) problems += p + "; ";
  FUZZ_CHECK(status == dbmcheck::FileStatus::SOUND, problems);
  Entries onDisk;
  for (const auto& pair : report.pairs) onDisk[pair.key] = pair.value;
  if (onDisk != expected) {
    std::string diff;
    for (const auto& [k, v] : expected)
      if (!onDisk.count(k) || onDisk[k] != v) diff += " missing " + hex(k) + "=" + hex(v);
    for (const auto& [k, v] : onDisk)
      if (!expected.count(k) || expected.at(k) != v) diff += " extra " + hex(k) + "=" + hex(v);
    fuzz::fail("history entries differ from the model", diff);
  }

  FUZZ_CHECK(store.history.open(base.c_str(), platform::ACCESS_READ, platform::SHARE_COMPAT) == dbm::OpenResult::OK,
             "reopen");
  for (const auto& [key, value] : expected) {
    dbm::Datum v;
    FUZZ_CHECK(store.history.fetch(dbm::Datum::of(key.data(), key.size()), v) == 1, "fetch " + hex(key));
    FUZZ_CHECK(std::string(reinterpret_cast<const char*>(v.dptr), v.dsize) == value, "value " + hex(key));
  }
  FUZZ_CHECK(store.history.close(), "close after reading");
  return 0;
}
