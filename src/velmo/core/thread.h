#pragma once
// Threads the program keeps: starting one it cannot go on without, and a
// worker thread kept from job to job.

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace velmo {

// Starts `body` on a new Thread (std::jthread or std::thread). A thread that
// cannot be started ends the program with "failed to spawn thread" on
// standard error: the callers have handed the thread what they can neither
// take back by returning nor by unwinding.
template <class Thread = std::jthread, class F>
Thread spawn_or_abort(F&& body) {
  try {
    return Thread(std::forward<F>(body));
  } catch (const std::system_error&) {
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
  }
}

// One thread kept for many jobs, so that no thread is started per job and
// what a job keeps on its thread (an FFT plan, say) serves the next one.
// It runs one job at a time: the owner posts a job, may do other work, and
// waits for it before posting the next. Owned and driven by one thread;
// only the hand-over between the two threads is locked.
class Worker {
 public:
  // Throws std::system_error when the thread cannot be started.
  Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  // Waits for the job under way, then stops and joins the thread.
  ~Worker();

  // Starts `job` on the thread. The job posted before must have been waited
  // for. The job must not throw.
  void post(std::function<void()> job);

  // Blocks until the job posted last has returned; at once when there is none.
  void wait();

 private:
  void serve();

  std::mutex mutex_;
  std::condition_variable posted_;
  std::condition_variable finished_;
  std::function<void()> job_;
  bool busy_ = false;
  bool stopping_ = false;
  // Last, so that the thread is joined before the state it uses goes.
  std::jthread thread_;
};

}  // namespace velmo
