#pragma once
// CandidatePool: the analysed songs the service can queue, held once in
// memory in a compact form, so that choosing the next songs reads no
// database. Only what choosing needs is kept: the path below MPD's music
// folder, the features in the blocks the distance metrics measure, the
// duration, and the tags the duplicate check and the spacing rules compare
// (artist and title always, album artist and album only when a gap is set),
// as length-prefixed bytes in one buffer. The rules' exclusions are decided
// once, from the stored tags, when the pool is made. Rebuilt whole when the
// library or the rules change. Not thread-safe.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velmix/config/library.h"
#include "velmix/error.h"
#include "velmo/core/song_candidates.h"
#include "velmo/playlist/playlist.h"
#include "velmo/playlist/rules.h"

namespace velmix {

class CandidatePool {
 public:
  using Index = uint32_t;

  CandidatePool() = default;
  // Every song analysed with the configuration's features version that
  // lies under MPD's music folder, read from the packed listing.
  static Result<CandidatePool> load(AppLibrary& library, const velmo::PlaylistRules& rules);
  // The pool of these candidates below the music folder `base`; the others
  // (which MPD could never be asked to play) are left out. The candidates
  // are only read: the caller frees them.
  static Result<CandidatePool> from_candidates(const velmo::SongCandidates& songs, const std::filesystem::path& base,
                                               const velmo::PlaylistRules& rules);

  std::size_t size() const { return durations_.size(); }
  // How many songs of the pool the rules' exclusions leave out.
  std::size_t ruled_out() const { return ruled_out_count_; }
  // The song of a library path (the music folder, then the file); none when
  // the pool has no such song.
  std::optional<Index> find(std::string_view path) const;
  // The song at an index, rebuilt from what the pool keeps: the path, the
  // kept tags (invalid UTF-8 replaced), the duration, the features and, for
  // a track of a CUE sheet, its sheet. Tags not kept are absent.
  velmo::LibrarySong song(Index i) const;
  // The song's features as a vector, for building a metric.
  velmo::FeatureVector features(Index i) const;

  // The songs neither excluded by the caller nor by the rules, closest first
  // to the seeds together (the sum of their distances, as the playlists
  // measure), lazily: each next() takes the closest song left in log(pool)
  // steps after one pass that measures every song. Refers to the pool,
  // which must outlive it and stay unchanged meanwhile.
  velmo::SongIteratorPtr closest(std::span<const Index> seeds, const std::vector<bool>& excluded,
                                 const velmo::DistanceMetricBuilder& builder) const;

 private:
  // The texts kept of a song, in their order in the buffer; a field that
  // is not kept takes no byte at all.
  enum Field : std::size_t { PATH, ARTIST, TITLE, ALBUM_ARTIST, ALBUM, CUE_PATH, FIELD_COUNT };
  using Texts = std::array<std::optional<std::string_view>, FIELD_COUNT>;

  Texts texts(Index i) const;
  // The part of a library path below the music folder; none when the path
  // is not below it. `scratch` holds the text when it had to be made.
  std::optional<std::string_view> relative(std::string_view path, std::string& scratch) const;

  std::filesystem::path base_;
  std::string prefix_;  // the music folder's path ending in one "/"
  std::array<bool, FIELD_COUNT> kept_{};
  std::vector<char> text_;           // per song, each kept field: its length + 1 (0: none), then its bytes
  std::vector<uint32_t> starts_;     // per song: where its fields begin in text_
  std::vector<uint32_t> durations_;  // milliseconds
  std::vector<float> blocks_;        // features, DISTANCE_LANES songs a block
  std::vector<Index> by_path_;       // indices sorted by relative path
  std::vector<bool> ruled_out_;      // per song: left out by the rules' exclusions
  std::size_t ruled_out_count_ = 0;
};

}  // namespace velmix
