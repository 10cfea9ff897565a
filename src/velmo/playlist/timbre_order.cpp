#include "velmo/playlist/timbre_order.h"

#include <algorithm>
#include <numeric>
#include <optional>
#include <utility>

namespace velmo {
namespace {

// Closest first under keys computed once: a sorted list taken in order.
class SortedTimbreSongs final : public SongIterator {
 public:
  SortedTimbreSongs(SongCandidates songs, std::vector<std::size_t> order)
      : songs_(std::move(songs)), order_(std::move(order)) {}
  std::optional<LibrarySong> next() override {
    if (at_ >= order_.size()) return std::nullopt;
    return songs_.take(order_[at_++]);
  }

 private:
  SongCandidates songs_;
  std::vector<std::size_t> order_;
  std::size_t at_ = 0;
};

// Song to song: each step measures the remaining candidates against the
// song produced before.
class FollowTimbreSongs final : public SongIterator {
 public:
  FollowTimbreSongs(const TimbreOrder& timbre, SongCandidates songs, std::vector<std::size_t> candidates,
                    std::vector<std::size_t> models, std::vector<std::size_t> references)
      : timbre_(&timbre),
        songs_(std::move(songs)),
        candidates_(std::move(candidates)),
        models_(std::move(models)),
        references_(std::move(references)) {}

  std::optional<LibrarySong> next() override {
    if (candidates_.empty() || references_.empty()) return std::nullopt;
    std::size_t best = 0;
    float best_key = 0.0f;
    for (std::size_t k = 0; k < candidates_.size(); ++k) {
      float key = 0.0f;
      for (std::size_t r : references_) key += timbre_->distance(r, models_[k]);
      if (k == 0 || key < best_key) best = k, best_key = key;
    }
    const std::size_t song = candidates_[best];
    references_ = {models_[best]};
    candidates_.erase(candidates_.begin() + static_cast<std::ptrdiff_t>(best));
    models_.erase(models_.begin() + static_cast<std::ptrdiff_t>(best));
    return songs_.take(song);
  }

 private:
  const TimbreOrder* timbre_;
  SongCandidates songs_;
  std::vector<std::size_t> candidates_;  // in candidate order
  std::vector<std::size_t> models_;      // each one's model
  std::vector<std::size_t> references_;
};

}  // namespace

TimbreOrder::TimbreOrder(std::vector<StoredTimbre> stored) {
  space_.reserve(stored.size());
  std::vector<std::size_t> unmeasured;
  for (std::size_t i = 0; i < stored.size(); ++i) {
    space_.add(stored[i].model);
    spreads_.push_back(stored[i].spread.value_or(DistanceSpread{}));
    if (!stored[i].spread) unmeasured.push_back(i);
    by_path_.emplace(std::move(stored[i].path), i);
  }
  const auto measured = distance_spreads(space_, SPREAD_SAMPLE, unmeasured);
  for (std::size_t k = 0; k < unmeasured.size(); ++k) spreads_[unmeasured[k]] = measured[k];
}

std::optional<std::size_t> TimbreOrder::find(std::string_view path) const {
  auto it = by_path_.find(std::string(path));
  if (it == by_path_.end()) return std::nullopt;
  return it->second;
}

SongIteratorPtr TimbreOrder::order(const std::vector<LibrarySong>& seeds, SongCandidates candidates,
                                   bool follow) const {
  std::vector<std::size_t> references;
  seeds_without_ = 0;
  for (const LibrarySong& seed : seeds) {
    if (auto i = find(seed.song.path.native())) {
      references.push_back(*i);
    } else {
      ++seeds_without_;
    }
  }
  std::vector<std::size_t> kept, models;
  for (std::size_t c = 0; c < candidates.size(); ++c) {
    if (auto i = find(candidates.path(c))) {
      kept.push_back(c);
      models.push_back(*i);
    }
  }
  left_out_ = candidates.size() - kept.size();
  if (references.empty()) kept.clear(), models.clear();
  if (follow) {
    return std::make_unique<FollowTimbreSongs>(*this, std::move(candidates), std::move(kept), std::move(models),
                                               std::move(references));
  }
  std::vector<float> keys(kept.size(), 0.0f);
  for (std::size_t k = 0; k < kept.size(); ++k)
    for (std::size_t r : references) keys[k] += distance(r, models[k]);
  std::vector<std::size_t> order(kept.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
  for (std::size_t& o : order) o = kept[o];
  return std::make_unique<SortedTimbreSongs>(std::move(candidates), std::move(order));
}

PoolTimbre::PoolTimbre(std::shared_ptr<const TimbreOrder> order, const CandidatePool& pool)
    : order_(std::move(order)), models_(pool.size(), NONE) {
  for (CandidatePool::Index i = 0; i < pool.size(); ++i) {
    if (auto m = order_->find(pool.path(i))) {
      models_[i] = static_cast<uint32_t>(*m);
    } else {
      ++without_;
    }
  }
}

}  // namespace velmo
