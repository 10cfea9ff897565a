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
void load_features(const LibrarySong& song, FeatureVector& into) {
  const auto& values = song.song.analysis.values();
  std::copy(values.begin(), values.end(), into.data());
}

std::vector<FeatureVector> feature_vectors(const std::vector<LibrarySong>& songs) {
  std::vector<FeatureVector> vectors;
  vectors.reserve(songs.size());
  for (const LibrarySong& song : songs) vectors.push_back(song.song.analysis.as_arr1());
  return vectors;
}

// Songs already in their final order.
class VectorSongIterator final : public SongIterator {
 public:
  explicit VectorSongIterator(std::vector<LibrarySong> songs) : songs_(std::move(songs)) {}
  std::optional<LibrarySong> next() override {
    if (position_ == songs_.size()) return std::nullopt;
    return std::move(songs_[position_++]);
  }

 private:
  std::vector<LibrarySong> songs_;
  std::size_t position_ = 0;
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

SongIteratorPtr closest_to_songs(const std::vector<LibrarySong>& seeds, std::vector<LibrarySong> candidates,
                                 const DistanceMetricBuilder& builder) {
  const auto metric = builder.build(feature_vectors(seeds));
  std::vector<float> keys(candidates.size());
  FeatureVector features(static_cast<Eigen::Index>(NUMBER_FEATURES));
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    load_features(candidates[i], features);
    keys[i] = metric->distance(features);
  }
  // Sort positions by key; the stable sort keeps ties in candidate order.
  std::vector<std::size_t> order(candidates.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return distance_less(keys[a], keys[b]); });
  // Rearrange in place (position j takes the song at order[j]), following
  // each cycle of the permutation, so the songs are never held twice.
  const std::size_t done = candidates.size();
  for (std::size_t start = 0; start < candidates.size(); ++start) {
    if (order[start] == done) continue;
    LibrarySong first = std::move(candidates[start]);
    std::size_t j = start;
    while (true) {
      const std::size_t from = order[j];
      order[j] = done;
      if (from == start) {
        candidates[j] = std::move(first);
        break;
      }
      candidates[j] = std::move(candidates[from]);
      j = from;
    }
  }
  return std::make_unique<VectorSongIterator>(std::move(candidates));
}

SongToSongIterator::SongToSongIterator(std::vector<LibrarySong> pool, std::vector<FeatureVector> vectors,
                                       const DistanceMetricBuilder& builder)
    : songs_(std::move(pool)), pool_(songs_.size()), vectors_(std::move(vectors)), metric_builder_(&builder) {
  std::iota(pool_.begin(), pool_.end(), std::size_t{0});
  // Every step reads the features of the whole pool: packed, they stay in
  // cache where the songs themselves (a few hundred bytes each) would not.
  features_.reserve(songs_.size() * NUMBER_FEATURES);
  for (const LibrarySong& song : songs_) {
    const auto& values = song.song.analysis.values();
    features_.insert(features_.end(), values.begin(), values.end());
  }
}

std::optional<LibrarySong> SongToSongIterator::next() {
  if (pool_.empty()) return std::nullopt;
  const auto metric = metric_builder_->build(vectors_);
  FeatureVector features(static_cast<Eigen::Index>(NUMBER_FEATURES));
  // The first song with the smallest distance: a later one wins only when
  // strictly closer.
  std::size_t best = 0;
  float best_distance = 0.0f;
  for (std::size_t k = 0; k < pool_.size(); ++k) {
    const float* packed = features_.data() + pool_[k] * NUMBER_FEATURES;
    for (std::size_t i = 0; i < NUMBER_FEATURES; ++i) features[static_cast<Eigen::Index>(i)] = packed[i];
    const float distance = metric->distance(features);
    if (k == 0 || distance_less(distance, best_distance)) {
      best = k;
      best_distance = distance;
    }
  }
  LibrarySong chosen = std::move(songs_[pool_[best]]);
  pool_.erase(pool_.begin() + static_cast<std::ptrdiff_t>(best));
  vectors_.assign(1, chosen.song.analysis.as_arr1());
  return chosen;
}

std::unique_ptr<SongToSongIterator> song_to_song(const std::vector<LibrarySong>& seeds,
                                                 std::vector<LibrarySong> candidates,
                                                 const DistanceMetricBuilder& builder) {
  return std::make_unique<SongToSongIterator>(std::move(candidates), feature_vectors(seeds), builder);
}

SongIteratorPtr dedup_playlist_custom_distance(SongIteratorPtr songs, std::optional<float> threshold,
                                               const DistanceMetricBuilder& builder) {
  return std::make_unique<DedupSongIterator>(std::move(songs), threshold.value_or(DEFAULT_DEDUP_THRESHOLD), builder);
}

Result<SongIteratorPtr> playlist_from_custom(Library<Config, FFmpeg>& library,
                                             const std::vector<std::string>& seed_paths,
                                             const DistanceMetricBuilder& builder, const PlaylistOrdering& ordering,
                                             bool dedup) {
  // The seeds, in the order of their paths.
  std::vector<LibrarySong> seeds;
  seeds.reserve(seed_paths.size());
  for (const std::string& path : seed_paths) {
    auto song = library.song_from_path(path);
    if (!song) return std::unexpected(std::move(song.error()));
    seeds.push_back(std::move(*song));
  }

  // Every analysed song but the seeds themselves, in id order.
  auto songs = library.analyzed_songs();
  if (!songs) return std::unexpected(std::move(songs.error()));
  const std::unordered_set<std::string> seed_set(seed_paths.begin(), seed_paths.end());
  std::erase_if(*songs, [&](const LibrarySong& song) { return seed_set.contains(path_to_display(song.song.path)); });

  SongIteratorPtr ordered = ordering(seeds, std::move(*songs), builder);
  SongIteratorPtr playlist = std::make_unique<ChainSongIterator>(std::move(seeds), std::move(ordered));
  if (dedup) playlist = dedup_playlist_custom_distance(std::move(playlist), std::nullopt, builder);
  return playlist;
}

}  // namespace velmo
