// Seeds, stops and the queue's songs around a new playlist.

#include "velmix/compose/seeds.h"

#include <fmt/format.h>

#include <algorithm>

#include "velmo/core/song.h"
#include "velmo/core/text.h"

namespace velmix {
namespace {

// Takes the error out of a Result that has already been tested as failed, so that a function with
// another value type can return it. The error is moved, so the Result must not be read for it
// afterwards.
template <class T>
std::unexpected<Error> fail(Result<T>& result) {
  return std::unexpected(std::move(result.error()));
}

// The library paths of MPD songs (queue entries or a stored playlist's).
Result<void> append_mpd_paths(MPDLibrary& library, const std::vector<MpdSong>& songs, std::vector<std::string>& out) {
  // Stops at the first song that has no path and leaves the earlier ones in `out`. The callers
  // then return the error and drop the list, so a partial one is never used.
  for (const MpdSong& song : songs) {
    auto path = library.mpd_to_velmo_path(song);
    if (!path) return fail(path);
    out.push_back(velmo::to_utf8_lossy(path->native()));
  }
  return {};
}

}  // namespace

Error not_in_database(std::string_view which, const MpdSong& song) {
  return Error(fmt::format("{}, '{}', is not in velmix's database. Run `velmix update` to analyse it, and try again.",
                           which, song.file));
}

std::string given_path(const std::filesystem::path& base, const std::string& text) {
  // With the base /music, "a/b.flac" becomes "/music/a/b.flac", while "/music/a/b.flac" is kept.
  // An absolute path elsewhere also stays itself, since joining an absolute path replaces the
  // base.
  std::string path = text.find(base.native()) != std::string::npos ? text : (base / text).native();
  return velmo::to_utf8_lossy(path);
}

Result<std::vector<std::string>> seed_paths(MPDLibrary& library, MpdClient& mpd, const ComposeRequest& request,
                                            const std::optional<MpdSong>& current) {
  const std::filesystem::path& base = library.library().config().mpd_base_path;
  std::vector<std::string> paths;
  // The order of these blocks is the order of the seeds. An empty queue or stored playlist is an
  // error of its own, even when other sources have already given paths.
  for (const std::string& text : request.from_songs) paths.push_back(given_path(base, text));
  if (request.from_queue) {
    auto queue = mpd.playlist_info();
    if (!queue) return fail(queue);
    if (queue->empty()) return error("MPD's queue is empty: there is no song in it to make the playlist from.");
    if (auto ok = append_mpd_paths(library, *queue, paths); !ok) return fail(ok);
  }
  if (request.from_playlist) {
    auto songs = mpd.list_playlist(*request.from_playlist);
    if (!songs) {
      return std::unexpected(Error(fmt::format("MPD has no stored playlist {} to make the playlist from",
                                               velmo::path_to_quoted(*request.from_playlist)))
                                 .caused_by(songs.error()));
    }
    if (songs->empty()) {
      return error(fmt::format("The stored playlist {} is empty: there is no song in it to make the playlist from.",
                               velmo::path_to_quoted(*request.from_playlist)));
    }
    if (auto ok = append_mpd_paths(library, *songs, paths); !ok) return fail(ok);
  }
  // The sources above fail rather than add nothing, so an empty list here means that none of them
  // was asked for. Tag seeds are found later, by tag_seeds, and must keep the current song out.
  // Without a current song the result is an empty list, not an error.
  if (paths.empty() && current && !has_tag_seeds(request)) {
    auto path = library.mpd_to_velmo_path(*current);
    if (!path) return fail(path);
    paths.push_back(velmo::to_utf8_lossy(path->native()));
  }
  std::unordered_set<std::string> seen;
  // insert reports false for a path already seen, so the first of equal paths keeps its place: a,
  // b, a becomes a, b. The set is captured by reference because the algorithm may copy the
  // predicate, and the copies must share it.
  std::erase_if(paths, [&](const std::string& path) { return !seen.insert(path).second; });
  return paths;
}

bool has_tag_seeds(const ComposeRequest& request) {
  return !request.from_artists.empty() || !request.from_albums.empty() || !request.from_genres.empty();
}

Result<std::vector<std::size_t>> songs_of_tags(const TagNames& names, std::size_t count,
                                               const std::function<bool(const velmo::Exclusions&, std::size_t)>& match,
                                               std::string_view purpose) {
  // Each name is matched alone, as an exclusion of that one name would be,
  // so that a name matching nothing is told apart from the others.
  struct Name {
    // Points into the caller's lists, which TagNames only refers to, so it is valid for the length
    // of the call.
    const std::string* text;
    const char* option;
    const char* tag;
    // Which list of the rules the name goes into, and so which tag it is compared with. One loop
    // can then serve artists, albums and genres.
    std::vector<std::string> velmo::PlaylistRules::*list;
  };
  std::vector<Name> all;
  for (const auto& text : names.artists) {
    all.push_back({&text, "--from-artist", "artist", &velmo::PlaylistRules::exclude_artist});
  }
  for (const auto& text : names.albums) {
    all.push_back({&text, "--from-album", "album", &velmo::PlaylistRules::exclude_album});
  }
  for (const auto& text : names.genres) {
    all.push_back({&text, "--from-genre", "genre", &velmo::PlaylistRules::exclude_genre});
  }
  // One flag for each index, so that a song matched by several names comes out once and in order.
  // If an artist matches 2 and 0 and a genre matches 2 and 3, the result is 0, 2, 3.
  std::vector<bool> seed(count, false);
  for (const Name& name : all) {
    velmo::PlaylistRules rules;
    (rules.*name.list).push_back(*name.text);
    const velmo::Exclusions matches(rules, names.base);
    // Counts matches of this name alone, including songs that an earlier name has already flagged.
    // A name is refused only when it matches nothing at all, not when it adds nothing new.
    bool any = false;
    for (std::size_t i = 0; i < count; ++i) {
      if (!match(matches, i)) continue;
      seed[i] = true;
      any = true;
    }
    if (!any) {
      return error(
          fmt::format("No analysed song has the {} '{}' given with {}: there is nothing to {}. Names are matched "
                      "whole, letter case aside.",
                      name.tag, velmo::printable(*name.text), name.option, purpose));
    }
  }
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < seed.size(); ++i) {
    if (seed[i]) out.push_back(i);
  }
  return out;
}

