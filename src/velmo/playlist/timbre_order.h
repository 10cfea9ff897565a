#pragma once
// Playlists by timbre: the orderings of velmo/playlist/playlist.h with the
// timbre models' mutual proximity (velmo/core/timbre_space.h) in place of a
// distance between feature vectors. Candidates without a model are left
// out; the deduplication that follows still compares the features.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmo/core/library_song.h"
#include "velmo/core/song_candidates.h"
#include "velmo/core/timbre.h"
#include "velmo/core/timbre_space.h"
#include "velmo/playlist/choice.h"
#include "velmo/playlist/playlist.h"
#include "velmo/playlist/pool.h"

namespace velmo {

class TimbreOrder {
 public:
  // Takes the library's models (Library::timbre_models); a spread not yet
  // measured is measured here, over the same even sample as the stored ones.
  explicit TimbreOrder(std::vector<StoredTimbre> stored);
  // The same made song by song (Library::each_timbre_model): add each, then
  // finish once before the order is used.
  TimbreOrder() = default;
  void add(StoredTimbre&& stored);
  void finish();

  // Of the last measure: candidates left out for want of a model, and seeds
  // without one.
  std::size_t left_out() const { return left_out_; }
  std::size_t seeds_without_model() const { return seeds_without_; }
  std::size_t models() const { return space_.size(); }

  // Mutual proximity of two songs by their index here.
  float distance(std::size_t a, std::size_t b) const {
    return mutual_proximity(space_.distance(a, b), spreads_[a], spreads_[b]);
  }
  // The index of a stored path, if it has a model.
  std::optional<std::size_t> find(std::string_view path) const;
  // Records what the last measure left out.
  void counted(std::size_t left_out, std::size_t seeds_without) const {
    left_out_ = left_out;
    seeds_without_ = seeds_without;
  }

 private:
  std::string_view path(std::size_t i) const {
    const std::size_t start = i == 0 ? 0 : path_ends_[i - 1];
    return std::string_view(paths_).substr(start, path_ends_[i] - start);
  }

  TimbreSpace space_;
  std::vector<std::size_t> unmeasured_;
  std::vector<DistanceSpread> spreads_;
  // The songs' paths end to end, and where each ends: a few bytes a song
  // beyond the path itself, at a million songs a tenth of a node map.
  std::string paths_;
  std::vector<std::size_t> path_ends_;
  // Open addressing over the paths' hashes, made by finish(): per slot a
  // song's index, or NO_SONG; at least twice as many slots as songs.
  static constexpr uint32_t NO_SONG = UINT32_MAX;
  std::vector<uint32_t> slots_;
  mutable std::size_t left_out_ = 0;
  mutable std::size_t seeds_without_ = 0;
};

// An order shared by the choices that measure by it.
using TimbreOrderPtr = std::shared_ptr<const TimbreOrder>;

// Makes a choice from the pool measure by the order (ChoiceRequest::timbre)
// from the seeds' models, and counts on the order what it leaves out (see
// TimbreOrder::left_out): the candidates without a model, and the seeds
// when none has one.
void measure_by_timbre(const TimbreOrderPtr& order, ChoiceRequest& request, const CandidatePool& pool,
                       const std::vector<LibrarySong>& seeds);

// The timbre models of a candidate pool's songs, for a choice that
// measures by timbre (ChoiceRequest::timbre): per pool song the index of
// its model in the order. Shares the order; the pool is only read.
class PoolTimbre {
 public:
  PoolTimbre(std::shared_ptr<const TimbreOrder> order, const CandidatePool& pool);

  const TimbreOrder& order() const { return *order_; }
  // The model of pool song i; none when it has none.
  std::optional<std::size_t> model(CandidatePool::Index i) const {
    if (models_[i] == NONE) return std::nullopt;
    return models_[i];
  }
  // The model of a song by its library path.
  std::optional<std::size_t> model(std::string_view path) const { return order_->find(path); }
  // How many of the pool's songs have no model.
  std::size_t without() const { return without_; }

 private:
  static constexpr uint32_t NONE = UINT32_MAX;
  std::shared_ptr<const TimbreOrder> order_;
  std::vector<uint32_t> models_;
  std::size_t without_ = 0;
};

}  // namespace velmo
