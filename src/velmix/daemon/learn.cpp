#include "velmix/daemon/learn.h"

#include <algorithm>
#include <cmath>

#include "velmix/mpd/mapping.h"
#include "velmo/playlist/distance.h"

namespace velmix {

std::vector<LearnEvent> learn_events(const std::vector<velmo::Play>& plays, std::optional<int64_t> current,
                                     velmo::HistoryTime now, const LearnParams& params) {
  std::vector<LearnEvent> out;
  for (const velmo::Play& play : plays) {
    if (current && play.row == *current) continue;
    if (play.started < now - params.horizon) continue;
    out.push_back({play.path, play.started, play.skipped});
  }
  return out;
}

const Learning::Near& Learning::neighbourhood(const CandidatePool& pool, CandidatePool::Index song) {
  if (auto it = near_.find(song); it != near_.end()) return it->second;
  // One pass of block distances over the pool, the `neighbours` closest
  // kept in a heap on the way (the farthest of them on top): well under a
  // millisecond at 100,000 songs, once per song skipped or heard while the
  // pool stays.
  const velmo::FeatureVector reference = pool.features(song);
  const auto metric = velmo::euclidean_builder().build(std::span<const velmo::FeatureVector>(&reference, 1));
  distances_.resize(pool.size());
  metric->block_distances(pool.songs().blocks(), distances_);
  using Entry = std::pair<float, CandidatePool::Index>;
  std::vector<Entry> closest;
  closest.reserve(params_.neighbours + 1);
  for (CandidatePool::Index i = 0; i < pool.size(); ++i) {
    const float d = distances_[i];
    if (i == song || !std::isfinite(d)) continue;
    if (closest.size() == params_.neighbours) {
      if (!(Entry{d, i} < closest.front())) continue;
      std::ranges::pop_heap(closest);
      closest.back() = {d, i};
    } else {
      closest.emplace_back(d, i);
    }
    std::ranges::push_heap(closest);
  }
  const float radius = closest.empty() ? 0.0f : closest.front().first;
  Near near{{song, 1.0f}};
  for (const auto& [d, i] : closest) {
    // The farthest of them is at the edge (nearness 0): a radius of 0 (all
    // of them the same sound) makes them all as near as the song itself.
    const float p = radius > 0.0f ? 1.0f - d / radius : 1.0f;
    if (p > 0.0f) near.emplace_back(i, p);
  }
  return near_.emplace(song, std::move(near)).first->second;
}

std::vector<float> Learning::stretch(const CandidatePool& pool, const std::filesystem::path& base,
                                     const std::vector<LearnEvent>& events, velmo::HistoryTime now) {
  std::vector<float> push;
  std::vector<float> pull;
  std::size_t measured = 0;
  for (const LearnEvent& event : events) {
    const auto age = std::max(std::chrono::seconds(0), now - event.when);
    if (age > params_.horizon) continue;
    const double w = std::exp2(-static_cast<double>(age.count()) / static_cast<double>(params_.half_life.count()));
    const double strength = event.skipped ? params_.skip_push : params_.play_pull;
    if (strength <= 0.0 || w <= 0.0) continue;
    auto [known, fresh] = songs_.try_emplace(event.path);
    if (fresh) {
      auto path = mpd_library_path(base, event.path);
      if (path) known->second = pool.find(path->native());
    }
    const std::optional<CandidatePool::Index> song = known->second;
    if (!song) continue;
    if (!near_.contains(*song) && measured++ >= params_.measure_at_once) continue;
    std::vector<float>& sums = event.skipped ? push : pull;
    if (sums.empty()) sums.assign(pool.size(), 0.0f);
    for (const auto& [i, p] : neighbourhood(pool, *song)) {
      // A song heard draws its neighbours nearer, never itself: the history
      // holds it back, and once that gives way it must not come back first.
      if (!event.skipped && i == *song) continue;
      sums[i] += static_cast<float>(strength * w) * p;
    }
  }
  if (push.empty() && pull.empty()) return {};
  std::vector<float> factor(pool.size(), 1.0f);
  const auto floor = static_cast<float>(params_.floor);
  for (std::size_t i = 0; i < factor.size(); ++i) {
    float f = 1.0f;
    if (!push.empty()) f += push[i];
    if (!pull.empty()) f -= pull[i];
    factor[i] = std::max(floor, f);
  }
  return factor;
}

}  // namespace velmix
