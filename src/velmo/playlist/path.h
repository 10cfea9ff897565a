#pragma once
// Paths between songs: a playlist that leads from a start song through
// waypoints to an end song, each step taking the song closest to its point
// on the straight line between two stops in feature space.

#include <cstddef>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "velmo/core/library_song.h"
#include "velmo/core/song_candidates.h"
#include "velmo/playlist/distance.h"
#include "velmo/playlist/playlist.h"
#include "velmo/playlist/rules.h"

namespace velmo {

// How n steps are shared out among legs of these lengths: in proportion to
// the lengths, the remainders going to the largest fractions (earlier legs
// first on ties). The shares always sum to n; with no length above zero
// (or none a number) the steps are shared out evenly.
std::vector<std::size_t> share_steps(std::span<const float> leg_lengths, std::size_t n);

// The points a path aims at: with normalise, each stop's vector divided by
// its length (a zero vector stays as it is), as cosine distances compare
// directions only; else the vectors themselves.
FeatureVector path_point(const LibrarySong& stop, bool normalise);

// The path: the first stop, then per leg its steps and the stop that ends
// it. Step i of a leg from a to b with m steps aims at (1 - t) a + t b,
// t = i / (m + 1), and takes the unused candidate closest to that point by
// the builder's metric (ties go to the earliest candidate) that passes the
// rules; a leg runs short once no candidate is left. Steps beyond the
// number of candidates are not planned: the steps shared among the legs are
// at most that many.
//
// The rules (velmo/playlist/rules.h) apply to every step: excluded
// candidates are never taken (left out before the first step and counted in
// the context's report); a step draws among the `variety` closest
// candidates that keep the spacing, or, when none keeps it, takes the
// closest of those that break it least. The stops are always produced and
// count for the spacing, as do the context's songs before the path. With a
// dedup threshold, a candidate that duplicates the song before it (closer
// than the threshold, or the same title and artist) is passed over, and so
// is one that duplicates the stop after it on a leg's last step.
//
// Each step measures every remaining candidate once; nothing is computed
// ahead, and a candidate is made into a song only when a step looks at it
// (to check the rules or duplicates, or to take it). Keeps a reference to
// builder, which must outlive the iterator.
class PathIterator final : public SongIterator {
 public:
  PathIterator(std::vector<LibrarySong> stops, SongCandidates candidates, std::size_t steps, bool normalise,
               const DistanceMetricBuilder& builder, std::optional<float> dedup_threshold,
               const PlaylistRules& rules = {}, RulesContext context = {});
  std::optional<LibrarySong> next() override;

  // The distance of a produced song to the point its step aimed at (a stop:
  // to its own point); none for a song not produced.
  std::optional<float> distance_of(const std::string& path) const;

 private:
  struct Step {
    FeatureVector aim;
    std::size_t stop;  // the stop after this step's leg
    bool last_of_leg;
  };
  std::optional<LibrarySong> take_closest(const Step& step);
  bool duplicates(const LibrarySong& candidate, const FeatureVector& features, const LibrarySong& other) const;
  void record(const LibrarySong& song, const FeatureVector& aim, const FeatureVector& features);
  LibrarySong produce_stop(std::size_t stop);
  float* value_at(std::size_t place, std::size_t i);

  std::vector<LibrarySong> stops_;
  std::vector<FeatureVector> points_;  // per stop, the point it stands for
  std::vector<Step> plan_;             // the steps, leg after leg
  std::size_t step_ = 0;               // the next step of plan_
  std::size_t next_stop_ = 0;          // the next stop to produce
  SongCandidates songs_;               // the candidates; a taken one is taken out
  std::vector<float> features_;        // the remaining candidates' features, in blocks
  std::vector<std::size_t> order_;     // per place of features_: the song's index in songs_
  std::vector<float> distances_;       // per place, of the current step
  std::vector<std::size_t> heap_;      // the current step's places, closest on top
  std::size_t remaining_;
  std::optional<LibrarySong> previous_;  // the song produced last
  const DistanceMetricBuilder* builder_;
  std::optional<float> dedup_threshold_;
  Spacing spacing_;
  std::size_t variety_;
  std::mt19937_64 random_;
  std::shared_ptr<RulesReport> report_;
  std::unordered_map<std::string, float> distances_of_;
};

}  // namespace velmo
