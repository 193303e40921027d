// A platform for tests that keeps, beside the files as the program sees
// them, what a power loss could leave of them, and at a planned moment
// leaves one such state on disk and ends the process.
//
//   platform::PowerLossPlatform power(platform::posix());
//   ASSERT_TRUE(power.watch(home, &error)) << error;     // what is there now is durable
//   power.powerLossAfter(120, platform::PowerLoss::NAMES_KEPT);
//   platform::ScopedPlatform use(power);
//   ... on its 121st platform call the program stops: the files under home
//   ... are made a state a power loss could leave, and the process ends at
//   ... once with POWER_LOSS_STATUS, as if the machine had lost power.
//
// The program itself sees every call take effect at once. What survives a
// power loss follows the least that POSIX, ext4, XFS and btrfs promise:
//
// - A file's content (the bytes written, a size set, a truncation) is
//   durable once a sync of the file answers 0, as it was when the sync was
//   asked for; a truncation counts as content, for fsync makes a file's size
//   durable with its bytes. Until then each change may be lost or kept, each
//   independently, and a write 512-byte sector by sector; a lost sector
//   below the end of what was kept reads as zeros where nothing was before.
// - A directory's entries (a name created, removed, renamed into or out of
//   it) are durable once a sync of that directory answers 0. Until then each
//   change may be lost or kept on its own. A rename is one change, kept or
//   lost whole (never both names, never neither); one between two
//   directories is durable only once both are synced.
// - A file's sync makes no name durable, a directory's sync no content.
//   Names and contents survive independently: a new name with its content
//   lost (the zero-length file after a rename), content kept under a name
//   that was lost.
// - syncAhead and syncDirectoryAhead are hints and make nothing durable:
//   only the sync or finishDirectorySync that answers 0 does, and then only
//   what there was when the hint was given.
//
// The states laid out, chosen as the published crash explorers choose them
// (the changes since the last durable point, each kept or dropped; a write
// torn sector by sector, as SQLite's crash tests tear them):
//
//   LOST        every unsynced change lost: what the syncs alone made durable
//   NAMES_KEPT  every name change kept, every unsynced content change lost
//   DATA_KEPT   every content change kept, every unsynced name change lost
//   MIXED       each unsynced change, or sector of a write, kept or lost by
//               a coin seeded with `seed`
//   ALL_KEPT    every change kept: what a kill leaves
//
// and, as ALICE looks for a missing order between changes, one change
// omitted: the k-th change of the run lost and every other kept, laid out at
// the last moment before a sync would make it durable (or at the end, when
// none does).
//
// Only the tree under the watched root is modelled; it is read whole when
// watched, so it is meant for small stores. Several names for one file are
// laid out as copies. Counting starts at 1 and covers every platform call, as
// FaultPlatform counts them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace platform {

enum class PowerLoss { LOST, NAMES_KEPT, DATA_KEPT, MIXED, ALL_KEPT };

// One name under the root, as a state lays it out.
struct DiskEntry {
  enum class Kind { FILE, DIRECTORY, LINK };
  Kind kind = Kind::FILE;
  std::string bytes;  // a file's content, a link's target; empty for a directory
  auto operator<=>(const DiskEntry&) const = default;
};
// Every name under the root, by its path relative to the root.
using DiskImage = std::map<std::string, DiskEntry>;

class PowerLossPlatform : public PlatformWrapper {
 public:
  static constexpr int POWER_LOSS_STATUS = 87;
  // The model found the disk other than it expected (another program
  // changed it, or a call it does not follow): nothing was laid out.
  static constexpr int LOST_TRACK_STATUS = 88;
  static constexpr size_t SECTOR = 512;

  explicit PowerLossPlatform(Platform& target);
  // Lays out the state planned for the end, if any.
  ~PowerLossPlatform() override;
  PowerLossPlatform(const PowerLossPlatform&) = delete;
  PowerLossPlatform& operator=(const PowerLossPlatform&) = delete;

  // Follows the files and directories under root (a directory), taking
  // everything there now as durable. False, with a reason, when it cannot be
  // read or holds anything but files, directories and links.
  bool watch(const std::string& root, std::string* error = nullptr);
  // After n calls, the next one lays out `state` and ends the process.
  void powerLossAfter(uint64_t n, PowerLoss state, uint64_t seed = 0);
  // The state is laid out when this platform goes, after the program's end;
  // the process ends as it would have.
  void powerLossAtEnd(PowerLoss state, uint64_t seed = 0);
  // The k-th change (counted from 1, names and contents alike, in the order
  // made) lost and every other kept, just before the sync that would make it
  // durable; the process then ends with POWER_LOSS_STATUS, at its end when
  // no sync does. Nothing happens when the run makes fewer changes.
  void powerLossOmitting(uint64_t k);

