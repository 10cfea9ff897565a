/*
 * A once flag makes concurrent first callers wait until the planner set-up has run.
 */
#include "velmo/descriptors/fftw.h"

#include <fftw3.h>

#include <mutex>

extern "C" void fftwf_make_planner_thread_safe(void);

namespace velmo {

void init_fft_threads() {
  static std::once_flag once;
  std::call_once(once, [] { fftwf_make_planner_thread_safe(); });
}

}  // namespace velmo
