// Song playlists: the two orderings, the deduplication and the library
// playlist that chains them.

#include "velmo/playlist/playlist.h"

#include <algorithm>
#include <numeric>
#include <unordered_set>
#include <utility>

namespace velmo {

namespace {

// Copies a song's features into a reusable vector, so that measuring a whole
// pool allocates nothing per song.
void load_features(const Analysis& analysis, FeatureVector& into) {
  const auto& values = analysis.values();
  std::copy(values.begin(), values.end(), into.data());
}

std::vector<FeatureVector> feature_vectors(const std::vector<LibrarySong>& songs) {
  std::vector<FeatureVector> vectors;
  vectors.reserve(songs.size());
  for (const LibrarySong& song : songs) vectors.push_back(song.song.analysis.as_arr1());
  return vectors;
}

// Candidates closest first, by key and then by position. The order is a
// heap of positions, made in linear time; each next() takes its top, so a
// caller that takes the first N songs of a large pool pays N steps of
// log(pool) instead of a sort of the whole pool and a rearrangement of the
// songs (which were most of a closest-first playlist).
class ClosestSongIterator final : public SongIterator {
 public:
  ClosestSongIterator(SongCandidates songs, std::vector<float> keys)
      : songs_(std::move(songs)), keys_(std::move(keys)), heap_(songs_.size()) {
    std::iota(heap_.begin(), heap_.end(), std::size_t{0});
    std::make_heap(heap_.begin(), heap_.end(), After{&keys_});
  }

  std::optional<LibrarySong> next() override {
    if (heap_.empty()) return std::nullopt;
    std::pop_heap(heap_.begin(), heap_.end(), After{&keys_});
    const std::size_t chosen = heap_.back();
    heap_.pop_back();
    return songs_.take(chosen);
  }

 private:
  // Whether position a comes after position b: a larger key, or an equal
  // one further down the candidates. The heap's top is then the first song.
  struct After {
    const std::vector<float>* keys;
    bool operator()(std::size_t a, std::size_t b) const {
      if (distance_less((*keys)[b], (*keys)[a])) return true;
      if (distance_less((*keys)[a], (*keys)[b])) return false;
      return a > b;
    }
  };

  SongCandidates songs_;
  std::vector<float> keys_;
  std::vector<std::size_t> heap_;
};

// The given songs, then whatever the rest yields.
class ChainSongIterator final : public SongIterator {
 public:
  ChainSongIterator(std::vector<LibrarySong> front, SongIteratorPtr rest)
      : front_(std::move(front)), rest_(std::move(rest)) {}
  std::optional<LibrarySong> next() override {
    if (position_ < front_.size()) return std::move(front_[position_++]);
    return rest_->next();
  }

 private:
  std::vector<LibrarySong> front_;
  std::size_t position_ = 0;
  SongIteratorPtr rest_;
};

bool same_title_and_artist(const Song& a, const Song& b) {
  return a.title && a.artist && b.title && b.artist && *a.title == *b.title && *a.artist == *b.artist;
}

class DedupSongIterator final : public SongIterator {
 public:
  DedupSongIterator(SongIteratorPtr input, float threshold, const DistanceMetricBuilder& builder)
      : input_(std::move(input)), threshold_(threshold), builder_(&builder) {}

  std::optional<LibrarySong> next() override {
    std::optional<LibrarySong> current = take_next();
    if (!current) return std::nullopt;
    const FeatureVector reference = current->song.analysis.as_arr1();
    while (true) {
      if (!peeked_) peeked_ = input_->next();
      if (!peeked_) return current;
      // One metric per comparison: building is a copy of one vector.
      const auto metric = builder_->build(std::span(&reference, 1));
      const float distance = metric->distance(peeked_->song.analysis.as_arr1());
      // A NaN distance compares false, so it never counts as close.
      const bool duplicate = distance < threshold_ || same_title_and_artist(current->song, peeked_->song);
      if (!duplicate) return current;
      peeked_.reset();
    }
  }

 private:
  std::optional<LibrarySong> take_next() {
    if (peeked_) return std::exchange(peeked_, std::nullopt);
    return input_->next();
  }

