// The analysis of the songs MPD adds to its database while the service runs.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "velmix/daemon/loop.h"

namespace velmix::service {

// The analysis runs as `velmix update` in a process of its own, at a lower
// priority, so that the loop goes on answering meanwhile; its end comes as
// SIGCHLD. A database change during a run asks for one more run.
void Service::start_analysis() {
  if (analysis_ > 0) {
    analysis_again_ = true;
    return;
  }
  std::vector<std::string> args{"/proc/self/exe", "-c", library_->config().base().config_path.native(), "update"};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const sigset_t mask = signals_->previous_mask();
  pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls until exec.
    ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    ::setpriority(PRIO_PROCESS, 0, 10);
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, STDIN_FILENO);
      ::dup2(null, STDOUT_FILENO);
    }
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  if (pid < 0) {
    log().error("could not start the analysis of new songs: {}", std::strerror(errno));
    return;
  }
  analysis_ = pid;
  log().info("MPD's database changed: analysing its new songs");
}

Result<void> Service::analysis_ended() {
  if (analysis_ <= 0) return {};
  int status = 0;
  pid_t done = ::waitpid(analysis_, &status, WNOHANG);
  if (done != analysis_) return {};
  analysis_ = -1;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    log().warn("the analysis of new songs failed; the songs analysed so far are candidates");
  }
  if (auto ok = load_pool(); !ok) return ok;
  top_up_due_ = true;
  if (analysis_again_) {
    analysis_again_ = false;
    start_analysis();
  }
  return {};
}

void Service::stop_analysis() {
  if (analysis_ <= 0) return;
  ::kill(analysis_, SIGTERM);
  for (int i = 0; i < 50 && ::waitpid(analysis_, nullptr, WNOHANG) == 0; ++i) ::usleep(10000);
  analysis_ = -1;
}

}  // namespace velmix::service
