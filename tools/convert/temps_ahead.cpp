#include "tools/convert/temps_ahead.h"

#include <algorithm>
#include <cerrno>

#include "tools/convert/run.h"

TempsAhead::TempsAhead(std::vector<std::string> paths, int flags, size_t total, size_t limit)
    : paths_(std::move(paths)), flags_(flags), slots_(paths_.size()), limit_(limit), left_(total) {
  thread_ = threadLeavingSignals([this] { run(); });
}

TempsAhead::~TempsAhead() { stop(); }

platform::Handle TempsAhead::create(size_t slot) const {
  return platform::current().open(paths_[slot].c_str(), platform::ACCESS_WRITE, platform::SHARE_COMPAT,
                                  platform::OPEN_TEMPORARY | flags_);
}

size_t TempsAhead::wanted() const {
  const size_t none = slots_.size();
  if (stopping_ || failed_ || held_ >= AHEAD || held_ >= left_) return none;
  const size_t end = std::min({limit_, slots_.size(), next_ + AHEAD});
  for (size_t s = next_; s < end; ++s)
    if (slots_[s].state == State::FREE) return s;
  return none;
}

void TempsAhead::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    size_t s;
    while ((s = wanted()) == slots_.size()) {
      if (stopping_) return;
      threadWaiting_ = true;
      work_.wait(lock);
      threadWaiting_ = false;
    }
    Slot& slot = slots_[s];
    slot.state = State::CREATING;
    ++held_;
    creating_ = true;
    lock.unlock();
    const platform::Handle h = create(s);
    const int err = errno;
    lock.lock();
    creating_ = false;
    if (h != platform::BAD_HANDLE) {
      slot.state = State::READY;
      slot.handle = h;
    } else {
      // The caller reports it when it comes to the slot, and the run ends
      // there: nothing more is created.
      slot.state = State::FAILED;
      slot.err = err;
      failed_ = true;
      --held_;
    }
    if (callerWaiting_) created_.notify_one();
  }
}

platform::Handle TempsAhead::take(size_t slot) {
  std::unique_lock<std::mutex> lock(mutex_);
  next_ = slot + 1;
  if (left_ > 0) --left_;
  Slot& s = slots_[slot];
  while (s.state == State::CREATING) {
    callerWaiting_ = true;
    created_.wait(lock);
    callerWaiting_ = false;
  }
  const State was = s.state;
  s.state = State::TAKEN;
  platform::Handle h = s.handle;
  s.handle = platform::BAD_HANDLE;
  if (was == State::READY) --held_;
  // The window has moved on.
  if (threadWaiting_) work_.notify_one();
  if (was == State::READY) return h;
  if (was == State::FAILED) {
    errno = s.err;
    return platform::BAD_HANDLE;
  }
  // Not reached yet: made here rather than waited for.
  lock.unlock();
  return create(slot);
}

void TempsAhead::startBatch(size_t limit) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (Slot& s : slots_)
    if (s.state == State::TAKEN) s.state = State::FREE;
  next_ = 0;
  limit_ = limit;
  if (threadWaiting_) work_.notify_one();
}

void TempsAhead::settle() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_ && (creating_ || wanted() != slots_.size())) {
    callerWaiting_ = true;
    created_.wait(lock);
    callerWaiting_ = false;
  }
}

size_t TempsAhead::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) return 0;
    stopping_ = true;
    if (threadWaiting_) work_.notify_one();
  }
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  std::lock_guard<std::mutex> lock(mutex_);
  stopped_ = true;
  platform::Platform& os = platform::current();
  size_t removed = 0;
  for (size_t i = 0; i < slots_.size(); ++i) {
    Slot& s = slots_[i];
    if (s.state != State::READY) continue;
    os.close(s.handle);
    s.handle = platform::BAD_HANDLE;
    s.state = State::FREE;
    os.remove(paths_[i].c_str());
    ++removed;
  }
  held_ = 0;
  return removed;
}
