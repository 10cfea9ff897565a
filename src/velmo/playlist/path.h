#pragma once
// Paths between songs: a playlist that leads from a start song through
// waypoints to an end song, each step taking the song closest to its point
// on the straight line between two stops in feature space.

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "velmo/core/library_song.h"
#include "velmo/core/song_candidates.h"
#include "velmo/playlist/choice.h"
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
// The steps choose from a candidate pool by its one choice under the rules
// (velmo/playlist/choice.h): each step measures every remaining candidate
// once; nothing is computed ahead, and a candidate is made into a song only
// when it is taken. Keeps a reference to builder, which must outlive the
// iterator.
class PathIterator final : public SongIterator {
 public:
  PathIterator(std::vector<LibrarySong> stops, SongCandidates candidates, std::size_t steps, bool normalise,
               const DistanceMetricBuilder& builder, std::optional<float> dedup_threshold,
               const PlaylistRules& rules = {}, RulesContext context = {});
  ~PathIterator() override;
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
  LibrarySong produce_stop(std::size_t stop);

  std::vector<LibrarySong> stops_;
  std::vector<FeatureVector> points_;          // per stop, the point it stands for
  std::vector<Step> plan_;                     // the steps, leg after leg
  std::size_t step_ = 0;                       // the next step of plan_
  std::size_t next_stop_ = 0;                  // the next stop to produce
  std::unique_ptr<const CandidatePool> pool_;  // the candidates
  std::unique_ptr<PoolChoice> choice_;         // song to song over pool_, the steps aiming it
  const DistanceMetricBuilder* builder_;
  std::unordered_map<std::string, float> distances_of_;
};

}  // namespace velmo
