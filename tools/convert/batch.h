// Groups converted but not yet in place, each in a temporary of its own in
// the overview directory, and the steps that put them in place together.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/list.h"
#include "platform/platform.h"
#include "platform/stream.h"
#include "store/newsgroup.h"
#include "tools/convert/journal.h"
#include "tools/convert/temps_ahead.h"

// The temporary of the i-th group of a batch: convert.tmp, then convert.t01
// and on, names a DOS disk holds as well.
std::string tempName(size_t i);

// True when `name` (as active spells it) is one of these temporaries.
bool isTempName(const std::string& name);

// The temporaries a run may use, in order: those that no overview-file name
// in `groups` spells. A file under a name that a group's line spells may be
// that group's data, so no run leaves one of its own there.
std::vector<std::string> usableTempNames(const List<Newsgroup>& groups);

// Their syncs are paid once per batch: every new file is synced, all their
// pending lines go out in one journal write and sync, the files are renamed
// in, and each directory that received one is synced once. The done lines
// wait for the next journal write.
class Batch {
 public:
  struct Group {
    std::string file;  // as active names it
    std::string path;  // the group's overview file
    std::string tmp;
    std::string name;
    Digest digest;
    platform::File ahead;  // the temporary, its sync started
    // The file it replaces, open until it is renamed over and then closed
    // ahead: what releasing it costs the disk is not waited for.
    platform::File old;
  };

  // `temps`, the names of usableTempNames, outlive the batch.
  Batch(Journal& journal, const std::vector<std::string>& temps) : journal_(journal), temps_(temps) {}

  // The temporary for the next group.
  std::string nextTemp() const;

  // The next group's temporary, created (as Stream::open's "wbx", with
  // `flags`) and open for writing; null with errno set.
  std::unique_ptr<platform::Stream> createNext(int flags);

  // The most groups the batch holds now.
  size_t limit() const;

  // From now on the temporaries are created ahead by `ahead`; it lives
  // until stopCreatingAhead().
  void createAhead(TempsAhead* ahead) { ahead_ = ahead; }

  // Those created ahead and never taken are removed; where no rename into
  // their directory follows, its sync makes the removals durable. A
  // failure of that sync ends the run.
  void stopCreatingAhead();

  // The group's temporary is complete and closed.
  void add(Group group);

  // A batch holds no more groups than the run has put in place so far: a
  // run that fails early has little to redo, a long one soon renames
  // CONVERT_BATCH_GROUPS at a time.
  bool full() const;

  // Puts every group in place; a failure ends the run after the groups
  // before the failing one are in place.
  void renameIn();

  // The last groups: renameIn, then waits until their renames are durable
  // and their done lines queued; a failure ends the run.
  void renameInAndAnswer();

  // Ends the run after a failure in the group that was to follow: the
  // groups before it are put in place, as a run one group at a time leaves
  // them, and its own temporary goes.
  [[noreturn]] void abandon(const std::string& tmp);

 private:
  // renameIn's steps: true when every group is in place; false after a
  // message, the groups before the failing one in place and every
  // temporary gone.
  bool tryRenameIn();

  // Waits until the renames of the last batch are durable; only then may
  // their done lines go to the journal. False after a message.
  bool answerRenamed();

  Journal& journal_;
  const std::vector<std::string>& temps_;
  TempsAhead* ahead_ = nullptr;
  std::vector<Group> groups_;
  uint64_t bytes_ = 0;
  size_t placed_ = 0;
  std::vector<std::string> syncingDirs_;  // directories whose sync was started
  std::vector<std::string> doneLines_;  // for the renames into them
};
