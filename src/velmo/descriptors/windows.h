#pragma once
// Sliding windows over a sample array, shared by the descriptors that feed
// aubio one fixed-size window at a time.

#include <cstddef>
#include <span>

namespace velmo {

// The number of windows for_each_window walks.
constexpr std::size_t window_count(std::size_t samples, std::size_t size, std::size_t hop) {
  return samples < size ? 0 : (samples - size) / hop + 1;
}

// Calls f(window) for every window of `size` consecutive samples whose start
// is a multiple of `hop` and which lies wholly inside the samples (starts 0,
// hop, 2·hop, ... while start + size ≤ samples.size()), in signal order.
// Windows are views; nothing is copied. Returns the number of windows.
template <class F>
std::size_t for_each_window(std::span<const float> samples, std::size_t size, std::size_t hop, F&& f) {
  std::size_t count = 0;
  for (std::size_t start = 0; start + size <= samples.size(); start += hop, ++count) {
    f(samples.subspan(start, size));
  }
  return count;
}

}  // namespace velmo
