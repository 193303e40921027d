#include "tools/convert/group_reading.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <new>
#include <system_error>
#include <utility>

#include "platform/process.h"
#include "store/header.h"
#include "store/store.h"
#include "tools/convert/batch.h"
#include "tools/convert/convert.h"
#include "tools/convert/run.h"

namespace {

// Records read ahead go over in pieces of about this size, and no more than
// QUEUED_BYTES wait at a time.
constexpr size_t PIECE = 16384;
constexpr size_t QUEUED_BYTES = 1u << 20;

}  // namespace

void readGroup(const std::string& path, ArticleReader& articles, GroupSteps& steps) {
  std::unique_ptr<platform::Stream> in = platform::Stream::open(path.c_str(), "rb");
  if (!in) {
    steps.start(errno, nullptr, 0, std::nullopt);
    return;
  }
  in->setBufferSize(OVERVIEW_BUFFER);
  uint8_t header[8];
  const size_t got = in->read(header, sizeof header);
  const std::optional<int> headerErr =
      got != sizeof header && in->error() ? std::optional(in->errorNumber()) : std::nullopt;
  if (!steps.start(0, header, got, headerErr)) return;

  HeaderField fields[] = {HeaderField("Date"), HeaderField("Lines")};
  // Each record is handed on once the next one's history entry is on its
  // way: writing it covers the wait for that entry's page. Two records take
  // turns, so that their texts' storage serves the whole file.
  ReusableRecord records[2];
  size_t next = 0;
  ReusableRecord* converted = nullptr;
  for (;;) {
    ReusableRecord* record = &records[next];
    next ^= 1;
    if (!readOldRecord(*in, *record)) break;
    articles.locate(record->messageId);
    if (converted) steps.record(*converted);
    converted = nullptr;
    int32_t length = 0;
    int readErrno = 0;
    platform::Stream* article = articles.open(record->messageId, length, readErrno);
    if (article) {
      const int32_t start = static_cast<int32_t>(article->tell());
      findHeaders(*article, start, fields, 2);
      record->date = fields[0].found ? parseDate(fields[0].value.c_str()) : 0;
      record->lines = fields[1].found ? parseLines(fields[1].value.c_str()) : 0;
      record->bytes = length;
      if (article->error()) {
        steps.failed({ReadFailure::Kind::ARTICLE, record->messageId, article->errorNumber(), {}});
        return;
      }
    } else {
      record->date = 0;
      record->bytes = 0;
      record->lines = 0;
      // The day file is there but could not be read: zeros would be
      // written for good for an article that exists.
      if (readErrno != 0) {
        steps.failed({ReadFailure::Kind::DAY_FILE, {}, readErrno,
                      outOfDescriptors(readErrno) ? platform::openDescriptorSummary() : std::string()});
        return;
      }
      if (store.history.ioFailed()) {
        steps.failed({ReadFailure::Kind::HISTORY, {}, store.history.ioErrno(), {}});
        return;
      }
    }
    converted = record;
  }
  if (converted) steps.record(*converted);
  const std::optional<int> readErr = in->error() ? std::optional(in->errorNumber()) : std::nullopt;
  steps.finished(readErr, platform::File(in->release()));
}

// The reading thread's side of the steps: into the queue, records gathered
// into pieces, and what the reader said kept in order between them.
class ReadAhead::Steps : public GroupSteps {
 public:
  explicit Steps(ReadAhead& owner) : owner_(owner) {}

  std::string said;  // what HeldMessages keeps

  bool start(int openErr, const uint8_t* header, size_t got, std::optional<int> readErr) override {
    Step step(Step::Kind::START);
    step.openErr = openErr;
    step.got = got;
    step.readErr = readErr;
    if (header != nullptr) std::copy(header, header + std::min(got, sizeof step.header), step.header);
    owner_.push(std::move(step));
    return openErr == 0 && got == sizeof step.header;
  }

  void record(const ReusableRecord& record) override {
    handOnSaid();
    appendRecord(piece_, record);
    if (piece_.size() >= PIECE) handOnPiece();
  }

  void failed(const ReadFailure& failure) override {
    handOnSaid();
    handOnPiece();
    Step step(Step::Kind::FAILED);
    step.failure = failure;
    owner_.push(std::move(step));
  }

  void finished(std::optional<int> readErr, platform::File old) override {
    handOnSaid();
    handOnPiece();
    Step step(Step::Kind::FINISHED);
    step.readErr = readErr;
    step.old = std::move(old);
    owner_.push(std::move(step));
  }

 private:
  void handOnPiece() {
    if (piece_.empty()) return;
    Step step(Step::Kind::BYTES);
    step.text = std::move(piece_);
    piece_.clear();
    owner_.push(std::move(step));
  }

