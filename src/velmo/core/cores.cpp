/*
 * Counts the processors this process may run on and caps that by the caller's limit.
 */
#include <sched.h>
#include <unistd.h>

#include <algorithm>

#include "velmo/core/cores.h"

namespace velmo {

std::size_t available_cores(std::size_t number_cores) {
  std::size_t cores = 1;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    cores = static_cast<std::size_t>(std::max(CPU_COUNT(&set), 1));
  } else if (long n = sysconf(_SC_NPROCESSORS_ONLN); n > 0) {
    cores = static_cast<std::size_t>(n);
  }
  // A limit of 0 counts as 1, so the result is never 0.
  return std::min(cores, std::max<std::size_t>(number_cores, 1));
}

}  // namespace velmo
