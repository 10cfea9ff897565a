/*
 * Blocks four signals and hands them out through two descriptors the caller can poll, those that
 * end the service apart from the rest. open() blocks them first, take() drains both descriptors,
 * and the destructor puts the earlier mask back.
 */
#include "velmix/daemon/signals.h"

#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velmix {
namespace {

sigset_t set_of(std::initializer_list<int> signals) {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : signals) sigaddset(&set, sig);
  return set;
}

void read_all(int fd, std::vector<int>& into) {
  signalfd_siginfo info;
  // Ends when the non-blocking descriptor has nothing left; a blocking one would hang here.
  while (::read(fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    into.push_back(static_cast<int>(info.ssi_signo));
  }
}

}  // namespace

Result<SignalFd> SignalFd::open() {
  const sigset_t stop = set_of({SIGTERM, SIGINT});
  const sigset_t other = set_of({SIGHUP, SIGCHLD});
  sigset_t wanted;
  sigorset(&wanted, &stop, &other);
  sigset_t previous;
  if (pthread_sigmask(SIG_BLOCK, &wanted, &previous) != 0) return error("could not block the service's signals");
  velmo::UniqueFd stop_fd(::signalfd(-1, &stop, SFD_NONBLOCK | SFD_CLOEXEC));
  // Not tried once the first failed, so errno still tells why.
  velmo::UniqueFd other_fd(stop_fd ? ::signalfd(-1, &other, SFD_NONBLOCK | SFD_CLOEXEC) : -1);
  if (!stop_fd || !other_fd) {
    std::string why = std::strerror(errno);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return error("could not open a signal descriptor: " + why);
  }
  return SignalFd(std::move(stop_fd), std::move(other_fd), previous);
}

SignalFd::SignalFd(SignalFd&& other) noexcept
    : stop_(std::move(other.stop_)), other_(std::move(other.other_)), previous_(other.previous_) {
  // Otherwise destroying the moved-from object would unblock the signals, and SIGTERM would kill
  // the process.
  other.restore_ = false;
}

SignalFd::~SignalFd() {
  if (restore_) pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

// Consumes nothing: take() still returns the signal.
bool SignalFd::stop_pending() const {
  pollfd p{.fd = stop_.get(), .events = POLLIN, .revents = 0};
  return ::poll(&p, 1, 0) > 0;
}

std::vector<int> SignalFd::take() {
  // Stops come first: with SIGHUP and SIGTERM both pending, the service ends without reloading.
  std::vector<int> out;
  read_all(stop_.get(), out);
  read_all(other_.get(), out);
  return out;
}

}  // namespace velmix
