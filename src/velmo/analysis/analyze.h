#pragma once
// The analysis driver's descriptor set, exposed so that tests can run the
// driver over stand-in descriptors (failing ones, ones that give the wrong
// number of values). Song::analyze runs the standard set.

#include <array>
#include <functional>
#include <span>
#include <vector>

#include "velmo/core/error.h"
#include "velmo/core/song.h"

namespace velmo {

// One computation per descriptor thread; each is given the whole sample
// array, read-only, and runs on a thread of its own.
struct DescriptorSet {
  std::function<Result<float>(std::span<const float>)> tempo;
  std::function<Result<std::vector<float>>(std::span<const float>)> chroma;
  // Centroid, roll-off and flatness, each [mean, standard deviation].
  std::function<Result<std::array<std::vector<float>, 3>>(std::span<const float>)> spectral;
  std::function<Result<float>(std::span<const float>)> zcr;
  std::function<Result<std::vector<float>>(std::span<const float>)> loudness;

  // The descriptors of the velmo_descriptors library.
  static DescriptorSet standard();
};

// Song::analyze over the given descriptors: refuses fewer than MIN_SAMPLES
// samples; runs the five computations side by side on the calling thread's
// descriptor threads (tempo, chroma, spectral, zcr, loudness; started on its
// first song and kept until release_descriptor_threads or the thread's end);
// waits for all of them on every path; takes the results in the order
// tempo, chroma, spectral, loudness, zcr so that the earliest error wins; and
// assembles the values in AnalysisIndex order. A computation that throws
// gives an AnalysisError instead of ending the process.
Result<Analysis> analyze_with(std::span<const float> samples, const DescriptorSet& descriptors);

// Stops and joins the calling thread's descriptor threads, if it has any;
// what each of them kept (the descriptors' FFT objects) goes with it. A
// thread that ends releases them by itself; a batch worker calls this
// before it counts as ended, so that nothing of it outlives the count.
void release_descriptor_threads();

}  // namespace velmo
