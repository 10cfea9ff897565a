#pragma once
// Comparing songs by timbre: the symmetrised Kullback-Leibler divergence of
// two timbre models (velmo/core/timbre.h), and mutual proximity, the hub
// reduction that scales that divergence by how far each of the two songs
// usually lies from others.
//
// For Gaussians p and q of dimension d,
//   KL(p‖q) + KL(q‖p) = ½·[tr(Σq⁻¹Σp) + tr(Σp⁻¹Σq) + Δᵀ(Σp⁻¹ + Σq⁻¹)Δ] − d,
// Δ = μp − μq; the logarithms of the determinants cancel. It is 0 for a
// song against itself, symmetric, and never negative (rounding is clamped).

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "velmo/core/timbre.h"

namespace velmo {

// Models made ready for comparison (PackedTimbre), 1,008 bytes a song, held
// in blocks of a fixed size so that growing never copies them (nor holds
// the old and the new copy at once). The divergence is worked out in single precision from the
// halves, with the processor's half conversion where it has one.
class TimbreSpace {
 public:
  TimbreSpace() = default;
  // Each model made ready (see pack); a large batch on several threads.
  explicit TimbreSpace(std::span<const TimbreModel> models);

  // The models as they are, in their order.
  explicit TimbreSpace(std::span<const PackedTimbre> models);

  // Adds one song at the next index.
  void add(const PackedTimbre& model);
  // Adds the songs at the next indexes, in their order.
  void add(std::span<const PackedTimbre> models) {
    for (const PackedTimbre& m : models) add(m);
  }
  std::size_t size() const { return size_; }
  const PackedTimbre& model(std::size_t i) const { return blocks_[i / BLOCK][i % BLOCK]; }

  // The divergence of songs a and b.
  float divergence(std::size_t a, std::size_t b) const;
  // The timbre distance of songs a and b: ln(1 + divergence). A song's
  // divergences to others have a long right tail; their logarithms are
  // close enough to normal for the Gaussian form of mutual proximity.
  float distance(std::size_t a, std::size_t b) const;
  // The distances of song a to every song, in index order (out.size()
  // must be size()).
  void distances(std::size_t a, std::span<float> out) const;
  // The distances of another space's song to every song of this one.
  void distances(const TimbreSpace& other, std::size_t a, std::span<float> out) const;

 private:
  static constexpr std::size_t BLOCK = 4096;
  std::vector<std::unique_ptr<PackedTimbre[]>> blocks_;
  std::size_t size_ = 0;
};

// The divergence of two models made ready.
float timbre_divergence(const PackedTimbre& a, const PackedTimbre& b);
// The divergence of two models, made ready on the spot.
float timbre_divergence(const TimbreModel& a, const TimbreModel& b);

// The spread of every song's distances to a sample of the songs: up to
// `sample` songs evenly spaced over the indexes (every song when there are
// no more than that), the song itself left out of its own. With fewer than
// two songs every spread is {0, 0}.
std::vector<DistanceSpread> distance_spreads(const TimbreSpace& space, std::size_t sample);
// The same for the listed songs only, in their order, over the same sample.
std::vector<DistanceSpread> distance_spreads(const TimbreSpace& space, std::size_t sample,
                                             std::span<const std::size_t> songs);
// The size of the sample the library's spreads are measured on.
inline constexpr std::size_t SPREAD_SAMPLE = 256;

// Mutual proximity under the Gaussian approximation, as a distance in
// [0, 1]: 1 − P(X > d)·P(Y > d), X and Y normal with the spreads of the two
// songs, d their distance. Closer is smaller: two songs are close when each
// is among the other's nearest, so a hub (a song near to every song) stops
// coming first for every seed. A spread with no deviation counts as a step
// at its mean.
float mutual_proximity(float distance, DistanceSpread a, DistanceSpread b);

}  // namespace velmo
