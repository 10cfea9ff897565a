#pragma once
// Statistics shared by every descriptor.

#include <span>

namespace velmo {

// 2·(value − min)/(max − min) − 1 in single precision, without clamping.
float rescale_feature(float value, float min, float max);

// Makes FFTW's planner safe to call from several threads. Call once at
// start-up, before any analysis; further calls do nothing.
void init_fft_threads();

}  // namespace velmo