  // Syncs are answered 0 without asking the disk: what a power loss keeps
  // is the model's to say anyway, and a sweep of many runs goes faster.
  // Only while watching.
  void skipSyncs() { skipSyncs_ = true; }

  // Every platform call so far.
  uint64_t operations() const { return operations_; }
  // Unsynced changes that a power loss could keep or lose: name changes,
  // content changes, a write counted once per sector it touches.
  size_t unsyncedChanges() const;
  // What a power loss now would leave.
  DiskImage afterPowerLoss(PowerLoss state, uint64_t seed = 0) const;
  // Every change kept but the k-th.
  DiskImage omitting(uint64_t k) const;
  // Every distinct state that the rules allow now; empty when more than
  // maxChanges changes are unsynced.
  std::vector<DiskImage> everyStateAfterPowerLoss(size_t maxChanges = 16) const;
  // True when the model's view is what the disk holds.
  bool matchesDisk(std::string* error = nullptr) const;
  // Makes the tree under the root hold the image and nothing else.
  bool layOut(const DiskImage& image, std::string* error = nullptr) const;

  Handle open(const char* path, int access, int share, int flags) override;
  long read(Handle h, void* buf, size_t n) override;
  long write(Handle h, const void* buf, size_t n) override;
  long readAt(Handle h, void* buf, size_t n, int64_t offset) override;
  long writeAt(Handle h, const void* buf, size_t n, int64_t offset) override;
  int64_t seek(Handle h, int64_t offset, int whence) override;
  int64_t fileSize(Handle h) override;
  int sync(Handle h) override;
  void syncAhead(Handle h) override;
  int resize(Handle h, int64_t size) override;
  int close(Handle h) override;
  void closeAhead(Handle h) override;
  void readAhead(const char* path) override;
  int setSharing(Handle h, int access, int share) override;
  bool isTerminal(Handle h) override;
  int stamp(const char* path, FileStamp& out) override;
  bool exists(const char* path) override;
  bool isDirectory(const char* path) override;
  int makeDir(const char* path) override;
  int renameNoReplace(const char* from, const char* to) override;
  int renameReplace(const char* from, const char* to) override;
  int remove(const char* path) override;
  int syncDirectory(const char* path) override;
  void syncDirectoryAhead(const char* path) override;
  int finishDirectorySync(const char* path) override;
  bool isLink(const char* path) override;
  int listDir(const char* path, std::vector<std::string>& names) override;
  uint32_t freeSpace(const char* path) override;
  const char* getEnv(const char* name) override;

  struct Model;

 private:
  // Counts one call; lays out the planned state when it is due.
  void step();
  [[noreturn]] void powerFails();
  void layOutPlanned();
  bool skipping() const { return skipSyncs_ && model_ != nullptr; }
  // Before a sync of a file's content (inode given) or of a directory's
  // names: where it would make the omitted change durable, the power fails.
  void beforeSync(bool names, uint32_t what, uint64_t upTo);

  std::unique_ptr<Model> model_;
  uint64_t operations_ = 0;
  bool planned_ = false;
  bool atEnd_ = false;
  uint64_t point_ = 0;
  PowerLoss state_ = PowerLoss::LOST;
  uint64_t seed_ = 0;
  uint64_t omitted_ = 0;  // 0: none
  bool skipSyncs_ = false;
};

// The name of a state in plans: lost, names, data, mixed, all.
const char* powerLossName(PowerLoss state);

// Plans a power loss from a short text, for programs run as child processes
// under test: comma-separated items
//   point:N      (N calls done, the power fails on the next; N may be 0)
//   point:end    (after the program has ended)
//   state:NAME   (lost, names, data, mixed or all; default lost)
//   seed:S       (for mixed; default 0)
//   omit:K       (the K-th change omitted, instead of a point and a state)
//   syncs:skip   (see skipSyncs)
// False, with a reason, on a malformed plan or one without a point or omit.
bool planPowerLoss(PowerLossPlatform& power, const char* plan, std::string* error = nullptr);

// The same, with the plan read from the environment variable `variable` and
// the root from `rootVariable`; true and no change when the plan is unset.
bool planPowerLossFromEnvironment(PowerLossPlatform& power, const char* variable = "TAVO_POWER_LOSS",
                                  const char* rootVariable = "TAVO", std::string* error = nullptr);

}  // namespace platform
