// Paths between songs: the plan of steps and the closest-to-the-aim choice.

#include "velmo/playlist/path.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <utility>

namespace velmo {

// Each leg first gets the whole part of its exact share, then the steps still missing go out one
// by one. Lengths 3, 1, 1 with n = 4 give exact shares 2.4, 0.8, 0.8 and whole parts 2, 0, 0; the
// two missing steps go to the second and third legs, so the result is 2, 1, 1.
std::vector<std::size_t> share_steps(std::span<const float> leg_lengths, std::size_t n) {
  std::vector<std::size_t> shares(leg_lengths.size(), 0);
  if (leg_lengths.empty()) return shares;
  double total = 0.0;
  for (float length : leg_lengths) {
    // One infinite or NaN length added here would spoil the total, and with it the share of every
    // leg.
    if (std::isfinite(length) && length > 0.0f) total += length;
  }
  std::vector<double> exact(leg_lengths.size());
  for (std::size_t k = 0; k < leg_lengths.size(); ++k) {
    const float length = leg_lengths[k];
    const bool counts = std::isfinite(length) && length > 0.0f;
    exact[k] = total > 0.0 ? (counts ? static_cast<double>(n) * length / total : 0.0)
                           : static_cast<double>(n) / static_cast<double>(leg_lengths.size());
  }
  std::size_t given = 0;
  for (std::size_t k = 0; k < exact.size(); ++k) {
    shares[k] = static_cast<std::size_t>(std::floor(exact[k]));
    given += shares[k];
  }
  // The steps left over go to the largest fractions, earlier legs first.
  std::vector<std::size_t> by_fraction(exact.size());
  std::iota(by_fraction.begin(), by_fraction.end(), std::size_t{0});
  std::stable_sort(by_fraction.begin(), by_fraction.end(), [&](std::size_t a, std::size_t b) {
    return exact[a] - std::floor(exact[a]) > exact[b] - std::floor(exact[b]);
  });
  for (std::size_t k = 0; given < n; k = (k + 1) % by_fraction.size(), ++given) ++shares[by_fraction[k]];
  return shares;
}

FeatureVector path_point(const LibrarySong& stop, bool normalise) {
  FeatureVector point = stop.song.analysis.as_arr1();
  if (!normalise) return point;
  const float length = point.norm();
  if (length > 0.0f) point /= length;
  return point;
}

// The choice is built over *pool_, so the pool must exist first and outlive it; the order of the
// members in the class ensures both. The body reads stops_, as the parameter has been moved from.
PathIterator::PathIterator(std::vector<LibrarySong> stops, SongCandidates candidates, std::size_t steps, bool normalise,
                           const DistanceMetricBuilder& builder, std::optional<float> dedup_threshold,
                           const PlaylistRules& rules, RulesContext context)
    : stops_(std::move(stops)),
      pool_(std::make_unique<const CandidatePool>(std::move(candidates))),
      builder_(&builder) {
  ChoiceRequest request;
  request.follow = true;
  request.dedup = dedup_threshold.has_value();
  request.dedup_threshold = dedup_threshold.value_or(DEFAULT_DEDUP_THRESHOLD);
  choice_ = std::make_unique<PoolChoice>(*pool_, builder, std::move(request), rules, std::move(context));
  for (const LibrarySong& stop : stops_) points_.push_back(path_point(stop, normalise));
  std::vector<float> lengths;
  for (std::size_t k = 1; k < points_.size(); ++k) lengths.push_back((points_[k] - points_[k - 1]).norm());
  // Each step takes a candidate of its own: more steps than candidates the
  // exclusions keep could never be filled, and would only be planned (one
  // aim each).
  const std::size_t planned = stops_.size() >= 2 ? std::min(steps, choice_->in_play()) : 0;
  const std::vector<std::size_t> shares = share_steps(lengths, planned);
  for (std::size_t leg = 0; leg < shares.size(); ++leg) {
    const std::size_t m = shares[leg];
    for (std::size_t i = 1; i <= m; ++i) {
      // Dividing by m + 1 keeps the aims strictly between the two stops, which are produced
      // themselves: three steps aim at t = 0.25, 0.5 and 0.75.
      const float t = static_cast<float>(i) / static_cast<float>(m + 1);
      plan_.push_back(Step{(1.0f - t) * points_[leg] + t * points_[leg + 1], leg + 1, i == m});
    }
  }
}

PathIterator::~PathIterator() = default;

// next_stop_ also names the leg being walked: steps run while their stop equals it, then producing
// that stop moves on to the next leg. Two stops with two steps give stop 0, step, step, stop 1,
// then nothing.
std::optional<LibrarySong> PathIterator::next() {
  if (next_stop_ == 0 && !stops_.empty()) return produce_stop(next_stop_++);
  while (step_ < plan_.size() && plan_[step_].stop == next_stop_) {
    const Step& step = plan_[step_++];
    // A leg's last step passes over a copy of the stop that ends it, too.
    const Song* unlike = step.last_of_leg ? &stops_[step.stop].song : nullptr;
    // The stop behind unlike is still whole here, as produce_stop moves it out only after the
    // leg's last step.
    if (const auto chosen = choice_->next_towards(step.aim, unlike)) {
      LibrarySong song = pool_->song(*chosen);
      distances_of_[song.song.path.string()] = choice_->distance(*chosen);
      return song;
    }
    // Nothing left that may be taken: the leg ends here.
    while (step_ < plan_.size() && plan_[step_].stop == next_stop_) ++step_;
  }
  if (next_stop_ < stops_.size()) return produce_stop(next_stop_++);
  return std::nullopt;
}

std::optional<float> PathIterator::distance_of(const std::string& path) const {
  auto found = distances_of_.find(path);
  if (found == distances_of_.end()) return std::nullopt;
  return found->second;
}

// Moves the song out of stops_, so a stop can be produced only once; its aim comes from points_,
// which holds its own copy. The call to pass() lets the choice count this song as the one before
// the next step.
LibrarySong PathIterator::produce_stop(std::size_t stop) {
  LibrarySong song = std::move(stops_[stop]);
  const FeatureVector& aim = points_[stop];
  distances_of_[song.song.path.string()] = builder_->build(std::span(&aim, 1))->distance(song.song.analysis.as_arr1());
  choice_->pass(song.song);
  return song;
}

}  // namespace velmo
