#pragma once
// Test signals generated in code, at the analysis sample rate.

#include <cmath>
#include <cstddef>
#include <numbers>
#include <random>
#include <vector>

#include "velmo/core/song.h"

namespace velmix_test {

inline std::vector<float> sine(std::size_t samples, double frequency, float amplitude = 0.5f) {
  std::vector<float> s(samples);
  for (std::size_t i = 0; i < samples; ++i) {
    s[i] = amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * frequency * i / velmo::SAMPLE_RATE));
  }
  return s;
}

// Uniform noise in [−amplitude, amplitude) from a fixed seed.
inline std::vector<float> noise(std::size_t samples, unsigned seed, float amplitude = 0.5f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-amplitude, amplitude);
  std::vector<float> s(samples);
  for (auto& x : s) x = u(rng);
  return s;
}

// Clicks at the given tempo: each a 20 ms burst of a decaying 1.5 kHz tone,
// over silence.
inline std::vector<float> click_track(double seconds, double bpm) {
  const auto samples = static_cast<std::size_t>(seconds * velmo::SAMPLE_RATE);
  const double period = 60.0 * velmo::SAMPLE_RATE / bpm;
  const auto click = static_cast<std::size_t>(0.02 * velmo::SAMPLE_RATE);
  std::vector<float> s(samples, 0.0f);
  for (double start = 0; start < samples; start += period) {
    const auto first = static_cast<std::size_t>(start);
    for (std::size_t i = 0; i < click && first + i < samples; ++i) {
      const double t = static_cast<double>(i) / velmo::SAMPLE_RATE;
      s[first + i] = static_cast<float>(0.8 * std::exp(-t * 200) * std::sin(2 * std::numbers::pi * 1500 * t));
    }
  }
  return s;
}

}  // namespace velmix_test
