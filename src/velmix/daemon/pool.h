#pragma once
// CandidatePool: every analysed song of the library, held once in memory in
// a compact form (the features in the blocks the distance metrics measure,
// the texts in one buffer), so that choosing the next songs reads no
// database. Rebuilt whole when the library changes. Not thread-safe.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velmix/config/library.h"
#include "velmix/error.h"
#include "velmo/playlist/playlist.h"

namespace velmix {

class CandidatePool {
 public:
  using Index = uint32_t;

  CandidatePool() = default;
  // Every song analysed with the configuration's features version.
  static Result<CandidatePool> load(AppLibrary& library);
  // The pool of these songs (tests, benchmarks).
  static Result<CandidatePool> from_songs(std::vector<velmo::LibrarySong> songs);

  std::size_t size() const { return durations_.size(); }
  // The song of a library path; none when the pool has no such song.
  std::optional<Index> find(std::string_view path) const;
  // The song at an index, rebuilt from the compact form (extra_info null).
  velmo::LibrarySong song(Index i) const;
  std::string_view path(Index i) const { return field(i, 0); }
  // The song's features as a vector, for building a metric.
  velmo::FeatureVector features(Index i) const;

  // The songs not excluded, closest first to the seeds together (the sum
  // of their distances, as the playlists measure), lazily: each next()
  // takes the closest song left in log(pool) steps after one pass that
  // measures every song. Refers to the pool, which must outlive it and stay
  // unchanged meanwhile.
  velmo::SongIteratorPtr closest(std::span<const Index> seeds, const std::vector<bool>& excluded,
                                 const velmo::DistanceMetricBuilder& builder) const;

 private:
  // Field k of song i: path, artist, title, album, album_artist,
  // track_number, genre.
  std::string_view field(Index i, int k) const;
  std::optional<std::string> optional_field(Index i, int k) const;
  Result<void> append(const velmo::LibrarySong& song);
  void finish();

  std::string text_;                 // each song's fields, each ended by a zero byte
  std::vector<uint32_t> starts_;     // per song: where its fields begin in text_
  std::vector<uint8_t> present_;     // per song: bit k set when field k is present
  std::vector<uint32_t> durations_;  // milliseconds
  std::vector<float> blocks_;        // features, DISTANCE_LANES songs a block
  std::vector<Index> by_path_;       // indices sorted by path
};

}  // namespace velmix
