#pragma once
// SignalFd: SIGTERM, SIGINT, SIGHUP and SIGCHLD delivered as readable bytes
// of descriptors, so that the service's one loop waits on them beside MPD's
// socket. SIGTERM and SIGINT come on a descriptor of their own, which every
// wait for MPD's replies watches too: ending is never held up by a server
// that does not answer. Blocks those signals for the calling thread while it
// lives (make it before any thread starts, so that every thread inherits the
// mask) and restores the previous mask when dropped.

#include <signal.h>

#include <vector>

#include "velmix/error.h"
#include "velmo/core/fd.h"

namespace velmix {

class SignalFd {
 public:
  static Result<SignalFd> open();
  SignalFd(SignalFd&& other) noexcept;
  SignalFd& operator=(SignalFd&&) = delete;
  ~SignalFd();

  // Readable when any of the signals has arrived.
  int fd() const { return other_.get(); }
  // Readable when SIGTERM or SIGINT has arrived.
  int stop_fd() const { return stop_.get(); }
  // Whether SIGTERM or SIGINT is waiting to be taken.
  bool stop_pending() const;
  // The signals that have arrived, without waiting: SIGTERM and SIGINT first.
  std::vector<int> take();
  // The mask a child process should start with (the one before open()).
  const sigset_t& previous_mask() const { return previous_; }

 private:
  SignalFd(velmo::UniqueFd stop, velmo::UniqueFd other, sigset_t previous)
      : stop_(std::move(stop)), other_(std::move(other)), previous_(previous) {}
  velmo::UniqueFd stop_;
  velmo::UniqueFd other_;
  sigset_t previous_;
  bool restore_ = true;
};

}  // namespace velmix
