#include "tools/export/output.h"

#include <cerrno>
#include <cstring>

#include "platform/error_text.h"
#include "store/store.h"
#include "tools/export/run.h"

namespace {

constexpr const char* TEMP_PREFIX = ".tavo-export-";
constexpr const char* TEMP_SUFFIX = ".tmp";
constexpr size_t MAX_FILE_NAME = 255;

bool outOfDescriptors(int err) { return err == EMFILE || err == ENFILE; }

bool isTempName(const std::string& name) {
  const size_t prefix = std::strlen(TEMP_PREFIX), suffix = std::strlen(TEMP_SUFFIX);
  return name.size() > prefix + suffix && name.compare(0, prefix, TEMP_PREFIX) == 0 &&
         name.compare(name.size() - suffix, suffix, TEMP_SUFFIX) == 0;
}

}  // namespace

Output::Output() : buffer_(new uint8_t[BUFFER]) {}

void Output::setDestination(platform::Handle h, const std::string& name) {
  handle_ = h;
  name_ = name;
}

bool Output::put(const uint8_t* data, size_t n) {
  while (n > 0) {
    if (used_ == BUFFER) flush();
    const size_t k = n < BUFFER - used_ ? n : BUFFER - used_;
    std::memcpy(buffer_.get() + used_, data, k);
    used_ += k;
    data += k;
    n -= k;
  }
  return true;
}

void Output::makeRoom(size_t n) {
  if (BUFFER - used_ < n) flush();
}

void Output::takeBack(uint64_t from) {
  if (from >= written_ && from <= position()) used_ = static_cast<size_t>(from - written_);
}

void Output::flush() {
  if (used_ == 0) return;
  if (beforeWrite_ != nullptr) beforeWrite_(hookContext_);
  platform::Platform& os = platform::current();
  size_t done = 0;
  while (done < used_) {
    const long r = os.write(handle_, buffer_.get() + done, used_ - done);
    if (r <= 0) {
      const int err = r < 0 ? errno : ENOSPC;
      if (err == EPIPE) stopAtBrokenPipe();
      failRun("%s: %s\n", name_.c_str(), platform::errorText(err));
    }
    done += static_cast<size_t>(r);
  }
  written_ += used_;
  used_ = 0;
}

const char* unsafeFileName(const char* name) {
  const size_t length = std::strlen(name);
  if (length == 0) return "an empty name";
  if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return "not a file's name";
  if (name[0] == '.') return "begins with a dot";
  if (length > MAX_FILE_NAME) return "longer than a file's name may be";
  for (const char* p = name; *p != '\0'; ++p) {
    if (*p == '/' || *p == '\\') return "holds a separator";
    if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7f) return "holds a control character";
  }
  return nullptr;
}

