#pragma once
// Song playlists: orderings of candidate songs by closeness to seed songs,
// the deduplication of near-identical neighbours, and the playlist of a
// library built from both.
//
// Playlists are lazy iterators: a caller that takes the first N songs pays
// for those N (beyond the work each ordering states it does up front).

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "velmo/core/error.h"
#include "velmo/core/library_song.h"
#include "velmo/core/song_candidates.h"
#include "velmo/playlist/distance.h"

namespace velmo {

// A lazy sequence of songs. Single pass; not thread-safe; one owner.
class SongIterator {
 public:
  virtual ~SongIterator() = default;
  // The next song, or nothing once the sequence is over (and on every later call).
  virtual std::optional<LibrarySong> next() = 0;
};
using SongIteratorPtr = std::unique_ptr<SongIterator>;

// Up to n songs from the iterator, in order; takes only what it returns (and
// whatever the iterator itself must look ahead).
std::vector<LibrarySong> take(SongIterator& songs, std::size_t n);
// Every remaining song of the iterator.
std::vector<LibrarySong> collect(SongIterator& songs);

// All candidates, closest first to the metric built from every seed (with
// several seeds: by the sum of the distances to them). Each key is computed
// once, here; each next() then takes the closest song left, in log(pool)
// steps, and makes only the song it returns. Ties keep candidate order, and a
// distance that is not a number sorts after every number.
SongIteratorPtr closest_to_songs(const std::vector<LibrarySong>& seeds, SongCandidates candidates,
                                 const DistanceMetricBuilder& builder);

// Song to song: the first song is the candidate closest to all seeds
// together, every later one the remaining candidate closest to the song
// produced before it. Each next() costs one pass of distances over the
// remaining songs; nothing is computed ahead, and only the song returned is
// made. Ties go to the earliest song in candidate order; a distance that is
// not a number loses to every number.
SongIteratorPtr song_to_song(const std::vector<LibrarySong>& seeds, SongCandidates candidates,
                             const DistanceMetricBuilder& builder);

// An ordering as playlist_from_custom applies it: seeds, candidates (taken
// over; pass a copy to keep yours) and the builder the iterator measures with.
// The returned iterator refers to the builder, which must outlive it.
// A list of songs converts to candidates and back, so an ordering written
// for std::vector<LibrarySong> candidates is one too.
//
// Playlists choose from a candidate pool under the rules (see
// velmo/playlist/choice.h). closest_to_songs and song_to_song are known by
// name: the pool ranks by them itself, song to song measuring each song
// from the one chosen before; any other ordering's songs rank the pool.
class TimbreOrder;

class PlaylistOrdering {
 public:
  using Function = SongIteratorPtr (*)(const std::vector<LibrarySong>&, SongCandidates, const DistanceMetricBuilder&);
  using Custom = std::function<SongIteratorPtr(const std::vector<LibrarySong>& seeds, SongCandidates candidates,
                                               const DistanceMetricBuilder& builder)>;
  enum class Kind { Closest, SongToSong, Custom };

  PlaylistOrdering() : PlaylistOrdering(closest_to_songs) {}
  // Implicit, so that a function or a lambda reads as an ordering.
  PlaylistOrdering(Function function)  // NOLINT(google-explicit-constructor)
      : kind_(function == &closest_to_songs ? Kind::Closest
              : function == &song_to_song   ? Kind::SongToSong
                                            : Kind::Custom),
        custom_(function) {}
  template <class F>
  requires(!std::is_convertible_v<F, Function> && std::is_constructible_v<Custom, F>)
      PlaylistOrdering(F function)  // NOLINT(google-explicit-constructor)
      : kind_(Kind::Custom), custom_(std::move(function)) {}

  // Closest to the seeds, or with follow song to song, measured by the
  // songs' timbre models (velmo/playlist/timbre_order.h) instead of the
  // metric; the pool ranks by it itself.
  static PlaylistOrdering by_timbre(std::shared_ptr<const TimbreOrder> order, bool follow) {
    PlaylistOrdering ordering(follow ? &song_to_song : &closest_to_songs);
    ordering.timbre_ = std::move(order);
    return ordering;
  }
  // The timbre models it measures by; none for the metric.
  const std::shared_ptr<const TimbreOrder>& timbre() const { return timbre_; }

  Kind kind() const { return kind_; }
  SongIteratorPtr operator()(const std::vector<LibrarySong>& seeds, SongCandidates candidates,
                             const DistanceMetricBuilder& builder) const {
    return custom_(seeds, std::move(candidates), builder);
  }

 private:
  Kind kind_;
  Custom custom_;
  std::shared_ptr<const TimbreOrder> timbre_;
};

// The distance under which a following song counts as a duplicate.
inline constexpr float DEFAULT_DEDUP_THRESHOLD = 0.05f;

// Drops the songs that directly follow a song S and duplicate it: closer to S
// than the threshold by the Euclidean distance (0.05 when none is given; a
// distance that is not a number is never closer), or with the same title and
// the same artist as S (both present on both). "Nearly the same sound" is one
// thing whatever metric ordered the songs, so the builder plays no part in
// it. A run of followers is always compared with S itself. Lazy: looks one
// song ahead of what it has produced. Takes over the input.
SongIteratorPtr dedup_playlist_custom_distance(SongIteratorPtr songs, std::optional<float> threshold,
                                               const DistanceMetricBuilder& builder);

// The seeds in their order, then the songs of rest.
SongIteratorPtr chain_songs(std::vector<LibrarySong> seeds, SongIteratorPtr rest);

// The seeds chained before the ordering's songs, deduplicated when dedup is
// set: through a candidate pool for the orderings it knows.
SongIteratorPtr seeds_then_ordering(std::vector<LibrarySong> seeds, SongCandidates candidates,
                                    const DistanceMetricBuilder& builder, const PlaylistOrdering& ordering, bool dedup);

// The stored songs of the seed paths in their order (the first missing one
// is the error), and every other song analysed with the configuration's
// features version, in id order. L is a Library (velmo/library).
template <class L>
Result<std::pair<std::vector<LibrarySong>, SongCandidates>> seeds_and_candidates(
    L& library, const std::vector<std::string>& seed_paths) {
  std::vector<LibrarySong> seeds;
  seeds.reserve(seed_paths.size());
  for (const std::string& path : seed_paths) {
    auto song = library.song_from_path(path);
    if (!song) return std::unexpected(std::move(song.error()));
    seeds.push_back(std::move(*song));
  }
  const std::unordered_set<std::string> seed_set(seed_paths.begin(), seed_paths.end());
  auto songs = library.analyzed_candidates_except(seed_set);
  if (!songs) return std::unexpected(std::move(songs.error()));
  return std::pair{std::move(seeds), std::move(*songs)};
}

// The playlist of a library from seed paths: the seeds (see
// seeds_and_candidates), then the other songs in the given ordering;
// deduplicated with the default threshold when dedup is set. The database is
// read before this returns; the result refers to builder, which must outlive
// it, and not to the library.
template <class L>
Result<SongIteratorPtr> playlist_from_custom(L& library, const std::vector<std::string>& seed_paths,
                                             const DistanceMetricBuilder& builder, const PlaylistOrdering& ordering,
                                             bool dedup) {
  auto songs = seeds_and_candidates(library, seed_paths);
  if (!songs) return std::unexpected(std::move(songs.error()));
  return seeds_then_ordering(std::move(songs->first), std::move(songs->second), builder, ordering, dedup);
}

}  // namespace velmo
