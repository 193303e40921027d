#include "platform/sync_ahead.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <system_error>
#include <thread>

#include "platform/name_resolution.h"

namespace platform {

int fsyncRetrying(int fd) {
  int r;
  do r = ::fsync(fd);
  while (r < 0 && errno == EINTR);
  return r == 0 ? 0 : errno;
}

SyncAhead* SyncAhead::instance_ = nullptr;

SyncAhead::SyncAhead() {
  instance_ = this;
  ::pthread_atfork([] { instance_->mutex_.lock(); }, [] { instance_->mutex_.unlock(); },
                   [] { instance_->afterForkInChild(); });
}

void SyncAhead::start(int fd) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (find(fd) != nullptr) return;
  }
  queue({fd, Stage::QUEUED, 0, Kind::SYNC, {}});
}

void SyncAhead::closeLater(int fd) { queue({fd, Stage::QUEUED, 0, Kind::CLOSE, {}}); }

void SyncAhead::readLater(std::string path) { queue({-1, Stage::QUEUED, 0, Kind::READ, std::move(path)}); }

void SyncAhead::queue(Job job) {
  std::unique_lock<std::mutex> lock(mutex_);
  const Kind kind = job.kind;
  const int fd = job.fd;
  jobs_.push_back(std::move(job));
  outstanding_.store(jobs_.size(), std::memory_order_relaxed);
  if (idle_ > 0 || threads_ >= MAX_THREADS) {
    work_.notify_one();
    return;
  }
  // Signals stay with the caller's thread, where the run time handles them.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  try {
    std::thread([this] { serve(); }).detach();
    ++threads_;
  } catch (const std::system_error&) {
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // Nobody to hand a descriptor to: it is closed now, and nothing is read
  // ahead. A sync waits for whoever finishes it, as ever.
  if (threads_ == 0 && kind != Kind::SYNC) {
    for (size_t i = jobs_.size(); i-- > 0;) {
      if (jobs_[i].kind == kind && jobs_[i].fd == fd && jobs_[i].stage == Stage::QUEUED) {
        jobs_.erase(jobs_.begin() + static_cast<std::ptrdiff_t>(i));
        break;
      }
    }
    outstanding_.store(jobs_.size(), std::memory_order_relaxed);
    lock.unlock();
    if (kind == Kind::CLOSE) ::close(fd);
  }
}

bool SyncAhead::finish(int fd, int& err) {
  if (outstanding_.load(std::memory_order_relaxed) == 0) return false;
  std::unique_lock<std::mutex> lock(mutex_);
  Job* job = find(fd);
  if (job == nullptr) return false;
  if (job->stage == Stage::QUEUED) run(lock, job);
  done_.wait(lock, [&] { return find(fd)->stage == Stage::DONE; });
  err = find(fd)->err;
  jobs_.erase(jobs_.begin() + (find(fd) - jobs_.data()));
  outstanding_.store(jobs_.size(), std::memory_order_relaxed);
  return true;
}

SyncAhead::Job* SyncAhead::find(int fd) {
  for (Job& j : jobs_)
    if (j.kind == Kind::SYNC && j.fd == fd) return &j;
  return nullptr;
}

// Syncs and closes in the order they came; a read ahead only when none is
// waiting and no other is running: one keeps the disk as busy as several.
SyncAhead::Job* SyncAhead::next() {
  Job* read = nullptr;
  for (Job& j : jobs_) {
    if (j.stage != Stage::QUEUED) continue;
    if (j.kind != Kind::READ) return &j;
    if (read == nullptr && !reading_) read = &j;
  }
  return read;
}

void SyncAhead::serve() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    Job* job = next();
    if (job == nullptr) {
      ++idle_;
      const bool woken = work_.wait_for(lock, IDLE, [this] { return next() != nullptr; });
      --idle_;
      if (!woken) {
        --threads_;
        return;
      }
      job = next();
    }
    run(lock, job);
  }
}

// Syncs a queued job's descriptor with the lock let go meanwhile.
void SyncAhead::run(std::unique_lock<std::mutex>& lock, Job* job) {
  if (job->kind != Kind::SYNC) {
    letGo(lock, job);
    return;
  }
  job->stage = Stage::RUNNING;
  const int fd = job->fd;
  lock.unlock();
  const int e = fsyncRetrying(fd);
  lock.lock();
  // The list may have grown, and moved, meanwhile.
  job = find(fd);
  job->stage = Stage::DONE;
  job->err = e;
  done_.notify_all();
}

// A close or a read ahead, forgotten as it starts: a closed descriptor's
// number may be taken again at once, and nobody asks after either.
void SyncAhead::letGo(std::unique_lock<std::mutex>& lock, Job* job) {
  const Job taken = std::move(*job);
  jobs_.erase(jobs_.begin() + (job - jobs_.data()));
  outstanding_.store(jobs_.size(), std::memory_order_relaxed);
  if (taken.kind == Kind::READ) reading_ = true;
  lock.unlock();
  if (taken.kind == Kind::CLOSE)
    ::close(taken.fd);
  else
    readIn(taken.path);
  lock.lock();
  if (taken.kind == Kind::READ) {
    reading_ = false;
    work_.notify_one();
  }
}

// Only regular files are opened: a FIFO or a device is not the spool's, and
// opening one may block or do something.
void SyncAhead::readIn(const std::string& path) {
  static const uint64_t budget =
      static_cast<uint64_t>(std::max<long>(::sysconf(_SC_PHYS_PAGES), 0)) *
      static_cast<uint64_t>(std::max<long>(::sysconf(_SC_PAGESIZE), 0)) / 2;
  std::string name = path;
  struct stat st;
  if (::stat(name.c_str(), &st) != 0) {
    std::string resolved;
    if (!resolveExisting(name, resolved) || ::stat(resolved.c_str(), &st) != 0) return;
    name = resolved;
  }
  if (!S_ISREG(st.st_mode)) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (readBytes_ + static_cast<uint64_t>(st.st_size) > budget) return;
    readBytes_ += static_cast<uint64_t>(st.st_size);
  }
  const int fd = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_WILLNEED);
  ::close(fd);
}

// Only the thread that forked lives on, holding the lock since the fork:
// what the server had begun is to be done again, by whoever waits for it.
void SyncAhead::afterForkInChild() {
  new (&mutex_) std::mutex;
  new (&work_) std::condition_variable;
  new (&done_) std::condition_variable;
  threads_ = 0;
  idle_ = 0;
  reading_ = false;
  for (Job& j : jobs_)
    if (j.stage == Stage::RUNNING) j.stage = Stage::QUEUED;
}

}  // namespace platform
