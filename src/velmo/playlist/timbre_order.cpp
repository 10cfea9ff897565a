#include "velmo/playlist/timbre_order.h"

#include <algorithm>
#include <numeric>
#include <optional>
#include <utility>

namespace velmo {
TimbreOrder::TimbreOrder(std::vector<StoredTimbre> stored) {
  space_.reserve(stored.size());
  for (StoredTimbre& s : stored) add(std::move(s));
  finish();
}

namespace {
// Models made ready a batch at a time: few enough held aside, enough for
// the threads of TimbreSpace::add.
constexpr std::size_t BATCH = 1 << 15;
}  // namespace

void TimbreOrder::add(StoredTimbre&& stored) {
  const std::size_t i = spreads_.size();
  pending_.push_back(stored.model);
  spreads_.push_back(stored.spread.value_or(DistanceSpread{}));
  if (!stored.spread) unmeasured_.push_back(i);
  by_path_.emplace(std::move(stored.path), i);
  if (pending_.size() >= BATCH) {
    space_.add(pending_);
    pending_.clear();
  }
}

void TimbreOrder::finish() {
  space_.add(pending_);
  std::vector<TimbreModel>().swap(pending_);
  const auto measured = distance_spreads(space_, SPREAD_SAMPLE, unmeasured_);
  for (std::size_t k = 0; k < unmeasured_.size(); ++k) spreads_[unmeasured_[k]] = measured[k];
  std::vector<std::size_t>().swap(unmeasured_);
}

std::optional<std::size_t> TimbreOrder::find(std::string_view path) const {
  auto it = by_path_.find(std::string(path));
  if (it == by_path_.end()) return std::nullopt;
  return it->second;
}

void measure_by_timbre(const TimbreOrderPtr& order, ChoiceRequest& request, const CandidatePool& pool,
                       const std::vector<LibrarySong>& seeds) {
  auto timbre = std::make_shared<const PoolTimbre>(order, pool);
  request.timbre_first.clear();
  for (const LibrarySong& seed : seeds) {
    if (auto i = order->find(seed.song.path.native())) request.timbre_first.push_back(*i);
  }
  // Nothing is measured, so nothing left out for want of a model, when no
  // seed has one.
  if (request.timbre_first.empty()) {
    order->counted(0, seeds.size());
  } else {
    order->counted(timbre->without(), 0);
  }
  request.timbre = std::move(timbre);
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
