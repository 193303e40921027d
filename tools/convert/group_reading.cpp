#include "tools/convert/group_reading.h"

#include <sched.h>

#include <algorithm>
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
      if (const int err = articles.historyFailure()) {
        steps.failed({ReadFailure::Kind::HISTORY, {}, err, {}});
        return;
      }
    }
    converted = record;
  }
  if (converted) steps.record(*converted);
  const std::optional<int> readErr = in->error() ? std::optional(in->errorNumber()) : std::nullopt;
  steps.finished(readErr, platform::File(in->release()));
}

// A reading thread's side of the steps: into its queue, records gathered
// into pieces, and what the reader said kept in order between them.
class ReadAhead::Steps : public GroupSteps {
 public:
  Steps(ReadAhead& owner, size_t r) : owner_(owner), r_(r) {}

  std::string said;  // what HeldMessages keeps

  bool start(int openErr, const uint8_t* header, size_t got, std::optional<int> readErr) override {
    Step step(Step::Kind::START);
    step.openErr = openErr;
    step.got = got;
    step.readErr = readErr;
    if (header != nullptr) std::copy(header, header + std::min(got, sizeof step.header), step.header);
    owner_.push(r_, std::move(step));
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
    owner_.push(r_, std::move(step));
  }

  void finished(std::optional<int> readErr, platform::File old) override {
    handOnSaid();
    handOnPiece();
    Step step(Step::Kind::FINISHED);
    step.readErr = readErr;
    step.old = std::move(old);
    owner_.push(r_, std::move(step));
  }

 private:
  void handOnPiece() {
    if (piece_.empty()) return;
    Step step(Step::Kind::BYTES);
    step.text = std::move(piece_);
    piece_.clear();
    owner_.push(r_, std::move(step));
  }

  void handOnSaid() {
    if (said.empty()) return;
    handOnPiece();
    Step step(Step::Kind::MESSAGE);
    step.text = std::move(said);
    said.clear();
    owner_.push(r_, std::move(step));
  }

  ReadAhead& owner_;
  const size_t r_;
  std::string piece_;
};

size_t ReadAhead::readersForProcessors() {
  size_t processors = 0;
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) processors = static_cast<size_t>(CPU_COUNT(&set));
  if (processors == 0) processors = std::thread::hardware_concurrency();
  return std::clamp<size_t>(processors > 1 ? processors - 1 : 1, 1, READERS);
}

ReadAhead::ReadAhead(const List<Newsgroup>& groups, std::vector<bool> skip, size_t readers, size_t dayFiles)
    : groups_(groups), skip_(std::move(skip)) {
  readers = std::max<size_t>(readers, 1);
  queueCap_ = QUEUED_BYTES / readers;
  for (size_t r = 0; r < readers; ++r)
    readers_.push_back(std::make_unique<Reader>(dayFiles, readers > 1 ? &historyLookups_ : nullptr));
  try {
    for (size_t r = 0; r < readers; ++r) readers_[r]->thread = threadLeavingSignals([this, r] { run(r); });
  } catch (...) {
    // All or none: each group's reader is fixed by their number.
    stop();
    throw;
  }
}

ReadAhead::~ReadAhead() { stop(); }

void ReadAhead::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) return;
    stopping_ = true;
    for (auto& reader : readers_) reader->room.notify_one();
  }
  // From a reader's thread only when the process ends there: the others
  // end with it.
  for (auto& reader : readers_)
    if (reader->thread.get_id() == std::this_thread::get_id()) return;
  for (auto& reader : readers_)
    if (reader->thread.joinable()) reader->thread.join();
  for (auto& reader : readers_) reader->articles.close();
  std::lock_guard<std::mutex> lock(mutex_);
  stopped_ = true;
}

void ReadAhead::run(size_t r) {
  Reader& reader = *readers_[r];
  Steps steps(*this, r);
  HeldMessages held(steps.said);
  OutOfMemoryThrows throws;
  platform::Platform& os = platform::current();
  try {
    size_t i = 0;
    for (auto p = groups_.first(); p != groups_.end(); p = List<Newsgroup>::next(p), ++i) {
      if (i % readers_.size() != r) continue;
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
      push(r, std::move(begin), i);
      if (read) readGroup(path, reader.articles, steps);
    }
  } catch (const Stopped&) {
  } catch (const std::bad_alloc&) {
    // Ended early: pop() tells the caller why.
  }
  std::lock_guard<std::mutex> lock(mutex_);
  reader.ended = true;
  if (callerWaiting_) stepped_.notify_one();
}

void ReadAhead::push(size_t r, Step step, size_t group) {
  Reader& reader = *readers_[r];
  std::unique_lock<std::mutex> lock(mutex_);
  // The caller takes the groups in order, so the reader of the one it is at
  // is never kept waiting by another's: no cycle of waits.
  const bool begin = step.kind == Step::Kind::BEGIN;
  auto mayPush = [&] { return stopping_ || (begin ? group < at_ + GROUPS : reader.queuedBytes < queueCap_); };
  if (!mayPush()) {
    reader.waiting = true;
    reader.room.wait(lock, mayPush);
    reader.waiting = false;
  }
  if (stopping_) throw Stopped{};
  reader.queuedBytes += step.text.size();
  reader.steps.push_back(std::move(step));
  if (callerWaiting_ && at_ % readers_.size() == r) stepped_.notify_one();
}

ReadAhead::Step ReadAhead::pop() {
  std::unique_lock<std::mutex> lock(mutex_);
  Reader& reader = *readers_[at_ % readers_.size()];
  if (reader.steps.empty() && !reader.ended) {
    callerWaiting_ = true;
    stepped_.wait(lock, [&] { return !reader.steps.empty() || reader.ended; });
    callerWaiting_ = false;
  }
  if (reader.steps.empty()) {
    // The thread ran out of memory: the group ends there, and the run.
    Step failed(Step::Kind::FAILED);
    failed.failure.kind = ReadFailure::Kind::OUT_OF_MEMORY;
    return failed;
  }
  Step step = std::move(reader.steps.front());
  reader.steps.pop_front();
  reader.queuedBytes -= step.text.size();
  if (reader.waiting && reader.queuedBytes < queueCap_) reader.room.notify_one();
  return step;
}

void ReadAhead::advance() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++at_;
  // Only the reader of the group now GROUPS ahead may have waited for it.
  Reader& opened = *readers_[(at_ + GROUPS - 1) % readers_.size()];
  if (opened.waiting) opened.room.notify_one();
}

Observed ReadAhead::next() {
  Step step = pop();
  if (step.kind != Step::Kind::BEGIN) {
    // Out of memory before the group began.
    stop();
    reportOutOfMemory();
  }
  if (!step.observed.read) advance();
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
  advance();
}
