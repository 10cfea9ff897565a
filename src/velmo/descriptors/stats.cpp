#include "velmo/descriptors/stats.h"

#include <fftw3.h>

#include <mutex>

extern "C" void fftwf_make_planner_thread_safe(void);

namespace velmo {

float rescale_feature(float value, float min, float max) { return 2.0f * (value - min) / (max - min) - 1.0f; }

void init_fft_threads() {
  static std::once_flag once;
  std::call_once(once, [] { fftwf_make_planner_thread_safe(); });
}

}  // namespace velmo
