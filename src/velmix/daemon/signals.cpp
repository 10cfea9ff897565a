#include "velmix/daemon/signals.h"

#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velmix {

Result<SignalFd> SignalFd::open() {
  sigset_t wanted;
  sigemptyset(&wanted);
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGCHLD}) sigaddset(&wanted, sig);
  sigset_t previous;
  if (pthread_sigmask(SIG_BLOCK, &wanted, &previous) != 0) return error("could not block the service's signals");
  int fd = ::signalfd(-1, &wanted, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fd < 0) {
    std::string why = std::strerror(errno);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return error("could not open a signal descriptor: " + why);
  }
  return SignalFd(fd, previous);
}

SignalFd::SignalFd(SignalFd&& other) noexcept : fd_(other.fd_), previous_(other.previous_) { other.fd_ = -1; }

SignalFd::~SignalFd() {
  if (fd_ < 0) return;
  ::close(fd_);
  pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

std::vector<int> SignalFd::take() {
  std::vector<int> out;
  signalfd_siginfo info;
  while (::read(fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    out.push_back(static_cast<int>(info.ssi_signo));
  }
  return out;
}

}  // namespace velmix
