/*
 * Gives each timbre model an index shared by parallel arrays and finds it again through a hash
 * table over the paths. add() fills the arrays and finish() builds the table, so find() gives
 * nothing before that. measure_by_timbre() turns seed and pool paths into these indices for the
 * choice request.
 */
#include "velmo/playlist/timbre_order.h"

#include <algorithm>
#include <numeric>
#include <optional>
#include <utility>

namespace velmo {
TimbreOrder::TimbreOrder(std::vector<StoredTimbre> stored) {
  for (StoredTimbre& s : stored) add(std::move(s));
  finish();
}

void TimbreOrder::add(StoredTimbre&& stored) {
  const std::size_t i = spreads_.size();
  space_.add(stored.model);
  spreads_.push_back(stored.spread.value_or(DistanceSpread{}));
  // The default spread just pushed only holds the place, keeping the arrays in step until finish()
  // overwrites it.
  if (!stored.spread) unmeasured_.push_back(i);
  paths_ += stored.path;
  path_ends_.push_back(paths_.size());
}

void TimbreOrder::finish() {
  const auto measured = distance_spreads(space_, SPREAD_SAMPLE, unmeasured_);
  for (std::size_t k = 0; k < unmeasured_.size(); ++k) spreads_[unmeasured_[k]] = measured[k];
  std::vector<std::size_t>().swap(unmeasured_);
  paths_.shrink_to_fit();
  // A power of two lets a mask replace the modulo: 100 songs ask for 200 slots and get 256. The
  // free half ends every probe.
  std::size_t slots = 16;
  while (slots < 2 * spreads_.size()) slots *= 2;
  slots_.assign(slots, NO_SONG);
  for (std::size_t i = 0; i < spreads_.size(); ++i) {
    std::size_t at = std::hash<std::string_view>{}(path(i)) & (slots - 1);
    while (slots_[at] != NO_SONG) at = (at + 1) & (slots - 1);
    slots_[at] = static_cast<uint32_t>(i);
  }
}

std::optional<std::size_t> TimbreOrder::find(std::string_view path) const {
  // An empty table would make the mask wrap to all ones.
  if (slots_.empty()) return std::nullopt;
  const std::size_t mask = slots_.size() - 1;
  // Of two songs with the same path, the one added first is found.
  for (std::size_t at = std::hash<std::string_view>{}(path)&mask; slots_[at] != NO_SONG; at = (at + 1) & mask) {
    if (this->path(slots_[at]) == path) return slots_[at];
  }
  return std::nullopt;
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
      // The entry already holds NONE, so a miss is only counted.
      ++without_;
    }
  }
}

}  // namespace velmo
