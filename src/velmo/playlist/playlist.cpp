// Song playlists: the two orderings, the deduplication and the library
// playlist that chains them.

#include "velmo/playlist/playlist.h"

#include "velmo/playlist/choice.h"

#include <algorithm>
#include <numeric>
#include <unordered_set>
#include <utility>

namespace velmo {

namespace {

// The given songs, then whatever the rest yields.
class ChainSongIterator final : public SongIterator {
 public:
  ChainSongIterator(std::vector<LibrarySong> front, SongIteratorPtr rest)
      : front_(std::move(front)), rest_(std::move(rest)) {}
  // Songs are moved out of front_, so position_ only goes forward. The rest is first asked once
  // the front is used up, and must not be null.
  std::optional<LibrarySong> next() override {
    if (position_ < front_.size()) return std::move(front_[position_++]);
    return rest_->next();
  }

 private:
  std::vector<LibrarySong> front_;
  std::size_t position_ = 0;
  SongIteratorPtr rest_;
};

// A missing title or artist matches nothing, so two untagged songs are not duplicates by this
// test. The comparison is exact, letter case included.
bool same_title_and_artist(const Song& a, const Song& b) {
  return a.title && a.artist && b.title && b.artist && *a.title == *b.title && *a.artist == *b.artist;
}

// Each next() reads ahead to the first song that is not a duplicate and keeps it in peeked_ as the
// start of the next call. For S, a copy of S, then T, the first call drops the copy and returns S,
// and the second starts from T.
class DedupSongIterator final : public SongIterator {
 public:
  DedupSongIterator(SongIteratorPtr input, float threshold) : input_(std::move(input)), threshold_(threshold) {}

  std::optional<LibrarySong> next() override {
    std::optional<LibrarySong> current = take_next();
    if (!current) return std::nullopt;
    // The reference stays the same while followers are dropped. With threshold 0.05 and songs at
    // 0, 0.04 and 0.08 along one feature, the second goes but the third stays, though it is only
    // 0.04 from the second.
    const FeatureVector reference = current->song.analysis.as_arr1();
    while (true) {
      if (!peeked_) peeked_ = input_->next();
      if (!peeked_) return current;
      const float distance = euclidean_distance(reference, peeked_->song.analysis.as_arr1());
      // A NaN distance compares false, so it never counts as close.
      const bool duplicate = distance < threshold_ || same_title_and_artist(current->song, peeked_->song);
      if (!duplicate) return current;
      peeked_.reset();
    }
  }

 private:
  std::optional<LibrarySong> take_next() {
    // The exchange empties peeked_; a plain move would leave it holding a moved-from song, which
    // the next call would take for a real one.
    if (peeked_) return std::exchange(peeked_, std::nullopt);
    return input_->next();
  }

  SongIteratorPtr input_;
  std::optional<LibrarySong> peeked_;  // the input's next song, looked at but not produced
  float threshold_;
};

}  // namespace

std::vector<LibrarySong> take(SongIterator& songs, std::size_t n) {
  std::vector<LibrarySong> out;
  // The size is tested before next() is called, so no extra song is drawn from the iterator and
  // lost once n are taken.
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

namespace {

std::vector<FeatureVector> feature_vectors(const std::vector<LibrarySong>& songs) {
  std::vector<FeatureVector> vectors;
  vectors.reserve(songs.size());
  for (const LibrarySong& song : songs) vectors.push_back(song.song.analysis.as_arr1());
  return vectors;
}

SongIteratorPtr ordered(const std::vector<LibrarySong>& seeds, SongCandidates candidates,
                        const DistanceMetricBuilder& builder, bool follow) {
  auto pool = std::make_shared<const CandidatePool>(std::move(candidates));
  ChoiceRequest request;
  request.first = feature_vectors(seeds);
  request.follow = follow;
  // The choice is built on *pool before the pointer is handed on; moving the pointer leaves the
  // pool itself where it is.
  auto choice = std::make_unique<PoolChoice>(*pool, builder, std::move(request), PlaylistRules{}, RulesContext{});
  return choice_songs(std::move(pool), std::move(choice));
}

}  // namespace

SongIteratorPtr closest_to_songs(const std::vector<LibrarySong>& seeds, SongCandidates candidates,
                                 const DistanceMetricBuilder& builder) {
  return ordered(seeds, std::move(candidates), builder, false);
}

SongIteratorPtr song_to_song(const std::vector<LibrarySong>& seeds, SongCandidates candidates,
                             const DistanceMetricBuilder& builder) {
  return ordered(seeds, std::move(candidates), builder, true);
}

SongIteratorPtr dedup_playlist_custom_distance(SongIteratorPtr songs, std::optional<float> threshold,
                                               const DistanceMetricBuilder& /*builder*/) {
  // A threshold of zero or less leaves only the title and artist test, as no distance is below it.
  return std::make_unique<DedupSongIterator>(std::move(songs), threshold.value_or(DEFAULT_DEDUP_THRESHOLD));
}

SongIteratorPtr chain_songs(std::vector<LibrarySong> seeds, SongIteratorPtr rest) {
  return std::make_unique<ChainSongIterator>(std::move(seeds), std::move(rest));
}

}  // namespace velmo
