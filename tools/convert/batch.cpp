#include "tools/convert/batch.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "platform/error_text.h"
#include "store/store.h"
#include "tools/convert/convert.h"
#include "tools/convert/run.h"

namespace {

constexpr const char* TEMP_NAME = "convert.tmp";
// A batch's new files stop short of filling a nearly full disk sooner than
// one group at a time would.
constexpr uint64_t BATCH_BYTES = 4u << 20;

// 0, or the errno that kept the file's data from reaching the disk.
int syncFile(const std::string& path) {
  platform::Platform& os = platform::current();
  platform::File file(os.open(path.c_str(), platform::ACCESS_READ, platform::SHARE_COMPAT, 0));
  if (!file.isOpen()) return errno;
  if (os.sync(file.get()) != 0) return errno;
  if (file.close() != 0) return errno;
  return 0;
}

// 0, or the errno that kept the group's new file from reaching the disk.
int syncTemp(Batch::Group& g) {
  if (!g.ahead.isOpen()) return syncFile(g.tmp);
  if (platform::current().sync(g.ahead.get()) != 0) return errno;
  if (g.ahead.close() != 0) return errno;
  return 0;
}

}  // namespace

std::string tempName(size_t i) {
  if (i == 0) return TEMP_NAME;
  std::string name = "convert.t00";
  name[9] = static_cast<char>('0' + i / 10 % 10);
  name[10] = static_cast<char>('0' + i % 10);
  return name;
}

bool isTempName(const std::string& name) {
  const std::string key = nameKey(name);
  if (key == TEMP_NAME) return true;
  if (key.size() != 11 || key.compare(0, 9, "convert.t") != 0) return false;
  if (key[9] < '0' || key[9] > '9' || key[10] < '0' || key[10] > '9') return false;
  const size_t i = static_cast<size_t>((key[9] - '0') * 10 + (key[10] - '0'));
  return i >= 1 && i < CONVERT_BATCH_GROUPS;
}

std::vector<std::string> usableTempNames(const List<Newsgroup>& groups) {
  std::vector<std::string> spelled;
  for (auto p = groups.first(); p != groups.end(); p = List<Newsgroup>::next(p)) {
    const std::string file = List<Newsgroup>::at(p).overviewFile.get();
    if (isTempName(file)) spelled.push_back(nameKey(file));
  }
  std::vector<std::string> names;
  for (size_t i = 0; i < CONVERT_BATCH_GROUPS; ++i)
    if (std::find(spelled.begin(), spelled.end(), tempName(i)) == spelled.end()) names.push_back(tempName(i));
  return names;
}

std::string Batch::nextTemp() const { return joinPath(store.overviewDir, temps_[groups_.size()].c_str()); }

std::unique_ptr<platform::Stream> Batch::createNext(int flags) {
  if (ahead_ != nullptr) return platform::Stream::writing(ahead_->take(groups_.size()));
  return platform::Stream::open(nextTemp().c_str(), "wbx", platform::SHARE_COMPAT, flags);
}

size_t Batch::limit() const { return std::min(temps_.size(), std::max<size_t>(1, placed_)); }

void Batch::stopCreatingAhead() {
  if (ahead_ == nullptr) return;
  const size_t removed = ahead_->stop();
  ahead_ = nullptr;
  if (removed > 0 && groups_.empty()) syncDirectoryOf(nextTemp());
}

void Batch::add(Group group) {
  bytes_ += group.digest.size;
  platform::Platform& os = platform::current();
  // The file it is once renamed in: what a link to the group's file, or
  // another name of it, then reaches.
  platform::FileStamp written;
  const bool known = os.stamp(group.tmp.c_str(), written) == 0;
  journal_.noteConverted(group.file, group.name, pendingLine(group.file, group.digest),
                         known ? std::optional(written) : std::nullopt);
  // The disk takes the new file while the next groups are converted. One
  // that cannot be opened now is synced, or its failure reported, by
  // tryRenameIn().
  group.ahead = platform::File(os.open(group.tmp.c_str(), platform::ACCESS_READ, platform::SHARE_COMPAT, 0));
  if (group.ahead.isOpen()) os.syncAhead(group.ahead.get());
  groups_.push_back(std::move(group));
}

bool Batch::full() const { return groups_.size() >= limit() || bytes_ >= BATCH_BYTES; }

void Batch::renameIn() {
  if (!tryRenameIn()) endRun();
}

void Batch::renameInAndAnswer() {
  renameIn();
  if (!answerRenamed()) endRun();
}

void Batch::abandon(const std::string& tmp) {
  platform::current().remove(tmp.c_str());
  (void)tryRenameIn();
  endRun();
}

bool Batch::tryRenameIn() {
  platform::Platform& os = platform::current();
  size_t count = groups_.size();
  bool ok = true;
  // The journal names a new file as complete only once its data is on
  // disk: after a crash the file itself shows which one is in place.
  for (size_t i = 0; i < count; ++i) {
    if (int err = syncTemp(groups_[i])) {
      reportError(groups_[i].tmp, err);
      count = i;
      ok = false;
    }
  }
  // The last batch's done lines go out first, or a new run of pending
  // lines would follow an unanswered one.
  if (!answerRenamed()) {
    count = 0;
    ok = false;
  }
  if (count > 0) {
    std::string lines;
    for (size_t i = 0; i < count; ++i) lines += pendingLine(groups_[i].file, groups_[i].digest) + "\n";
    if (int err = journal_.append(lines)) {
      reportError(journal_.path(), err);
      count = 0;
      ok = false;
    }
  }
  // The complete new file takes the old one's place in one step, so the
  // group's records are never missing or partial.
  for (size_t i = 0; i < count; ++i) {
    if (os.renameReplace(groups_[i].tmp.c_str(), groups_[i].path.c_str()) != 0) {
      std::fprintf(stderr, "cannot replace %s: %s\n", groups_[i].path.c_str(), platform::errorText(errno));
      count = i;
      ok = false;
    }
  }
  for (size_t i = 0; i < count; ++i) os.closeAhead(groups_[i].old.release());
  for (size_t i = count; i < groups_.size(); ++i) os.remove(groups_[i].tmp.c_str());
  // The directories are synced while the next batch is converted; the
  // done lines wait for that.
  for (size_t i = 0; i < count; ++i) {
    // A rename between two directories is durable once both are synced.
    for (const std::string& dir : {directoryOf(groups_[i].path), directoryOf(groups_[i].tmp)}) {
      if (std::find(syncingDirs_.begin(), syncingDirs_.end(), dir) == syncingDirs_.end()) {
        os.syncDirectoryAhead(dir.c_str());
        syncingDirs_.push_back(dir);
      }
    }
    doneLines_.push_back(doneLine(groups_[i].file));
  }
  placed_ += count;
  groups_.clear();
  bytes_ = 0;
  if (ok && ahead_ != nullptr) ahead_->startBatch(limit());
  return ok;
}

bool Batch::answerRenamed() {
  platform::Platform& os = platform::current();
  bool ok = true;
  for (const std::string& dir : syncingDirs_) {
    if (os.finishDirectorySync(dir.c_str()) != 0 && ok) {
      reportError(dir, errno);
      ok = false;
    }
  }
  syncingDirs_.clear();
  if (ok)
    for (const std::string& line : doneLines_) journal_.defer(line);
  doneLines_.clear();
  return ok;
}