std::string parentDirectory(const std::string& path) {
  // The platform takes a backslash for a separator too.
  const size_t end = path.find_last_not_of("/\\");
  if (end == std::string::npos) return "/";
  const size_t slash = path.find_last_of("/\\", end);
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

GroupFiles::GroupFiles(const std::string& dir) : dir_(dir) {
  platform::Platform& os = platform::current();
  if (!os.exists(dir_.c_str())) {
    if (os.makeDir(dir_.c_str()) != 0) failRun("%s: %s\n", dir_.c_str(), platform::errorText(errno));
    // Else a power loss after the run could take the new directory away,
    // with every file synced into it.
    const std::string parent = parentDirectory(dir_);
    if (os.syncDirectory(parent.c_str()) != 0) failRun("%s: %s\n", parent.c_str(), platform::errorText(errno));
  }
  if (!os.isDirectory(dir_.c_str())) failRun("%s: not a directory\n", dir_.c_str());
  removeStale();
}

GroupFiles::~GroupFiles() = default;

// What a run that was killed left: each such file is held locked by the run
// that writes it, so one that opens unlocked is nobody's.
void GroupFiles::removeStale() {
  platform::Platform& os = platform::current();
  std::vector<std::string> names;
  if (os.listDir(dir_.c_str(), names) != 0) failRun("%s: %s\n", dir_.c_str(), platform::errorText(errno));
  for (const std::string& name : names) {
    if (!isTempName(name)) continue;
    const std::string path = joinPath(dir_.c_str(), name.c_str());
    if (!os.isLink(path.c_str())) {
      platform::File held(os.open(path.c_str(), platform::ACCESS_READ, platform::SHARE_DENY_ALL, 0));
      if (!held.isOpen()) continue;
    }
    os.remove(path.c_str());
  }
}

platform::Handle GroupFiles::begin(const std::string& fileName) {
  auto p = std::make_unique<Pending>();
  p->tmp = joinPath(dir_.c_str(),
                    (TEMP_PREFIX + std::to_string(platform::processId()) + "-" + std::to_string(next_++) + TEMP_SUFFIX)
                        .c_str());
  p->target = joinPath(dir_.c_str(), fileName.c_str());
  p->guard = std::make_unique<platform::RemovedOnSignal>(p->tmp.c_str());
  // Locked for as long as it is ours: another run takes it for a stale one
  // only when it is not.
  for (;;) {
    p->file = platform::File(platform::current().open(p->tmp.c_str(), platform::ACCESS_WRITE,
                                                      platform::SHARE_DENY_ALL,
                                                      platform::OPEN_TEMPORARY | platform::OPEN_EXACT));
    if (p->file.isOpen()) {
      // A file it replaces keeps its mode and owner: a run as root leaves
      // a user's mailbox theirs, private if it was.
      if (platform::current().copyOwnership(p->file.get(), p->target.c_str()) != 0) {
        const int err = errno;
        platform::current().remove(p->tmp.c_str());
        failRun("%s: %s\n", p->tmp.c_str(), platform::errorText(err));
      }
      break;
    }
    const int err = errno;
    if (!outOfDescriptors(err) || (!placeOne() && (spare_ == nullptr || !spare_(spareContext_))))
      failRun("%s: %s\n", p->tmp.c_str(), platform::errorText(err));
  }
  open_ = std::move(p);
  return open_->file.get();
}

void GroupFiles::end() {
  // The disk takes the file while the next groups are written.
  platform::current().syncAhead(open_->file.get());
  pending_.push_back(std::move(open_));
  if (pending_.size() > PENDING) placeOldest();
}

int GroupFiles::place(Pending& p, std::string& what) {
  platform::Platform& os = platform::current();
  int err = 0;
  // Renamed in only once its bytes are on disk: after a power loss the name
  // leads to the whole new file or to the old one.
  if (os.sync(p.file.get()) != 0) err = errno;
  if (p.file.close() != 0 && err == 0) err = errno;
  what = p.tmp;
  if (err == 0 && os.renameReplace(p.tmp.c_str(), p.target.c_str()) != 0) {
    err = errno;
    what = "cannot replace " + p.target;
  }
  if (err != 0) {
    os.remove(p.tmp.c_str());
    return err;
  }
  placedAny_ = true;
  return 0;
}

bool GroupFiles::placeOne() {
  if (pending_.empty()) return false;
  placeOldest();
  return true;
}

void GroupFiles::placeOldest() {
  std::unique_ptr<Pending> p = std::move(pending_.front());
  pending_.pop_front();
  std::string what;
  if (int err = place(*p, what)) failRun("%s: %s\n", what.c_str(), platform::errorText(err));
}

void GroupFiles::finish() {
  while (!pending_.empty()) placeOldest();
  if (placedAny_ && platform::current().syncDirectory(dir_.c_str()) != 0)
    failRun("%s: %s\n", dir_.c_str(), platform::errorText(errno));
}

void GroupFiles::abandon() {
  platform::Platform& os = platform::current();
  if (open_) {
    open_->file.reset();
    os.remove(open_->tmp.c_str());
    open_.reset();
  }
  while (!pending_.empty()) {
    std::unique_ptr<Pending> p = std::move(pending_.front());
    pending_.pop_front();
    std::string what;
    (void)place(*p, what);
  }
  if (placedAny_) (void)os.syncDirectory(dir_.c_str());
}
