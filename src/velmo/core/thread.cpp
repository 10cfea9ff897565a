/*
 * Runs posted jobs on one kept thread: post sets busy_ under the lock, serve clears it after the
 * job, and wait and the destructor block on it.
 */
#include "velmo/core/thread.h"

namespace velmo {

Worker::Worker() : thread_([this] { serve(); }) {}

Worker::~Worker() {
  {
    std::unique_lock lock(mutex_);
    finished_.wait(lock, [&] { return !busy_; });
    stopping_ = true;
  }
  posted_.notify_one();
  // The jthread joins here.
}

void Worker::post(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    job_ = std::move(job);
    busy_ = true;
  }
  posted_.notify_one();
}

void Worker::wait() {
  std::unique_lock lock(mutex_);
  finished_.wait(lock, [&] { return !busy_; });
}

void Worker::serve() {
  std::unique_lock lock(mutex_);
  while (true) {
    posted_.wait(lock, [&] { return stopping_ || busy_; });
    if (!busy_) return;
    std::function<void()> job = std::move(job_);
    job_ = nullptr;
    // Running the job unlocked lets the owner enter wait meanwhile, which needs the same mutex.
    lock.unlock();
    job();
    // What the job captured goes before it counts as done.
    job = nullptr;
    lock.lock();
    busy_ = false;
    finished_.notify_one();
  }
}

}  // namespace velmo
