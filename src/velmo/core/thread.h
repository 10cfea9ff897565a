#pragma once
// Starting a thread the program cannot go on without.

#include <cstdio>
#include <cstdlib>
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

}  // namespace velmo
