// The choice of songs from a pool: ranking, the rules and the draw.

#include "velmo/playlist/choice.h"

#include <algorithm>
#include <numeric>
#include <utility>

#include "velmo/core/log.h"
#include "velmo/core/text.h"
#include "velmo/playlist/timbre_order.h"

namespace velmo {
namespace {

std::optional<std::string> lossy(const std::optional<std::string_view>& text) {
  if (!text) return std::nullopt;
  return to_utf8_lossy(*text);
}

// The ranking's order: the smaller distance first, then the song listed
// first; a distance that is not a number after every number.
struct Closer {
  const std::vector<float>* keys;
  bool operator()(PoolChoice::Index a, PoolChoice::Index b) const {
    if (distance_less((*keys)[a], (*keys)[b])) return true;
    if (distance_less((*keys)[b], (*keys)[a])) return false;
    return a < b;
  }
};

}  // namespace

PoolChoice::PoolChoice(const CandidatePool& pool, const DistanceMetricBuilder& builder, ChoiceRequest request,
                       const PlaylistRules& rules, RulesContext context, std::vector<bool> available)
    : pool_(&pool),
      builder_(&builder),
      request_(std::move(request)),
      exclusions_(rules, std::move(context.music_folder), context.marks),
      spacing_(rules, context.before),
      variety_(std::max<std::size_t>(rules.variety, 1)),
      random_(rules.random_seed ? *rules.random_seed : std::random_device{}()),
      more_random_(rules.random_seed ? *rules.random_seed ^ 0x9e3779b97f4a7c15u : std::random_device{}()),
      report_(std::move(context.report)),
      available_(std::move(available)) {
  if (available_.empty()) available_.assign(pool.size(), true);
  if (request_.timbre) {
    for (Index i = 0; i < pool.size(); ++i) {
      if (!request_.timbre->model(i)) available_[i] = false;
    }
  }
  if (rules.prefer_rated) weigh_by_ = std::move(context.marks);
  if (request_.admit) admitted_.assign(pool.size(), 0);
  if (request_.follow) {
    // Every step measures the songs still in play, and only them: packed in
    // blocks of their own, the last place filling a place that empties.
    place_of_.assign(pool.size(), 0);
    for (Index i = 0; i < pool.size(); ++i) {
      if (!available_[i]) continue;
      place_of_[i] = static_cast<Index>(order_.size());
      order_.push_back(i);
    }
    // The packed features are made for the second step (see
    // rank_by_features): a choice of one step, as most top-ups are, never
    // copies the pool.
  }
  if (!request_.match_exclusions || exclusions_.empty()) return;
  checked_.assign(pool.size(), 0);
  // Measured from its own songs, a choice must not meet an excluded song
  // among the closest: the pool loses them all at once.
  if (request_.follow) {
    for (Index i = 0; i < pool.size(); ++i) {
      if (available_[i]) (void)drops(i);
    }
  }
}

void PoolChoice::after(const Song& song, bool counted) {
  if (!counted) spacing_.push(song);
  last_ = unlike(song);
  if (request_.timbre) last_model_ = request_.timbre->model(song.path.native());
  if (request_.follow) {
    ranked_ = false;
    return;
  }
  // The songs looked at ahead stay ranked: what they are measured against
  // changed with the song that came.
  std::erase_if(seen_, [&](const Seen& seen) {
    if (!duplicates(seen.index)) return false;
    leave(seen.index);
    return true;
  });
  for (Seen& seen : seen_) seen.shortfall = spacing_.shortfall(seen.keys);
}

void PoolChoice::leave(Index i) {
  if (!available_[i]) return;
  available_[i] = false;
  if (!request_.follow) return;
  const std::size_t place = place_of_[i];
  const std::size_t last = order_.size() - 1;
  if (place != last) {
    if (packed_) {
      for (std::size_t f = 0; f < NUMBER_FEATURES; ++f)
        features_[block_index(place, f)] = features_[block_index(last, f)];
    }
    order_[place] = order_[last];
    place_of_[order_[place]] = static_cast<Index>(place);
  }
  order_.pop_back();
}

void PoolChoice::pass(const Song& song) { after(song, false); }
void PoolChoice::follow(const Song& song) { after(song, true); }

// Excluded songs leave for good, counted by their rule.
bool PoolChoice::excluded(Index i) {
  if (checked_.empty() || checked_[i]) return false;
  checked_[i] = 1;
  const auto rule = exclusions_.match(*pool_, i);
  if (!rule) return false;
  if (report_) ++report_->excluded[static_cast<std::size_t>(*rule)];
  leave(i);
  return true;
}

// Excluded songs and duplicates of the song before leave for good.
bool PoolChoice::drops(Index i) {
  if (excluded(i)) return true;
  if (aim_) {
    // A path's step passes a duplicate over; a later step may take it.
    return duplicates(i) || (step_unlike_ && request_.dedup && duplicates(i, *step_unlike_));
  }
  if (duplicates(i)) {
    leave(i);
    return true;
  }
  return false;
}

PoolChoice::Unlike PoolChoice::unlike(const Song& song) {
  return Unlike{song.analysis.as_arr1(), song.title, song.artist};
}

bool PoolChoice::duplicates(Index i) const { return request_.dedup && last_ && duplicates(i, *last_); }

bool PoolChoice::duplicates(Index i, const Unlike& other) const {
  // A distance that is not a number compares false: never a duplicate.
  if (euclidean_distance(other.features, pool_->features(i)) < request_.dedup_threshold) return true;
  if (!other.title || !other.artist) return false;
  const SongCandidates::Texts texts = pool_->texts(i);
  return texts[SongCandidates::TITLE] && texts[SongCandidates::ARTIST] &&
         lossy(texts[SongCandidates::TITLE]) == other.title && lossy(texts[SongCandidates::ARTIST]) == other.artist;
}

void PoolChoice::rank() {
  if (ranked_) return;
  if (request_.ranking) {
    // The caller's ranking is pulled as it is, once for the playlist.
    ranked_ = true;
    return;
  }
  if (request_.timbre) {
    rank_by_timbre(first_step_ && (!request_.first.empty() || !request_.timbre_first.empty()));
  } else {
    rank_by_features();
  }
  if (!request_.stretch.empty()) {
    if (request_.follow) {
      for (const Index i : order_) keys_[i] *= request_.stretch[i];
    } else {
      for (std::size_t i = 0; i < keys_.size(); ++i) keys_[i] *= request_.stretch[i];
    }
  }
  seen_.clear();
  heap_.clear();
  heaped_ = false;
  stage_ = Stage::Fresh;
  ranked_ = true;
}

void PoolChoice::rank_by_timbre(bool first) {
  std::vector<std::size_t> references;
  if (first) {
    references = request_.timbre_first;
  } else {
    if (last_model_) references.push_back(*last_model_);
    references.insert(references.end(), request_.timbre_also.begin(), request_.timbre_also.end());
  }
  unmeasured_ = references.empty();
  keys_.resize(pool_->size());
  const PoolTimbre& timbre = *request_.timbre;
  const TimbreOrder& order = timbre.order();
  // The sum over the references, as the metrics sum over theirs.
  auto key = [&](Index i) {
    const std::size_t model = *timbre.model(i);
    float sum = 0.0f;
    for (std::size_t r : references) sum += order.distance(r, model);
    return sum;
  };
  if (request_.follow) {
    for (const Index i : order_) keys_[i] = key(i);
  } else {
    for (Index i = 0; i < pool_->size(); ++i) {
      if (available_[i]) keys_[i] = key(i);
    }
  }
}

void PoolChoice::rank_by_features() {
  std::vector<FeatureVector> references;
  if (aim_) {
    references.push_back(*aim_);
  } else if (first_step_ && !request_.first.empty()) {
    references = request_.first;
  } else {
    if (last_) references.push_back(last_->features);
    references.insert(references.end(), request_.also.begin(), request_.also.end());
  }
  keys_.resize(pool_->size());
  const auto metric = builder_->build(references);
  if (request_.follow && !packed_ && !measured_once_) {
    // The first step measures the whole pool in place; the songs not in
    // play are not pulled (pull_closest walks order_ alone).
    measured_once_ = true;
    metric->block_distances(pool_->blocks(), keys_);
  } else if (request_.follow) {
    if (!packed_) pack();
    distances_.resize(order_.size());
    metric->block_distances(std::span<const float>(features_).first(block_values(order_.size())), distances_);
    for (std::size_t p = 0; p < order_.size(); ++p) keys_[order_[p]] = distances_[p];
  } else {
    metric->block_distances(pool_->blocks(), keys_);
  }
}

void PoolChoice::pack() {
  features_.assign(block_values(order_.size()), 0.0f);
  const std::span<const float> blocks = pool_->blocks();
  for (std::size_t p = 0; p < order_.size(); ++p) {
    for (std::size_t f = 0; f < NUMBER_FEATURES; ++f) features_[block_index(p, f)] = blocks[block_index(order_[p], f)];
  }
  packed_ = true;
}

bool PoolChoice::pull() {
  for (;;) {
    std::optional<Index> next;
    if (request_.ranking) {
      while (!next) {
        const std::optional<Index> given = request_.ranking();
        if (!given) return false;
        if (*given < available_.size() && available_[*given]) next = given;
      }
    } else if (request_.follow) {
      next = pull_closest();
      if (!next) return false;
    } else {
      if (!heaped_) {
        heaped_ = true;
        heap_.clear();
        for (Index i = 0; i < pool_->size(); ++i) {
          if (available_[i]) heap_.push_back(i);
        }
        heap_made_ = false;
      }
      if (!heap_made_) {
        std::ranges::make_heap(heap_, [&](Index a, Index b) { return Closer{&keys_}(b, a); });
        heap_made_ = true;
      }
      while (!heap_.empty() && !next) {
        std::ranges::pop_heap(heap_, [&](Index a, Index b) { return Closer{&keys_}(b, a); });
        const Index i = heap_.back();
        heap_.pop_back();
        if (available_[i]) next = i;
      }
      if (!next) return false;
    }
    // Admitted where the exclusions are weighed, before the duplicates:
    // a song left out by what admit() knows counts as an excluded one does.
    if (excluded(*next)) continue;
    if (request_.admit && !admitted_[*next]) {
      if (!request_.admit(*next)) {
        leave(*next);
        continue;
      }
      admitted_[*next] = 1;
    }
    if (drops(*next)) continue;
    Spacing::Keys keys;
    if (!spacing_.empty()) {
      const SongCandidates::Texts t = pool_->texts(*next);
      keys = Spacing::keys_of(lossy(t[SongCandidates::ARTIST]), lossy(t[SongCandidates::ALBUM_ARTIST]),
                              lossy(t[SongCandidates::ALBUM]));
    }
    const std::size_t shortfall = spacing_.shortfall(keys);
    seen_.push_back({*next, std::move(keys), shortfall});
    return true;
  }
}

std::optional<PoolChoice::Index> PoolChoice::pull_closest() {
  const Closer closer{&keys_};
  switch (stage_) {
    case Stage::Fresh: {
      // Most steps take the closest song: one pass finds it.
      stage_ = Stage::First;
      std::optional<Index> closest;
      for (const Index i : order_) {
        if (!closest || closer(i, *closest)) closest = i;
      }
      if (closest) first_ = *closest;
      return closest;
    }
    case Stage::First:
      // A step that looks further (variety, gaps, duplicates) most often
      // needs a few more: one more pass keeps the closest few, in order
      // (the one already pulled among them unless it left since).
      best_.resize(std::min<std::size_t>(order_.size(), 2 * variety_ + 32));
      std::partial_sort_copy(order_.begin(), order_.end(), best_.begin(), best_.end(), closer);
      best_next_ = 0;
      stage_ = Stage::Few;
      [[fallthrough]];
    case Stage::Few:
      while (best_next_ < best_.size()) {
        const Index i = best_[best_next_++];
        if (available_[i] && i != first_) return i;
      }
      if (best_.empty()) return std::nullopt;
      // Beyond those, a heap of the others.
      heap_.clear();
      for (const Index i : order_) {
        if (closer(best_.back(), i)) heap_.push_back(i);
      }
      std::ranges::make_heap(heap_, [&](Index a, Index b) { return closer(b, a); });
      stage_ = Stage::Heap;
      [[fallthrough]];
    case Stage::Heap:
      while (!heap_.empty()) {
        std::ranges::pop_heap(heap_, [&](Index a, Index b) { return closer(b, a); });
        const Index i = heap_.back();
        heap_.pop_back();
        if (available_[i]) return i;
      }
      return std::nullopt;
  }
  return std::nullopt;
}

const PoolChoice::Seen* PoolChoice::at(std::size_t position) {
  rank();
  if (unmeasured_) return nullptr;
  while (seen_.size() <= position) {
    if (!pull()) return nullptr;
  }
  return &seen_[position];
}

std::vector<PoolChoice::Index> PoolChoice::offers(std::size_t n) {
  std::vector<std::size_t> chosen;   // positions in seen_, in the order drawn
  std::vector<std::size_t> fitting;  // positions of songs that keep the gaps, not drawn yet
  std::size_t looked = 0;            // positions looked at so far
  for (std::size_t k = 0; k < n; ++k) {
    // Each draw is next()'s: among the `variety` closest that keep the gaps
    // and are not drawn yet.
    for (; fitting.size() < variety_; ++looked) {
      const Seen* seen = at(looked);
      if (!seen) break;
      if (seen->shortfall == 0) fitting.push_back(looked);
    }
    if (fitting.empty()) break;
    // The first draw takes the generator a playlist's next song takes, so
    // that the first offer is the song next() would give; the others use
    // a generator of their own.
    std::mt19937_64& random = k == 0 ? random_ : more_random_;
    const std::size_t pick = fitting.size() == 1 ? 0
                             : weigh_by_         ? pick_by_rating(fitting, random)
                                                 : random() % fitting.size();
    chosen.push_back(fitting[pick]);
    fitting.erase(fitting.begin() + static_cast<std::ptrdiff_t>(pick));
  }
  // After the first, the offers follow the ranking's order.
  if (chosen.size() > 2) std::sort(chosen.begin() + 1, chosen.end());
  if (chosen.size() < n) {
    // Too few keep the gaps: those breaking them least complete the offers.
    std::vector<std::pair<std::size_t, std::size_t>> breaking;  // shortfall, position
    for (std::size_t position = 0; const Seen* seen = at(position); ++position) {
      if (seen->shortfall != 0) breaking.emplace_back(seen->shortfall, position);
    }
    std::ranges::sort(breaking);
    for (std::size_t k = 0; chosen.size() < n && k < breaking.size(); ++k) chosen.push_back(breaking[k].second);
  }
  std::vector<Index> out;
  out.reserve(chosen.size());
  for (std::size_t position : chosen) out.push_back(seen_[position].index);
  return out;
}

// One of the positions, each with a chance in proportion to its song's
// rating weight.
std::size_t PoolChoice::pick_by_rating(const std::vector<std::size_t>& positions, std::mt19937_64& random) const {
  std::vector<uint64_t> weights;
  weights.reserve(positions.size());
  uint64_t total = 0;
  for (std::size_t position : positions) {
    const auto it = weigh_by_->find(pool_->path(seen_[position].index));
    weights.push_back(rating_weight(it == weigh_by_->end() ? nullptr : &it->second));
    total += weights.back();
  }
  uint64_t ticket = random() % total;
  std::size_t pick = 0;
  while (ticket >= weights[pick]) ticket -= weights[pick++];
  return pick;
}

void PoolChoice::take(Index i) {
  auto it = std::ranges::find(seen_, i, &Seen::index);
  std::size_t shortfall = 0;
  if (it != seen_.end()) {
    shortfall = it->shortfall;
    seen_.erase(it);
  }
  leave(i);
  if (shortfall > 0) count_broken_gap(report_.get(), logged_);
  first_step_ = false;
  const LibrarySong song = pool_->song(i);
  after(song.song, false);
}

std::optional<PoolChoice::Index> PoolChoice::next() {
  const std::vector<Index> chosen = offers(1);
  if (chosen.empty()) return std::nullopt;
  take(chosen.front());
  return chosen.front();
}

std::optional<PoolChoice::Index> PoolChoice::next_towards(const FeatureVector& aim, const Song* unlike_song) {
  aim_ = aim;
  if (unlike_song) step_unlike_ = unlike(*unlike_song);
  ranked_ = false;
  const std::optional<Index> chosen = next();
  aim_.reset();
  step_unlike_.reset();
  return chosen;
}

namespace {

class ChoiceIterator final : public SongIterator {
 public:
  ChoiceIterator(std::shared_ptr<const CandidatePool> pool, std::unique_ptr<PoolChoice> choice)
      : pool_(std::move(pool)), choice_(std::move(choice)) {}
  std::optional<LibrarySong> next() override {
    const auto i = choice_->next();
    if (!i) return std::nullopt;
    return pool_->song(*i);
  }

 private:
  std::shared_ptr<const CandidatePool> pool_;
  std::unique_ptr<PoolChoice> choice_;
};

}  // namespace

SongIteratorPtr choice_songs(std::shared_ptr<const CandidatePool> pool, std::unique_ptr<PoolChoice> choice) {
  return std::make_unique<ChoiceIterator>(std::move(pool), std::move(choice));
}

}  // namespace velmo