  void handOnSaid() {
    if (said.empty()) return;
    handOnPiece();
    Step step(Step::Kind::MESSAGE);
    step.text = std::move(said);
    said.clear();
    owner_.push(std::move(step));
  }

  ReadAhead& owner_;
  std::string piece_;
};

ReadAhead::ReadAhead(const List<Newsgroup>& groups, std::vector<bool> skip, ArticleReader& articles)
    : groups_(groups), skip_(std::move(skip)), articles_(articles) {
  // Signals stay with the caller's thread, where the run time handles them;
  // but for those of the thread's own reads, such as a mapped page lost.
  sigset_t all, old;
  sigfillset(&all);
  for (int own : {SIGBUS, SIGSEGV, SIGFPE, SIGILL}) sigdelset(&all, own);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  try {
    thread_ = std::thread([this] { run(); });
  } catch (...) {
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    throw;
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

ReadAhead::~ReadAhead() { stop(); }

void ReadAhead::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void ReadAhead::run() {
  Steps steps(*this);
  HeldMessages held(steps.said);
  OutOfMemoryThrows throws;
  platform::Platform& os = platform::current();
  try {
    size_t i = 0;
    for (auto p = groups_.first(); p != groups_.end(); p = List<Newsgroup>::next(p), ++i) {
      const Newsgroup& group = List<Newsgroup>::at(p);
      // As convertGroup asks before it reads: what it will not read is not
      // read here.
      Step begin(Step::Kind::BEGIN);
      Observed& seen = begin.observed;
      seen.path = overviewPath(group);
      if (!seen.path.empty() && !isTempName(group.overviewFile.get()) && !skip_[i]) {
        seen.link = os.isLink(seen.path.c_str());
        seen.read = !seen.link;
      }
      const bool read = seen.read;
      const std::string path = seen.path;
      push(std::move(begin));
      if (read) readGroup(path, articles_, steps);
    }
  } catch (const Stopped&) {
  } catch (const std::bad_alloc&) {
    // Ended early: pop() tells the caller why.
  }
  std::lock_guard<std::mutex> lock(mutex_);
  ended_ = true;
  changed_.notify_all();
}

void ReadAhead::push(Step step) {
  std::unique_lock<std::mutex> lock(mutex_);
  const bool begin = step.kind == Step::Kind::BEGIN;
  changed_.wait(lock, [&] {
    return stopping_ || (begin ? groupsAhead_ < GROUPS : queuedBytes_ < QUEUED_BYTES);
  });
  if (stopping_) throw Stopped{};
  if (begin) ++groupsAhead_;
  queuedBytes_ += step.text.size();
  steps_.push_back(std::move(step));
  changed_.notify_all();
}

ReadAhead::Step ReadAhead::pop() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] { return !steps_.empty() || ended_; });
  if (steps_.empty()) {
    // The thread ran out of memory: the group ends there, and the run.
    Step failed(Step::Kind::FAILED);
    failed.failure.kind = ReadFailure::Kind::OUT_OF_MEMORY;
    return failed;
  }
  Step step = std::move(steps_.front());
  steps_.pop_front();
  queuedBytes_ -= step.text.size();
  changed_.notify_all();
  return step;
}

Observed ReadAhead::next() {
  Step step = pop();
  if (step.kind != Step::Kind::BEGIN) {
    // Out of memory before the group began.
    stop();
    reportOutOfMemory();
  }
  if (!step.observed.read) {
    std::lock_guard<std::mutex> lock(mutex_);
    --groupsAhead_;
    changed_.notify_all();
  }
  return std::move(step.observed);
}

void ReadAhead::replay(GroupSink& sink) { take(&sink); }

void ReadAhead::drop() { take(nullptr); }

void ReadAhead::take(GroupSink* sink) {
  for (bool done = false; !done;) {
    Step step = pop();
    switch (step.kind) {
      case Step::Kind::START:
        if (sink) sink->start(step.openErr, step.header, step.got, step.readErr);
        done = step.openErr != 0 || step.got != sizeof step.header;
        break;
      case Step::Kind::BYTES:
        if (sink) sink->records(step.text);
        break;
      case Step::Kind::MESSAGE:
        if (sink) sink->message(step.text);
        break;
      case Step::Kind::FAILED:
        if (step.failure.kind == ReadFailure::Kind::OUT_OF_MEMORY) stop();
        if (sink) sink->failed(step.failure);
        if (step.failure.kind == ReadFailure::Kind::OUT_OF_MEMORY) reportOutOfMemory();
        done = true;
        break;
      case Step::Kind::FINISHED:
        if (sink) sink->finished(step.readErr, std::move(step.old));
        done = true;
        break;
      case Step::Kind::BEGIN:
        done = true;  // cannot come before the group ends
        break;
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  --groupsAhead_;
  changed_.notify_all();
}
