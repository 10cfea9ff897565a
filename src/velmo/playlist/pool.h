#pragma once
// CandidatePool: the analysed songs a playlist, the dialogue or the queue
// service chooses from, held once in memory. Each song keeps its stored
// texts (see SongCandidates), its duration and its features, laid out in
// the blocks the distance metrics measure side by side; a song is made into
// a LibrarySong only when it is handed out.
//
// A pool takes a listing whole (every text kept, paths as stored), or keeps
// only the songs below a music folder with their paths below it and only the
// tags choosing compares (see below_folder): what a long-running holder of a
// whole library needs, in some 150 bytes a song. Not thread-safe.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velmo/core/error.h"
#include "velmo/core/library_song.h"
#include "velmo/core/song_candidates.h"

namespace velmo {

class CandidatePool {
 public:
  using Index = uint32_t;

  CandidatePool() = default;
  // Every candidate of the listing, with every text; paths as stored.
  explicit CandidatePool(SongCandidates listing);
  // The candidates below the music folder `base` (the others could never
  // be played from it), each path kept below it, and of the tags only the
  // artist and title (for the duplicate check), the album artist (with
  // spacing) and the album (with an album gap), and the CUE sheet's path.
  // The listing is only read.
  static Result<CandidatePool> below_folder(const SongCandidates& listing, const std::filesystem::path& base,
                                            bool spacing, bool album_gap);

  std::size_t size() const { return texts_.size(); }
  bool empty() const { return size() == 0; }
  // The song's texts as kept: the path below the folder for a pool below
  // one, as stored otherwise; fields not kept are absent.
  SongCandidates::Texts texts(Index i) const { return texts_.texts(i); }
  // The song's whole path, as the library stores it.
  std::string path(Index i) const;
  Duration duration(Index i) const { return texts_.duration(i); }
  FeatureVector features(Index i) const;
  // The features of every song, DISTANCE_LANES songs a block (see
  // DistanceMetric::block_distances).
  std::span<const float> blocks() const { return blocks_; }
  // The song made: for a whole listing exactly what the library's row reader
  // makes of its row; for a pool below a folder, the kept tags only (invalid
  // UTF-8 replaced) and a CUE sheet's path without its audio file.
  LibrarySong song(Index i) const;
  // The song of a library path; in a pool below a folder, a path written
  // another way ("//", "/./") is found too. None when the pool has no such
  // song.
  std::optional<Index> find(std::string_view path) const;
  // The folder of a pool below one; empty for a whole listing.
  const std::filesystem::path& folder() const { return base_; }

 private:
  void lay_out_features(const SongCandidates& listing);
  void index_paths() const;
  // The part of a library path below the folder; none when it is not
  // below it. `scratch` holds the text when it had to be made.
  std::optional<std::string_view> relative(std::string_view path, std::string& scratch) const;

  SongCandidates texts_;
  std::filesystem::path base_;
  std::string prefix_;                  // the folder's path ending in one "/"; empty for a whole listing
  std::vector<float> blocks_;           // features, DISTANCE_LANES songs a block
  mutable std::vector<Index> by_path_;  // indices sorted by kept path, made by the first find
  mutable bool indexed_ = false;
};

}  // namespace velmo
