// Paths between songs: the plan of steps and the closest-to-the-aim choice.

#include "velmo/playlist/path.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <utility>

namespace velmo {

namespace {

bool same_title_and_artist(const Song& a, const Song& b) {
  return a.title && a.artist && b.title && b.artist && *a.title == *b.title && *a.artist == *b.artist;
}

// The candidates the exclusions keep. Matching reads the songs' tags, so
// with exclusions every candidate is made once.
SongCandidates without_excluded(SongCandidates candidates, const PlaylistRules& rules, const RulesContext& context) {
  if (!rules.has_exclusions()) return candidates;
  std::vector<LibrarySong> songs = std::move(candidates).to_songs();
  exclude_songs(songs, Exclusions(rules, context.music_folder), context.report.get());
  return SongCandidates(std::move(songs));
}

}  // namespace

std::vector<std::size_t> share_steps(std::span<const float> leg_lengths, std::size_t n) {
  std::vector<std::size_t> shares(leg_lengths.size(), 0);
  if (leg_lengths.empty()) return shares;
  double total = 0.0;
  for (float length : leg_lengths) {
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

PathIterator::PathIterator(std::vector<LibrarySong> stops, SongCandidates candidates, std::size_t steps, bool normalise,
                           const DistanceMetricBuilder& builder, std::optional<float> dedup_threshold,
                           const PlaylistRules& rules, RulesContext context)
    : stops_(std::move(stops)),
      songs_(without_excluded(std::move(candidates), rules, context)),
      order_(songs_.size()),
      distances_(songs_.size()),
      remaining_(songs_.size()),
      builder_(&builder),
      dedup_threshold_(dedup_threshold),
      spacing_(rules, context.before),
      variety_(std::max<std::size_t>(rules.variety, 1)),
      random_(rules.random_seed ? *rules.random_seed : std::random_device{}()),
      report_(std::move(context.report)) {
  for (const LibrarySong& stop : stops_) points_.push_back(path_point(stop, normalise));
  std::vector<float> lengths;
  for (std::size_t k = 1; k < points_.size(); ++k) lengths.push_back((points_[k] - points_[k - 1]).norm());
  // Each step takes a candidate of its own: more steps than candidates
  // could never be filled, and would only be planned (one aim each).
  const std::size_t planned = stops_.size() >= 2 ? std::min(steps, songs_.size()) : 0;
  const std::vector<std::size_t> shares = share_steps(lengths, planned);
  for (std::size_t leg = 0; leg < shares.size(); ++leg) {
    const std::size_t m = shares[leg];
    for (std::size_t i = 1; i <= m; ++i) {
      const float t = static_cast<float>(i) / static_cast<float>(m + 1);
      plan_.push_back(Step{(1.0f - t) * points_[leg] + t * points_[leg + 1], leg + 1, i == m});
    }
  }
  // Packed in blocks, as song to song does: every step measures the whole pool.
  features_.assign(block_values(songs_.size()), 0.0f);
  for (std::size_t k = 0; k < songs_.size(); ++k) {
    const auto& values = songs_.analysis(k).values();
    for (std::size_t i = 0; i < NUMBER_FEATURES; ++i) *value_at(k, i) = values[i];
    order_[k] = k;
  }
}

float* PathIterator::value_at(std::size_t place, std::size_t i) { return features_.data() + block_index(place, i); }

std::optional<LibrarySong> PathIterator::next() {
  if (next_stop_ == 0 && !stops_.empty()) return produce_stop(next_stop_++);
  while (step_ < plan_.size() && plan_[step_].stop == next_stop_) {
    const Step& step = plan_[step_++];
    if (auto song = take_closest(step)) return song;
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

LibrarySong PathIterator::produce_stop(std::size_t stop) {
  LibrarySong song = std::move(stops_[stop]);
  const FeatureVector features = song.song.analysis.as_arr1();
  record(song, points_[stop], features);
  spacing_.push(song.song);
  previous_ = song;
  return song;
}

void PathIterator::record(const LibrarySong& song, const FeatureVector& aim, const FeatureVector& features) {
  distances_of_[song.song.path.string()] = builder_->build(std::span(&aim, 1))->distance(features);
}

bool PathIterator::duplicates(const LibrarySong& candidate, const FeatureVector& features,
                              const LibrarySong& other) const {
  if (same_title_and_artist(candidate.song, other.song)) return true;
  const FeatureVector reference = other.song.analysis.as_arr1();
  // A distance that is not a number compares false: never a duplicate.
  return euclidean_distance(reference, features) < *dedup_threshold_;
}

std::optional<LibrarySong> PathIterator::take_closest(const Step& step) {
  if (remaining_ == 0) return std::nullopt;
  const auto metric = builder_->build(std::span(&step.aim, 1));
  const std::span<float> distances = std::span<float>(distances_).first(remaining_);
  metric->block_distances(std::span<const float>(features_).first(block_values(remaining_)), distances);
  // The places closest first, from a heap: a step mostly takes its first.
  auto after = [&](std::size_t a, std::size_t b) {
    if (distance_less(distances[b], distances[a])) return true;
    if (distance_less(distances[a], distances[b])) return false;
    return order_[a] > order_[b];
  };
  heap_.resize(remaining_);
  std::iota(heap_.begin(), heap_.end(), std::size_t{0});
  std::make_heap(heap_.begin(), heap_.end(), after);

  // Without deduplication and spacing, the closest candidates are taken as
  // they are, without being made into songs first.
  const bool checks = dedup_threshold_.has_value() || !spacing_.empty();
  std::vector<std::size_t> fitting;  // places that keep the spacing, closest first
  std::optional<std::size_t> least;  // the first place that breaks it least
  std::size_t least_shortfall = 0;
  FeatureVector features(static_cast<Eigen::Index>(NUMBER_FEATURES));
  while (!heap_.empty() && fitting.size() < variety_) {
    std::pop_heap(heap_.begin(), heap_.end(), after);
    const std::size_t place = heap_.back();
    heap_.pop_back();
    if (!checks) {
      fitting.push_back(place);
      continue;
    }
    const LibrarySong candidate = songs_.song(order_[place]);
    if (dedup_threshold_) {
      for (std::size_t i = 0; i < NUMBER_FEATURES; ++i) features[static_cast<Eigen::Index>(i)] = *value_at(place, i);
      if ((previous_ && duplicates(candidate, features, *previous_)) ||
          (step.last_of_leg && duplicates(candidate, features, stops_[step.stop]))) {
        continue;
      }
    }
    const std::size_t shortfall = spacing_.shortfall(candidate.song);
    if (shortfall == 0) {
      fitting.push_back(place);
    } else if (!least || shortfall < least_shortfall) {
      least = place;
      least_shortfall = shortfall;
    }
  }
  std::size_t best = 0;
  if (!fitting.empty()) {
    best = fitting.size() == 1 ? fitting[0] : fitting[random_() % fitting.size()];
  } else if (least) {
    best = *least;
    if (report_) ++report_->spacing_broken;
  } else {
    return std::nullopt;
  }

  LibrarySong chosen = songs_.take(order_[best]);
  distances_of_[chosen.song.path.string()] = distances[best];
  // The last place fills the chosen one's, as in song to song.
  const std::size_t last = --remaining_;
  if (best != last) {
    for (std::size_t i = 0; i < NUMBER_FEATURES; ++i) *value_at(best, i) = *value_at(last, i);
    order_[best] = order_[last];
  }
  spacing_.push(chosen.song);
  previous_ = chosen;
  return chosen;
}

}  // namespace velmo
