// Album playlists.

#include "velmo/playlist/album.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "velmo/playlist/distance.h"

namespace velmo {

namespace {

// A signed 32-bit decimal: an optional sign, then digits only.
std::optional<int32_t> parse_i32(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  int32_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

// Per-feature mean in single precision: the rows summed in order, then
// divided by their count.
Result<FeatureVector> mean_of(const std::vector<LibrarySong*>& songs) {
  if (songs.empty()) return provider_error("Mean of empty slice");
  FeatureVector sum = FeatureVector::Zero(static_cast<Eigen::Index>(NUMBER_FEATURES));
  for (const LibrarySong* song : songs) {
    const auto& values = song->song.analysis.values();
    for (std::size_t i = 0; i < NUMBER_FEATURES; ++i) sum[static_cast<Eigen::Index>(i)] += values[i];
  }
  const float count = static_cast<float>(songs.size());
  for (Eigen::Index i = 0; i < sum.size(); ++i) sum[i] /= count;
  return sum;
}

// A stable merge sort that stays well defined for any comparator: the track
// comparison mixes numeric and text order, which need not be transitive
// ("9" < "10" < "1a" < "9"), and std::stable_sort promises nothing then.
template <class T, class Less>
void merge_sort(std::vector<T>& items, Less less) {
  std::vector<T> buffer(items.size());
  for (std::size_t width = 1; width < items.size(); width *= 2) {
    for (std::size_t lo = 0; lo < items.size(); lo += 2 * width) {
      const std::size_t mid = std::min(lo + width, items.size());
      const std::size_t hi = std::min(lo + 2 * width, items.size());
      std::size_t i = lo, j = mid, out = lo;
      // Takes from the right only when strictly less: equal items keep their order.
      while (i < mid && j < hi)
        buffer[out++] = less(items[j], items[i]) ? std::move(items[j++]) : std::move(items[i++]);
      while (i < mid) buffer[out++] = std::move(items[i++]);
      while (j < hi) buffer[out++] = std::move(items[j++]);
    }
    std::swap(items, buffer);
  }
}

}  // namespace

int compare_track_numbers(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  const auto na = parse_i32(a.value_or(std::string()));
  const auto nb = parse_i32(b.value_or(std::string()));
  if (na && nb) return *na < *nb ? -1 : (*na > *nb ? 1 : 0);
  if (!a || !b) return static_cast<int>(a.has_value()) - static_cast<int>(b.has_value());
  const int c = a->compare(*b);  // char_traits<char>::compare is byte-wise unsigned
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

Result<std::vector<LibrarySong>> closest_album_to_group(std::vector<LibrarySong> group, std::vector<LibrarySong> pool) {
  // The pool without the group's own songs (equal in every field of the song).
  std::unordered_set<std::string> group_paths;
  for (const LibrarySong& song : group) group_paths.insert(song.song.path.native());
  std::erase_if(pool, [&](const LibrarySong& candidate) {
    if (!group_paths.contains(candidate.song.path.native())) return false;
    return std::any_of(group.begin(), group.end(), [&](const LibrarySong& g) { return g.song == candidate.song; });
  });

  // The pool's albums in order of first appearance, with their songs in pool order.
  struct Album {
    std::vector<LibrarySong*> songs;  // into pool
    float distance = 0.0f;
  };
  std::vector<Album> albums;
  std::unordered_map<std::string, std::size_t> album_index;
  for (LibrarySong& song : pool) {
    if (!song.song.album) continue;
    auto [it, inserted] = album_index.try_emplace(*song.song.album, albums.size());
    if (inserted) albums.emplace_back();
    albums[it->second].songs.push_back(&song);
  }

  std::vector<LibrarySong*> group_songs;
  for (LibrarySong& song : group) group_songs.push_back(&song);
  auto group_mean = mean_of(group_songs);
  if (!group_mean) return std::unexpected(std::move(group_mean.error()));

  for (Album& album : albums) {
    auto mean = mean_of(album.songs);
    if (!mean) return std::unexpected(std::move(mean.error()));
    album.distance = euclidean_distance(*group_mean, *mean);
  }
  std::stable_sort(albums.begin(), albums.end(),
                   [](const Album& a, const Album& b) { return distance_less(a.distance, b.distance); });

  std::vector<LibrarySong> result;
  result.reserve(group.size() + pool.size());
  for (LibrarySong& song : group) result.push_back(std::move(song));
  for (Album& album : albums) {
    merge_sort(album.songs, [](const LibrarySong* a, const LibrarySong* b) {
      return compare_track_numbers(a->song.track_number, b->song.track_number) < 0;
    });
    for (LibrarySong* song : album.songs) result.push_back(std::move(*song));
  }
  return result;
}

void keep_albums(std::vector<LibrarySong>& ordered, std::string_view album, std::size_t n) {
  std::optional<std::string> current{std::string(album)};
  std::size_t changes = 0;
  std::size_t keep = 0;
  for (const LibrarySong& song : ordered) {
    if (song.song.album != current) {
      if (++changes > n) break;
      current = song.song.album;
    }
    ++keep;
  }
  ordered.erase(ordered.begin() + static_cast<std::ptrdiff_t>(keep), ordered.end());
}

}  // namespace velmo
