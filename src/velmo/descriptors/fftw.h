#pragma once
// The set-up of FFTW's planner that every program analysing audio makes once.

namespace velmo {

// Makes FFTW's planner safe to call from several threads. Call once at
// start-up, before any analysis; further calls do nothing.
void init_fft_threads();

}  // namespace velmo