Result<std::vector<std::size_t>> tag_seeds(const ComposeRequest& request, const velmo::SongCandidates& candidates,
                                           const std::filesystem::path& base) {
  // The braces make a temporary that refers to the request's lists and to `base`; it lasts until
  // the call returns, and the result holds only indices.
  return songs_of_tags(
      {request.from_artists, request.from_albums, request.from_genres, base}, candidates.size(),
      [&](const velmo::Exclusions& matches, std::size_t i) { return matches.match(candidates, i).has_value(); },
      "make the playlist from");
}

Result<std::vector<velmo::LibrarySong>> stored_songs(MPDLibrary& library, const std::vector<std::string>& paths) {
  std::vector<velmo::LibrarySong> songs;
  for (const std::string& path : paths) {
    auto song = lift(library.library().find_song_from_path(path));
    if (!song) return fail(song);
    // Two different failures: above, the lookup itself went wrong; here it worked and found no
    // song. One missing song fails the whole list, so a result has exactly one song for each path.
    if (!*song) {
      return error(fmt::format("The song {} could not be found in velmix's library. Please analyze it, and try again.",
                               velmo::path_to_quoted(path)));
    }
    songs.push_back(std::move(**song));
  }
  return songs;
}

Result<std::vector<velmo::Song>> library_tags(MPDLibrary& library, std::span<const MpdSong> songs) {
  std::vector<velmo::Song> tags;
  for (const MpdSong& song : songs) {
    auto stored = library.mpd_to_velmo_song(song);
    if (!stored) return fail(stored);
    // An empty Song takes the place of one not stored, so that tags[i] still belongs to songs[i].
    tags.push_back(*stored ? std::move((*stored)->song) : velmo::Song{});
  }
  return tags;
}

Result<std::vector<velmo::Song>> queued_tags_before(MPDLibrary& library, MpdClient& mpd, std::size_t end,
                                                    std::size_t reach) {
  auto queue = mpd.playlist_info();
  if (!queue) return fail(queue);
  // Both ends are clamped, as the unsigned subtraction below would wrap otherwise. With 10 songs
  // queued, end 7 and reach 3 give positions 4 to 6; end 2 and reach 5 give 0 and 1.
  end = std::min(end, queue->size());
  const std::size_t begin = end - std::min(end, reach);
  return library_tags(library, std::span<const MpdSong>(*queue).subspan(begin, end - begin));
}

Result<std::unordered_set<std::string>> songs_to_come(MPDLibrary& library, MpdClient& mpd,
                                                      const std::optional<MpdSong>& current) {
  // No position is passed on both when no song is current and when the current one carries none.
  auto queue = mpd.playlist_info_from(first_to_come(current ? current->pos : std::nullopt));
  if (!queue) return fail(queue);
  std::vector<std::string> paths;
  if (auto ok = append_mpd_paths(library, *queue, paths); !ok) return fail(ok);
  return std::unordered_set<std::string>(paths.begin(), paths.end());
}

}  // namespace velmix
