#pragma once
// The library as the web page draws it: every analysed song, sorted by
// path, with its place on a 2-D map and the texts the page shows. A
// snapshot is made whole from the database and never changes; the server
// swaps in a new one when the library is read again.
//
// The map projects the similarity in force: the 20 features' principal
// plane, or by timbre the models' landmark MDS (timbre_plane.h), where a
// song without a model has no place and is left out of the map (though
// not out of the songs listed).

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmix/config/library.h"
#include "velmix/error.h"
#include "velmix/options/similarity.h"
#include "velmo/core/song_candidates.h"

namespace velmix::serve {

// The projection of the 20 features onto their two principal axes: the
// mean taken away, then the two eigenvectors of the covariance with the
// largest eigenvalues (each signed so that its largest component is
// positive, so the same library gives the same map). `features` holds
// `count` rows of velmo::NUMBER_FEATURES values; the result holds x then y
// for each row. Fewer than two songs lie at the origin.
std::vector<float> principal_plane(const std::vector<float>& features, std::size_t count);

class MapSnapshot {
 public:
  // Reads every analysed song of the library and projects it by that
  // similarity; by timbre, logs how many songs were left out for want of a
  // model.
  static Result<std::shared_ptr<const MapSnapshot>> load(AppLibrary& library,
                                                         Similarity similarity = Similarity::Features);

  std::size_t size() const { return order_.size(); }
  // The songs that have a place (the others are listed but not drawn).
  std::size_t placed() const { return placed_; }
  bool has_place(std::size_t rank) const { return !std::isnan(x(rank)); }
  // The songs by rank (0 to size() - 1, by path): its texts, its MPD file
  // (relative to the music folder, as MPD names it) and its place.
  velmo::SongCandidates::Texts texts(std::size_t rank) const { return songs_.texts(order_[rank]); }
  double seconds(std::size_t rank) const;
  std::string_view file(std::size_t rank) const {
    return std::string_view(files_).substr(file_starts_[rank], file_starts_[rank + 1] - file_starts_[rank]);
  }
  float x(std::size_t rank) const { return plane_[2 * order_[rank]]; }
  float y(std::size_t rank) const { return plane_[2 * order_[rank] + 1]; }

  // The packed map (see the manual), little-endian: a 16-byte header
  // ("VMAP", the format version 1, the count N of songs placed, the byte
  // length of the text block, 32-bit each), then six arrays of N 32-bit
  // values, the songs placed in rank order: x and y (float), the genre,
  // artist and album numbers (unsigned, indexes into the text block's
  // lists, where 0 is "none"), the duration in seconds (float); then the
  // text block, UTF-8 JSON {"genres": [...], "artists": [...], "albums":
  // [...], "titles": [...], "files": [...]}, the last two in the arrays'
  // order (a title null when absent).
  std::string packed() const;

 private:
  // Places the songs that have a timbre model; the others get NaN.
  Result<void> place_by_timbre(AppLibrary& library);

  velmo::SongCandidates songs_;
  std::vector<std::uint32_t> order_;  // candidate index by rank
  // The files by rank, one after the other (at a million songs a string
  // each took more than twice the room).
  std::string files_;
  std::vector<std::uint32_t> file_starts_;  // by rank, and the end
  std::vector<float> plane_;                // by candidate index; NaN: no place
  std::size_t placed_ = 0;
};

}  // namespace velmix::serve
