#include "platform/sync_ahead.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <system_error>
#include <thread>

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
  std::lock_guard<std::mutex> lock(mutex_);
  for (const Job& j : jobs_)
    if (j.fd == fd) return;
  jobs_.push_back({fd, Stage::QUEUED, 0});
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
    if (j.fd == fd) return &j;
  return nullptr;
}

SyncAhead::Job* SyncAhead::next() {
  for (Job& j : jobs_)
    if (j.stage == Stage::QUEUED) return &j;
  return nullptr;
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

// Only the thread that forked lives on, holding the lock since the fork:
// what the server had begun is to be done again, by whoever waits for it.
void SyncAhead::afterForkInChild() {
  new (&mutex_) std::mutex;
  new (&work_) std::condition_variable;
  new (&done_) std::condition_variable;
  threads_ = 0;
  idle_ = 0;
  for (Job& j : jobs_)
    if (j.stage == Stage::RUNNING) j.stage = Stage::QUEUED;
}

}  // namespace platform
