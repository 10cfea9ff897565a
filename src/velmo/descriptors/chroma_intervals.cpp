// The chroma descriptor's interval and triad features of a chromagram.

#include <array>
#include <cmath>
#include <cstdint>

#include "velmo/descriptors/chroma.h"
#include "velmo/descriptors/stats.h"

namespace velmo {
namespace {

constexpr std::size_t N_CHROMA = 12;

// ---- Interval and triad templates -----------------------------------------

// Pitch-class offsets of each template (offset 0 is in every one), in the
// order Chroma1..Chroma10.
constexpr std::size_t N_TEMPLATES = 10;
constexpr std::array<std::array<uint8_t, N_CHROMA>, N_TEMPLATES> TEMPLATES = [] {
  constexpr std::array<std::array<int, 3>, N_TEMPLATES> offsets = {{
      {1, -1, -1},  // 1 semitone
      {2, -1, -1},  // 2 semitones
      {3, -1, -1},  // 3 semitones
      {4, -1, -1},  // 4 semitones
      {5, -1, -1},  // 5 semitones
      {6, -1, -1},  // 6 semitones
      {4, 7, -1},   // major triad
      {3, 7, -1},   // minor triad
      {3, 6, -1},   // diminished triad
      {4, 8, -1},   // augmented triad
  }};
  std::array<std::array<uint8_t, N_CHROMA>, N_TEMPLATES> t{};
  for (std::size_t i = 0; i < N_TEMPLATES; ++i) {
    t[i][0] = 1;
    for (int o : offsets[i]) {
      if (o >= 0) t[i][static_cast<std::size_t>(o)] = 1;
    }
  }
  return t;
}();

}  // namespace

std::vector<float> chroma_interval_features(const Chromagram& chromagram) {
  std::array<double, N_TEMPLATES> sums{};
  std::array<double, N_CHROMA> x{};
  for (Eigen::Index j = 0; j < chromagram.cols(); ++j) {
    // Sharpen, then normalise the column to sum 1.
    double s = 0.0;
    for (std::size_t c = 0; c < N_CHROMA; ++c) {
      x[c] = std::exp(chromagram(static_cast<Eigen::Index>(c), j) * 15.0);
      s += std::abs(x[c]);
    }
    if (s < 0.0001) s = 1.0;
    for (auto& v : x) v /= s;
    // Each template over its twelve transpositions: the product of the
    // values of the pitch classes a transposition holds (rows in order).
    for (std::size_t t = 0; t < N_TEMPLATES; ++t) {
      double score = 0.0;
      for (std::size_t shift = 0; shift < N_CHROMA; ++shift) {
        double product = 1.0;
        for (std::size_t c = 0; c < N_CHROMA; ++c) {
          if (TEMPLATES[t][(c + N_CHROMA - shift) % N_CHROMA]) product *= x[c];
        }
        score += product;
      }
      sums[t] += score;
    }
  }
  std::vector<float> features(N_TEMPLATES);
  const double frames = static_cast<double>(chromagram.cols());
  for (std::size_t t = 0; t < N_TEMPLATES; ++t) {
    features[t] = rescale_feature(static_cast<float>(sums[t] / frames), 0.0f, 0.12f);
  }
  return features;
}

}  // namespace velmo
