// The database engine on arbitrary or fresh file pairs, driven by a short
// sequence of fetch, store and remove calls with a close and reopen at the
// end. A map models the contents whenever they are known: after a fresh
// create, or when the independent checker finds the given files sound.
//
// Input: one configuration byte; for a pair given as files, a 16-bit
// directory length, the directory bytes, a 16-bit page-file length and the
// page-file bytes; then the operations.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "dbm/dbm.h"
#include "fuzz/fuzz_support.h"
#include "platform/endian.h"
#include "platform/fault_platform.h"
#include "platform/platform.h"
#include "checker/dbm_check.h"

namespace {

using testsupport::hex;

constexpr uint16_t PAGE_SIZES[] = {64, 128, 2048, 8, 32, 256, 64, 2048};
constexpr uint16_t CACHE_SIZES[] = {5, 1, 2, 0};
constexpr uint8_t FROM_FILES = 0x20;
// Zero pages make up a page file shorter than the directory's pageCount, so
// that large databases (up to the 15-bit page limit) cost a few input bytes.
constexpr uint8_t PAD_PAGES = 0x40;
constexpr uint8_t FAULTS = 0x80;
constexpr uintmax_t MAX_PADDED_BYTES = 4u << 20;
// Enough for one page's use count to reach 255 and halve the cache's counts.
constexpr size_t MAX_OPS = 600;
constexpr size_t MAX_POOL = 64;

using Model = std::map<std::string, std::string>;

dbm::Datum datum(const std::string& s) { return dbm::Datum::of(s.data(), s.size()); }

std::string text(dbm::Datum d) { return std::string(reinterpret_cast<const char*>(d.dptr), d.dsize); }

std::string withoutTrailingZeros(std::string s) {
  while (!s.empty() && s.back() == '\0') s.pop_back();
  return s;
}

// Equal once trailing zero bytes are ignored: no trie test tells them apart.
bool inseparableFromAny(const Model& model, const std::string& key) {
  const std::string k = withoutTrailingZeros(key);
  for (const auto& [stored, value] : model)
    if (stored != key && withoutTrailingZeros(stored) == k) return true;
  return false;
}

class Run {
 public:
  Run(fuzz::Input& in, uint8_t config)
      : in_(in),
        pageSize_(PAGE_SIZES[config & 7]),
        db_(std::make_unique<dbm::Dbm>(pageSize_)),
        base_(fuzz::ScratchDir::file("db")) {
    db_->cacheSize = CACHE_SIZES[(config >> 3) & 3];
    std::error_code ec;
    for (const char* ext : {".dir", ".pag", ".dtm"}) std::filesystem::remove(base_ + ext, ec);
  }

  // The pair given by the input; sets the model when the checker finds it sound.
  void writeFiles(bool pad) {
    const std::string_view dir = in_.take(in_.u16());
    const std::string_view pag = in_.take(in_.u16());
    fuzz::writeScratch(base_ + ".dir", dir);
    fuzz::writeScratch(base_ + ".pag", pag);
    if (pad && dir.size() >= 2) {
      const uintmax_t want = uintmax_t{platform::decode16(reinterpret_cast<const uint8_t*>(dir.data()))} * pageSize_;
      if (want > pag.size() && want <= MAX_PADDED_BYTES) std::filesystem::resize_file(base_ + ".pag", want);
    }
    dbmcheck::Report report;
    std::string error;
    if (dbmcheck::checkFiles(base_, pageSize_, report, error) == dbmcheck::FileStatus::SOUND) {
      model_.emplace();
      for (const auto& pair : report.pairs) (*model_)[pair.key] = pair.value;
    }
  }

  void plan(platform::FaultPlatform& faults) {
    const uint8_t kind = in_.byte();
    const uint8_t count = in_.byte();
    const uint64_t n = count % 48 + 1;
    // Opens, syncs and closes are few in a run: count those from a smaller range.
    const uint64_t few = count % 6 + 1;
    switch (kind % 7) {
      case 0: faults.failWrite(n); writeFault_ = true; break;
      case 1: faults.failRead(n); break;
      case 2: faults.failOpen(few, kind & 8 ? EACCES : ENOENT); break;
      case 3: faults.failSync(few); writeFault_ = true; break;
      case 4: faults.failClose(few); break;  // may strike a read-only close
      case 5: faults.failRename(few); writeFault_ = true; break;
      default: faults.diskFullAfter(uint64_t{in_.byte()} * pageSize_ / 4); writeFault_ = true; break;
    }
    faults_ = &faults;
  }

