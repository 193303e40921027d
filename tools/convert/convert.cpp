#include "tools/convert/convert.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "platform/error_text.h"
#include "platform/platform.h"
#include "platform/stream.h"
#include "platform/video/video.h"
#include "store/header.h"
#include "store/overview.h"
#include "store/spool.h"
#include "store/store.h"

namespace {

// Overview files are read and written front to back in one pass: a typical
// group's file then costs a call or two each way instead of ten.
constexpr size_t OVERVIEW_BUFFER = 16384;

// Ends the run after a failure that the group's old overview file survived:
// the half-written temporary file goes, the databases are closed.
[[noreturn]] void abandonGroup(const std::string& tmp) {
  platform::current().remove(tmp.c_str());
  (void)store.closeDatabases();
  std::exit(255);
}

void reportError(const std::string& path, int err) {
  std::fprintf(stderr, "%s: %s\n", path.c_str(), platform::errorText(err));
}

}  // namespace

int16_t parseLines(const char* value) {
  const char* p = value;
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\v' || *p == '\f') ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  uint16_t n = 0;
  for (; *p >= '0' && *p <= '9'; ++p) n = static_cast<uint16_t>(n * 10u + static_cast<unsigned>(*p - '0'));
  if (negative) n = static_cast<uint16_t>(0u - n);
  return static_cast<int16_t>(n);
}

void convertGroup(const Newsgroup& group) {
  ArticleReader articles;
  convertGroup(group, articles);
}

void convertGroup(const Newsgroup& group, ArticleReader& articles) {
  const std::string path = overviewPath(group);
  if (path.empty()) {
    std::fprintf(stderr, "%s: overview file %s is outside the overview directory, group skipped\n",
                 group.name.get(), group.overviewFile.get());
    return;
  }
  std::unique_ptr<platform::Stream> in = platform::Stream::open(path.c_str(), "rb");
  if (!in) {
    // A group without an overview file has nothing to convert. Any other
    // failure would leave the file in the earlier layout behind a run that
    // says it converted the store.
    int err = errno;
    if (err == ENOENT) return;
    reportError(path, err);
    (void)store.closeDatabases();
    std::exit(255);
  }

  in->setBufferSize(OVERVIEW_BUFFER);
  uint8_t header[8];
  size_t got = in->read(header, sizeof header);
  if (got != sizeof header) {
    if (in->error()) {
      reportError(path, in->errorNumber());
      (void)store.closeDatabases();
      std::exit(255);
    }
    // Not an overview file of either layout: rewriting it could only lose
    // what is there.
    std::fprintf(stderr, "%s: shorter than its header, left as it is\n", path.c_str());
    return;
  }

  const std::string tmp = joinPath(store.overviewDir, "convert.tmp");
  // Once this run has renamed its own convert.tmp away, no case variant of
  // the name is left, and with the store locked none can come: no listing.
  static std::string tmpGone;
  std::unique_ptr<platform::Stream> out =
      platform::Stream::open(tmp.c_str(), "wbx", platform::SHARE_COMPAT, tmpGone == tmp ? platform::OPEN_EXACT : 0);
  if (!out) {
    reportError(tmp, errno);
    (void)store.closeDatabases();
    std::exit(255);
  }
  out->setBufferSize(OVERVIEW_BUFFER);
  out->write(header, sizeof header);

  while (std::unique_ptr<OverviewRecord> record = readOldRecord(*in)) {
    int32_t length = 0;
    int readErrno = 0;
    platform::Stream* article = articles.open(*record, length, readErrno);
    if (article) {
      const int32_t start = static_cast<int32_t>(article->tell());
      OwnedText date = findHeader(*article, start, "Date");
      record->date = date ? parseDate(date.get()) : 0;
      OwnedText lines = findHeader(*article, start, "Lines");
      record->lines = lines ? parseLines(lines.get()) : 0;
      record->bytes = length;
      if (article->error()) {
        std::fprintf(stderr, "<%s>: errno %d reading article\n", record->messageId.get(),
                     article->errorNumber());
        abandonGroup(tmp);
      }
    } else {
      record->date = 0;
      record->bytes = 0;
      record->lines = 0;
      // The day file could not be read: zeros would pass for a short file.
      if (readErrno != 0) {
        std::fprintf(stderr, ": errno %d\n", readErrno);
        abandonGroup(tmp);
      }
      if (store.history.ioFailed()) {
        reportError(joinPath(store.home, "history"), store.history.ioErrno());
        abandonGroup(tmp);
      }
    }
    if (!writeRecord(*out, *record)) {
      reportError(tmp, out->errorNumber());
      abandonGroup(tmp);
    }
  }
  if (in->error()) {
    reportError(path, in->errorNumber());
    abandonGroup(tmp);
  }
  if (!out->close()) {
    reportError(tmp, out->errorNumber());
    abandonGroup(tmp);
  }
  in.reset();
  // The complete new file takes the old one's place in one step, so the
  // group's records are never missing or partial.
  if (platform::current().renameReplace(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    std::fprintf(stderr, "cannot replace %s: %s\n", path.c_str(), platform::errorText(err));
    abandonGroup(tmp);
  }
  tmpGone = tmp;
}

int convertStore() {
  platform::setInterruptIgnored(true);
  installOutOfMemoryHandler();
  store.start();
  store.openDatabases(platform::ACCESS_READWRITE, platform::SHARE_DENY_ALL);

  const std::string config = joinPath(store.home, "config");
  if (platform::current().exists(config.c_str())) {
    const std::string global = joinPath(store.home, "global");
    if (platform::current().renameNoReplace(config.c_str(), global.c_str()) != 0 && errno == platform::ERR_SYMLINK)
      reportError(global, errno);
  }

  // A group's records alternate between day files: every day file read stays
  // open and locked for the run instead of being opened for each record.
  ArticleReader articles;
  for (auto p = store.groups.first(); p != store.groups.end(); p = List<Newsgroup>::next(p)) {
    const Newsgroup& group = List<Newsgroup>::at(p);
    std::printf("converting %s\n", group.name.get());
    // The line must be out before the group's file is touched.
    std::fflush(stdout);
    convertGroup(group, articles);
  }
  articles.close();

  return store.closeDatabases() ? 0 : 255;
}
