#pragma once
// Album playlists: a group of songs (one album) followed by the other albums
// of the library, closest average sound first, each album in track order.
// An album is its title alone: songs of different artists that share a
// title are one album; songs without a title belong to no album.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmo/core/error.h"
#include "velmo/core/library_song.h"

namespace velmo {

// The group's songs in their order, then the pool's albums by the Euclidean
// distance of their mean feature vector to the group's mean, closest first
// (albums at exactly equal distance in the order their first song appears in
// the pool), each album's songs by compare_track_numbers, stably. Pool songs
// equal to a group song are left out, as are pool songs without an album.
// Takes over both lists. Fails (provider error "Mean of empty slice") when
// the group is empty.
Result<std::vector<LibrarySong>> closest_album_to_group(std::vector<LibrarySong> group, std::vector<LibrarySong> pool);

// Orders two track numbers: when both texts (an absent one as "") read as
// signed 32-bit decimal integers, as numbers; otherwise as optional texts, an
// absent one first and two texts byte by byte. Returns <0, 0 or >0.
int compare_track_numbers(const std::optional<std::string>& a, const std::optional<std::string>& b);

// Keeps the leading songs of `album` and those of at most n further albums of
// an ordering made by closest_album_to_group: every change of album value
// (absent equals absent) counts, and the (n+1)-th ends the list.
void keep_albums(std::vector<LibrarySong>& ordered, std::string_view album, std::size_t n);

// The album's analysed songs (by track number, then id) followed by the songs
// of at most n further albums in closest_album_to_group's order; with n = 0
// the album alone. Fails with "target album was not found in the database."
// when no song of the configuration's features version carries the title, and
// with the database's error. L is a Library (velmo/library).
template <class L>
Result<std::vector<LibrarySong>> album_playlist_from(L& library, std::string_view album, std::size_t n) {
  auto group = library.album_songs(album);
  if (!group) return std::unexpected(std::move(group.error()));
  if (group->empty()) return provider_error("target album was not found in the database.");
  auto pool = library.analyzed_songs();
  if (!pool) return std::unexpected(std::move(pool.error()));
  auto ordered = closest_album_to_group(std::move(*group), std::move(*pool));
  if (!ordered) return std::unexpected(std::move(ordered.error()));
  keep_albums(*ordered, album, n);
  return ordered;
}

}  // namespace velmo