  // While no fault has fired, the model still holds.
  bool modelled() const { return model_.has_value() && !faultFired_ && (faults_ == nullptr || faults_->faultsFired() == 0); }

  void start(bool fromFiles) {
    const dbm::OpenResult r = fromFiles ? db_->open(base_.c_str(), platform::ACCESS_READWRITE, platform::SHARE_COMPAT)
                            : db_->create(base_.c_str(), platform::SHARE_COMPAT);
    noteFaults();
    if (r != dbm::OpenResult::OK) reported_ = true;
    if (!fromFiles) {
      if (r == dbm::OpenResult::OK) model_.emplace();
      FUZZ_CHECK(r == dbm::OpenResult::OK || faultFired_, "create " + std::to_string(static_cast<int>(r)));
      return;
    }
    if (modelled()) FUZZ_CHECK(r == dbm::OpenResult::OK, 
                                "a sound pair did not open: " + std::to_string(static_cast<int>(r)));
    if (r != dbm::OpenResult::OK) {
      FUZZ_CHECK(r == dbm::OpenResult::CANNOT_OPEN || r == dbm::OpenResult::ACCESS_DENIED ||
                     r == dbm::OpenResult::CORRUPT,
                 "open " + std::to_string(static_cast<int>(r)));
      FUZZ_CHECK(!db_->isOpen(), "a failed open left the database open");
      model_.reset();
    }
  }

  void operations() {
    for (size_t ops = 0; ops < MAX_OPS && !in_.empty() && db_->isOpen(); ++ops) {
      const uint8_t op = in_.byte();
      const std::string key = pickKey(op);
      switch (op % 8) {
        case 0: case 1: fetch(key); break;
        case 2: case 3: case 4: store(key, value()); break;
        case 5: case 6: remove(key); break;
        default: reopen(); break;
      }
    }
  }

  void finish() {
    closeChecked();
    scope_.reset();  // the checks below read the files without faults
    if (modelled()) {
      dbmcheck::Report report;
      std::string error;
      const auto status = dbmcheck::checkFiles(base_, pageSize_, report, error);
      std::string problems = error;
      for (const std::string& p : report.problems) problems += p + "; ";
      FUZZ_CHECK(status == dbmcheck::FileStatus::SOUND, problems);
      Model onDisk;
      for (const auto& pair : report.pairs) onDisk[pair.key] = pair.value;
      FUZZ_CHECK(onDisk == *model_, "the files hold other pairs than the model");
    }
    // A lost write must show in some result: of the call that met it, or of close.
    if (writeFault_ && faultFired_) FUZZ_CHECK(reported_, "a failed write went unreported");

    const dbm::OpenResult r = db_->open(base_.c_str(), platform::ACCESS_READ, platform::SHARE_COMPAT);
    if (modelled()) FUZZ_CHECK(r == dbm::OpenResult::OK, "reopen " + std::to_string(static_cast<int>(r)));
    if (r != dbm::OpenResult::OK) return;
    for (const std::string& key : pool_) fetch(key);
    if (model_)
      for (const auto& [key, value] : *model_) fetch(key);
    FUZZ_CHECK(db_->store(datum("k"), datum("v")) == dbm::StoreResult::NOT_WRITABLE, "store on a read-only database");
    FUZZ_CHECK(db_->close(), "closing a read-only database failed");
  }

  void useFaults(platform::FaultPlatform& faults) { scope_ = std::make_unique<platform::ScopedPlatform>(faults); }

 private:
  std::string pickKey(uint8_t op) {
    if ((op & 0x80) && !pool_.empty()) return pool_[in_.byte() % pool_.size()];
    std::string key(in_.take(in_.byte() % 40 + 1));
    if (key.empty()) key = "a";
    for (char& c : key)
      if (c == '\0') c = '\x80';
    if (pool_.size() < MAX_POOL) pool_.push_back(key);
    return key;
  }