  SongIteratorPtr input_;
  std::optional<LibrarySong> peeked_;  // the input's next song, looked at but not produced
  float threshold_;
  const DistanceMetricBuilder* builder_;
};

}  // namespace

std::vector<LibrarySong> take(SongIterator& songs, std::size_t n) {
  std::vector<LibrarySong> out;
  while (out.size() < n) {
    auto song = songs.next();
    if (!song) break;
    out.push_back(std::move(*song));
  }
  return out;
}

std::vector<LibrarySong> collect(SongIterator& songs) {
  std::vector<LibrarySong> out;
  while (auto song = songs.next()) out.push_back(std::move(*song));
  return out;
}

SongIteratorPtr closest_to_songs(const std::vector<LibrarySong>& seeds, SongCandidates candidates,
                                 const DistanceMetricBuilder& builder) {
  const auto metric = builder.build(feature_vectors(seeds));
  std::vector<float> keys(candidates.size());
  FeatureVector features(static_cast<Eigen::Index>(NUMBER_FEATURES));
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    load_features(candidates.analysis(i), features);
    keys[i] = metric->distance(features);
  }
  return std::make_unique<ClosestSongIterator>(std::move(candidates), std::move(keys));
}

SongToSongIterator::SongToSongIterator(SongCandidates pool, std::vector<FeatureVector> vectors,
                                       const DistanceMetricBuilder& builder)
    : songs_(std::move(pool)),
      order_(songs_.size()),
      remaining_(songs_.size()),
      vectors_(std::move(vectors)),
      metric_builder_(&builder) {
  // Every step measures the whole pool: packed in blocks, the features stay
  // in cache where the songs themselves (a few hundred bytes each) would
  // not, and a block's songs are measured side by side.
  features_.assign(block_values(songs_.size()), 0.0f);
  distances_.resize(songs_.size());
  for (std::size_t k = 0; k < songs_.size(); ++k) {
    const auto& values = songs_.analysis(k).values();
    for (std::size_t i = 0; i < NUMBER_FEATURES; ++i) *value_at(k, i) = values[i];
    order_[k] = k;
  }
}

float* SongToSongIterator::value_at(std::size_t place, std::size_t i) {
  return features_.data() + block_index(place, i);
}

std::optional<LibrarySong> SongToSongIterator::next() {
  if (remaining_ == 0) return std::nullopt;
  const auto metric = metric_builder_->build(vectors_);
  const std::span<float> distances = std::span<float>(distances_).first(remaining_);
  metric->block_distances(std::span<const float>(features_).first(block_values(remaining_)), distances);
  // The first song with the smallest distance in pool order: the smallest
  // distance, and among equal ones the song given first.
  std::size_t best = 0;
  for (std::size_t k = 1; k < remaining_; ++k) {
    if (distance_less(distances[k], distances[best]) ||
        (!distance_less(distances[best], distances[k]) && order_[k] < order_[best])) {
      best = k;
    }
  }
  LibrarySong chosen = songs_.take(order_[best]);
  // The last place fills the chosen one's: the pool shrinks without moving
  // the rest, and the order it was given in stays in order_.
  const std::size_t last = --remaining_;
  if (best != last) {
    for (std::size_t i = 0; i < NUMBER_FEATURES; ++i) *value_at(best, i) = *value_at(last, i);
    order_[best] = order_[last];
  }
  vectors_.assign(1, chosen.song.analysis.as_arr1());
  return chosen;
}

std::unique_ptr<SongToSongIterator> song_to_song(const std::vector<LibrarySong>& seeds, SongCandidates candidates,
                                                 const DistanceMetricBuilder& builder) {
  return std::make_unique<SongToSongIterator>(std::move(candidates), feature_vectors(seeds), builder);
}

SongIteratorPtr dedup_playlist_custom_distance(SongIteratorPtr songs, std::optional<float> threshold,
                                               const DistanceMetricBuilder& builder) {
  return std::make_unique<DedupSongIterator>(std::move(songs), threshold.value_or(DEFAULT_DEDUP_THRESHOLD), builder);
}

SongIteratorPtr chain_songs(std::vector<LibrarySong> seeds, SongIteratorPtr rest) {
  return std::make_unique<ChainSongIterator>(std::move(seeds), std::move(rest));
}

}  // namespace velmo
