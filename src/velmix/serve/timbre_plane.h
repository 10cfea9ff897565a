#pragma once
// The map by timbre: a 2-D projection of the timbre models' distances
// (velmo/core/timbre_space.h), made by landmark MDS. A few dozen songs
// drawn at random are the landmarks; classical MDS lays them out from
// their squared distances to each other, and every song is then placed by
// its squared distances to the landmarks alone (distance-based
// triangulation). The cost is one distance per song and landmark, and
// only the landmarks' models are held: a million songs are placed in two
// reads of the models without keeping them.

#include <array>
#include <cstddef>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "velmix/error.h"
#include "velmo/core/timbre.h"

namespace velmix::serve {

// Classical MDS of k landmarks in two dimensions, and the placing of any
// point by its squared distances to them. With B = -½·J·D·J (D the
// landmarks' squared distances, J the centring matrix) and (λ, v) its two
// largest eigenpairs, landmark i lies at (√λ₁·v₁ᵢ, √λ₂·v₂ᵢ); a point whose
// squared distances to the landmarks are δ lies at -½·L#·(δ − δ̄), L# the
// rows vₐ/√λₐ and δ̄ the mean of D's columns. A landmark is placed where
// MDS put it; points of a plane keep their distances exactly. An axis
// whose eigenvalue is not positive (landmarks all on a line, or all in
// one place) is 0 throughout. Each axis is signed so that its landmark of
// largest magnitude lies on the positive side, so that the same landmarks
// give the same map.
class LandmarkPlane {
 public:
  // `squared`: k×k, row by row, symmetric with a zero diagonal.
  LandmarkPlane(std::span<const double> squared, std::size_t k);

  std::size_t landmarks() const { return mean_.size(); }
  // `squared`: the point's squared distance to each landmark, in order.
  std::array<float, 2> place(std::span<const float> squared) const;

 private:
  std::vector<double> mean_;                 // δ̄
  std::array<std::vector<double>, 2> axes_;  // -½·vₐ/√λₐ
};

// How many landmarks the timbre map uses: enough that the map does not
// hang on a few odd songs, few enough that placing a million songs stays a
// matter of seconds.
inline constexpr std::size_t TIMBRE_LANDMARKS = 32;

// Hands every stored model to the callback, in the same order each time
// it is called (Library::each_timbre_model).
using TimbreSource = std::function<Result<void>(const std::function<void(velmo::StoredTimbre&&)>&)>;
// Receives each song's place: its path as stored, x, y.
using PlaceSong = std::function<void(std::string_view, float, float)>;

// Places every song of the source by landmark MDS over the timbre
// distance ln(1 + divergence), in the source's order: one read to draw
// the landmarks (a reservoir sample from a fixed seed, so that the same
// library gives the same map), one to place the songs, on up to `threads`
// threads. Fewer than two songs lie at the origin. Returns the number of
// songs placed.
Result<std::size_t> place_by_timbre(const TimbreSource& source, const PlaceSong& place,
                                    std::size_t landmarks = TIMBRE_LANDMARKS, std::size_t threads = 1);

}  // namespace velmix::serve
