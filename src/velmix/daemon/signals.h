#pragma once
// SignalFd: SIGTERM, SIGINT, SIGHUP and SIGCHLD delivered as readable bytes
// of a descriptor, so that the service's one loop waits on them beside MPD's
// socket. Blocks those signals for the calling thread while it lives (make
// it before any thread starts, so that every thread inherits the mask) and
// restores the previous mask when dropped.

#include <signal.h>

#include <vector>

#include "velmix/error.h"

namespace velmix {

class SignalFd {
 public:
  static Result<SignalFd> open();
  SignalFd(SignalFd&& other) noexcept;
  SignalFd& operator=(SignalFd&&) = delete;
  ~SignalFd();

  int fd() const { return fd_; }
  // The signals that have arrived, without waiting.
  std::vector<int> take();
  // The mask a child process should start with (the one before open()).
  const sigset_t& previous_mask() const { return previous_; }

 private:
  SignalFd(int fd, sigset_t previous) : fd_(fd), previous_(previous) {}
  int fd_ = -1;
  sigset_t previous_;
};

}  // namespace velmix