  std::string value() { return std::string(in_.take(in_.byte() % 21)); }

  void noteFaults() {
    if (faults_ && faults_->faultsFired() > 0) faultFired_ = true;
  }

  void fetch(const std::string& key) {
    dbm::Datum v;
    const int r = db_->fetch(datum(key), v);
    noteFaults();
    if (!modelled()) return;
    auto it = model_->find(key);
    FUZZ_CHECK(r == (it != model_->end() ? 1 : 0), "fetch " + hex(key) + " gave " + std::to_string(r));
    if (r == 1) FUZZ_CHECK(text(v) == it->second, "fetch " + hex(key) + " value " + hex(text(v)));
  }

  void store(const std::string& key, const std::string& value) {
    const bool wasModelled = modelled();
    const auto r = db_->store(datum(key), datum(value));
    noteFaults();
    if (r == dbm::StoreResult::IO_ERROR) {
      FUZZ_CHECK(db_->ioFailed(), "an I/O error result without ioFailed");
      reported_ = true;
    }
    if (!wasModelled) return;
    if (!modelled()) {
      // The fault struck this call; the contents are unknown from now on.
      return;
    }
    std::string why =
        "store " + hex(key) + " = " + hex(value) + " gave " + std::to_string(static_cast<int>(r));
    if (2u + key.size() + value.size() > pageSize_ - 2u) {
      FUZZ_CHECK(r == dbm::StoreResult::TOO_LARGE, why);
      return;
    }
    if (r == dbm::StoreResult::INSEPARABLE) {
      FUZZ_CHECK(inseparableFromAny(*model_, key), why);
      return;
    }
    if (r == dbm::StoreResult::FULL) {
      FUZZ_CHECK(db_->pageCount() >= dbm::MAX_PAGES && db_->freeHead() == -1, why);
      return;
    }
    FUZZ_CHECK(r == dbm::StoreResult::STORED, why);
    (*model_)[key] = value;
  }

  void remove(const std::string& key) {
    const auto r = db_->remove(datum(key));
    noteFaults();
    if (r == dbm::RemoveResult::FAILED) reported_ = true;
    if (!modelled()) return;
    const bool present = model_->erase(key) > 0;
    FUZZ_CHECK(r == (present ? dbm::RemoveResult::REMOVED : dbm::RemoveResult::ABSENT),
               "remove " + hex(key) + " gave " + std::to_string(static_cast<int>(r)));
  }

  void closeChecked() {
    const bool ok = db_->close();
    noteFaults();
    if (!ok) reported_ = true;
    if (modelled()) FUZZ_CHECK(ok, "close failed without a fault");
  }

  void reopen() {
    closeChecked();
    const dbm::OpenResult r = db_->open(base_.c_str(), platform::ACCESS_READWRITE, platform::SHARE_COMPAT);
    noteFaults();
    if (r != dbm::OpenResult::OK) reported_ = true;
    if (modelled()) FUZZ_CHECK(r == dbm::OpenResult::OK, "reopen " + std::to_string(static_cast<int>(r)));
  }

  fuzz::Input& in_;
  uint16_t pageSize_;
  std::unique_ptr<dbm::Dbm> db_;
  std::string base_;
  std::optional<Model> model_;
  std::vector<std::string> pool_;
  platform::FaultPlatform* faults_ = nullptr;
  std::unique_ptr<platform::ScopedPlatform> scope_;
  bool writeFault_ = false;
  bool faultFired_ = false;
  bool reported_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t config = in.byte();
  Run run(in, config);
  const bool fromFiles = (config & FROM_FILES) != 0;
  if (fromFiles) run.writeFiles((config & PAD_PAGES) != 0);
  platform::FaultPlatform faults(platform::posix());
  if (config & FAULTS) {
    run.plan(faults);
    run.useFaults(faults);
  }
  run.start(fromFiles);
  run.operations();
  run.finish();
  return 0;
}
