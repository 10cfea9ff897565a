// The API's endpoints.

#include "velmix/serve/api.h"

#include <fmt/format.h>
#include <malloc.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "velmix/compose/deliver.h"
#include "velmix/compose/output.h"
#include "velmix/compose/seeds.h"
#include "velmix/mpd/mapping.h"
#include "velmix/options/number.h"
#include "velmix/serve/playlist.h"
#include "velmo/core/text.h"

namespace velmix::serve {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;
using Body = nlohmann::json;
// Stands for "not measured", for songs that were named rather than chosen by closeness. NaN is
// unequal even to itself, so test for it with std::isnan, never with ==.
constexpr float kNoDistance = std::numeric_limits<float>::quiet_NaN();
// The highest limit api_songs accepts, which bounds the size of one reply; a larger library is
// read in pages by offset.
constexpr std::size_t kMostSongs = 10000;
// Bounds how long api_queue holds a request while nothing changes. When it runs out the reply
// carries the version already seen, and the page can simply ask again.
constexpr auto kLongestWait = 25s;

// Refuses misspelt and repeated parameters instead of ignoring them, and names the one at fault.
// Endpoints call it before value(), which would otherwise take one of several equal names without
// saying so.
std::expected<void, ApiError> only(const Params& params, std::initializer_list<std::string_view> known) {
  for (const auto& [name, value] : params) {
    if (std::ranges::find(known, name) == known.end()) {
      // The unknown name is the client's own text, hence printable(); below, the name is already
      // known to be one of ours.
      return bad(name, fmt::format("There is no parameter '{}' here.", velmo::printable(name)));
    }
    if (params.count(name) > 1) return bad(name, fmt::format("{} is given more than once.", name));
  }
  return {};
}

std::optional<std::string> value(const Params& params, const std::string& name) {
  auto it = params.find(name);
  if (it == params.end()) return std::nullopt;
  return it->second;
}

// Runs `body` under the MPD lock, with a connection that is up (made again
// when MPD went away since the last request); what the playlists kept is
// freed after.
template <class Body>
Reply with_mpd(Server& server, Body&& body) {
  // The order matters: the library must be connected before its MPD client can be locked, and the
  // lock is held until the reply is built. Checking and remaking the connection under the lock
  // keeps two requests from reconnecting the same client at once.
  auto library = server.connected();
  if (!library) return std::unexpected(library.error());
  auto mpd = (*library)->lock_mpd();
  if (mpd->broken() || mpd->closed_by_server()) {
    if (auto ok = mpd->reconnect(); !ok)
      return std::unexpected(ApiError{503, "MPD is not reachable: " + ok.error().message});
  }
  // An error from the body takes this path too, so kept playlists are freed whether or not it
  // succeeded. The reply must therefore own its data and not point into a playlist.
  Reply reply = body(**library, *mpd);
  free_kept_playlists();
  // A playlist reads the whole library for its candidates: what it freed
  // goes back to the system, rather than staying in this thread's
  // allocator arena beside the others' (each request runs on any thread
  // of the pool).
  malloc_trim(0);
  return reply;
}

json songs_json(std::span<const ComposedSong> songs) {
  json out = json::array();
  for (const auto& song : songs) out.push_back(song_json(song.song, song.file, song.distance));
  return out;
}

// The switch has no default, so a compiler can warn when a state is added without a name here.
// Unknown, and a value outside the enum, both end at "unknown".
const char* state_name(MpdPlayerState state) {
  switch (state) {
    case MpdPlayerState::Play:
      return "play";
    case MpdPlayerState::Pause:
      return "pause";
    case MpdPlayerState::Stop:
      return "stop";
    case MpdPlayerState::Unknown:
      break;
  }
  return "unknown";
}

// The body's JSON object; a body that is none is a 400 naming "body".
std::expected<Body, ApiError> body_object(const std::string& body) {
  // With exceptions turned off, malformed text gives a discarded value instead of a throw. Valid
  // JSON of another kind, such as [1, 2], parses but is refused by the object check, so callers
  // may look up keys right away.
  Body object = Body::parse(body, nullptr, false);
  if (object.is_discarded() || !object.is_object()) return bad("body", "The body must be a JSON object.");
  return object;
}

// The playlist a POST asks for: a list of paths, or one of the requests
// of /api/similar and /api/path under "similar" or "path". The other keys
// of the body are the caller's (`own`).
std::expected<Composition, ApiError> asked_playlist(MPDLibrary& library, MpdClient& mpd, const Body& body,
                                                    std::initializer_list<std::string_view> own, bool for_queue,
                                                    bool keep_queue) {
  // Keys are checked before any value is read, so a misspelt key is reported by its own name
  // rather than as a missing playlist. Each caller lists its own keys in `own`, and a new key of a
  // POST body has to be added there as well.
  for (const auto& [key, v] : body.items()) {
    if (key != "paths" && key != "similar" && key != "path" && std::ranges::find(own, key) == own.end()) {
      return bad(key, fmt::format("There is no parameter '{}' here.", velmo::printable(key)));
    }
  }
  // Counts the forms present: {"paths": [...]} gives 1 and goes on, while an empty body gives 0
  // and "similar" beside "path" gives 2, both refused.
  const int given = int(body.contains("paths")) + int(body.contains("similar")) + int(body.contains("path"));
  if (given != 1) return bad("paths", "Give exactly one of paths (a list of songs), similar or path.");
  if (body.contains("paths")) {
    const Body& paths = body["paths"];
    if (!paths.is_array() || paths.empty()) return bad("paths", "paths must be a list of songs' paths, not empty.");
    const std::filesystem::path& base = library.library().config().mpd_base_path;
    Composition out;
    // Songs keep the order of the list, and a path given twice is queued twice. The first path
    // that fails ends the request, at a point where nothing has been sent to the queue or a stored
    // playlist.
    for (const Body& path : paths) {
      if (!path.is_string()) return bad("paths", "paths must hold texts.");
      auto stored = library.library().find_song_from_path(given_path(base, path.get<std::string>()));
      if (!stored) return std::unexpected(failure(mpd, from_velmo(stored.error())));
      if (!*stored) {
        return bad("paths",
                   fmt::format("No analysed song has the path '{}'.", velmo::printable(path.get<std::string>())));
      }
      // The MPD name is made while the stored song is still whole; the push below moves the song
      // out.
      auto file = velmo_song_to_mpd(**stored, base);
      if (!file) return std::unexpected(failure(mpd, file.error()));
      out.songs.push_back(ComposedSong{std::move(**stored), std::move(file->file), kNoDistance});
    }
    // The current song, if one plays or pauses, is where "next" puts them.
    auto status = mpd.status_and_current_song();
    if (!status) return std::unexpected(failure(mpd, status.error()));
    if (status->first.state != MpdPlayerState::Stop && status->second && status->second->pos) {
      out.current = std::move(status->second);
    }
    // Without a current song there is no place to insert after, so the songs go to the end.
    // api_queue_post may set this again from its mode.
    out.append = !out.current;
    return out;
  }
  const bool similar = body.contains("similar");
  // The prefix goes along to both readers of the nested object, so that a complaint can point at
  // "similar." or "path." rather than at a key of the outer body.
  const std::string prefix = similar ? "similar." : "path.";
  auto params = params_of(body[similar ? "similar" : "path"], prefix);
  if (!params) return std::unexpected(params.error());
  auto ask = parse_playlist(similar ? Shape::Similar : Shape::Path, *params, prefix);
  if (!ask) return std::unexpected(ask.error());
  return make_playlist(library, mpd, *ask, for_queue, keep_queue);
}

}  // namespace

// The reply describes the player, and "song" stays null when MPD has no current song. Times are
// turned from milliseconds to seconds, so 1500 becomes 1.5.
Reply api_status(Server& server, const Params& params) {
  if (auto ok = only(params, {}); !ok) return std::unexpected(ok.error());
  return with_mpd(server, [&](MPDLibrary& library, MpdClient& mpd) -> Reply {
    auto status = mpd.status_and_current_song();
    if (!status) return std::unexpected(failure(mpd, status.error()));
    const MpdStatus& s = status->first;
    json out = {{"state", state_name(s.state)},
                {"random", s.random},
                {"repeat", s.repeat},
                {"single", s.single},
                {"consume", s.consume},
                {"queue_length", s.queue_length},
                {"elapsed", s.elapsed_ms / 1000.0},
                {"duration", s.duration_ms / 1000.0},
                {"version", server.changes.version()},
                {"song", nullptr}};
    if (const auto& current = status->second) {
      auto stored = library.mpd_to_velmo_song(*current);
      if (!stored) return std::unexpected(failure(mpd, stored.error()));
      json song;
      if (*stored) {
        song = song_json(**stored, current->file, kNoDistance);
        // Nothing was compared here, so the distance key is dropped rather than sent without a
        // meaning.
        song.erase("distance");
      } else {
        // A song MPD plays but the library has not analysed still gets an object, with null for
        // what is not known and the album and duration taken from MPD's own entry. "analysed"
        // tells the two cases apart.
        song = {{"file", velmo::to_utf8_lossy(current->file)},
                {"path", nullptr},
                {"title", nullptr},
                {"artist", nullptr},
                {"album", current->tag("Album") ? json(*current->tag("Album")) : json()},
                {"duration", current->duration ? json(*current->duration) : json()}};
      }
      song["analysed"] = stored->has_value();
      song["pos"] = current->pos ? json(*current->pos) : json();
      out["song"] = std::move(song);
    }
    return out;
  });
}

Reply api_songs(Server& server, const Params& params) {
  if (auto ok = only(params, {"offset", "limit"}); !ok) return std::unexpected(ok.error());
  auto offset =
      parse_option_number("offset", value(params, "offset").value_or("0"), 0, std::numeric_limits<std::size_t>::max());
  if (!offset) return bad("offset", offset.error().message);
  auto limit = parse_option_number("limit", value(params, "limit").value_or("100"), 1, kMostSongs);
  if (!limit) return bad("limit", limit.error().message);
  // One map serves the whole reply, so "total" and the songs agree even if the library is read
  // again meanwhile. MPD is not asked, so this endpoint does not wait for its lock.
  auto map = server.current_map();
  json songs = json::array();
  // The page is measured as rank - offset because offset + limit could overflow for a huge offset.
  // With 300 songs, offset 250 and limit 100, ranks 250 to 299 are sent; an offset past the end
  // gives an empty list, not an error.
  for (std::size_t rank = *offset; rank < map->size() && rank - *offset < *limit; ++rank) {
    using Field = velmo::SongCandidates::Field;
    const auto texts = map->texts(rank);
    auto text = [&](Field field) { return texts[field] ? json(velmo::to_utf8_lossy(*texts[field])) : json(); };
    songs.push_back({{"file", velmo::to_utf8_lossy(map->file(rank))},
                     {"path", text(Field::PATH)},
                     {"title", text(Field::TITLE)},
                     {"artist", text(Field::ARTIST)},
                     {"album", text(Field::ALBUM)},
                     {"genre", text(Field::GENRE)},
                     {"duration", map->seconds(rank)}});
  }
  return json{{"total", map->size()}, {"offset", *offset}, {"songs", std::move(songs)}};
}

Reply api_similar(Server& server, const Params& params) {
  // Parsed before with_mpd, so a faulty request is answered without waiting for the MPD lock or a
  // connection.
  auto ask = parse_playlist(Shape::Similar, params);
  if (!ask) return std::unexpected(ask.error());
  return with_mpd(server, [&](MPDLibrary& library, MpdClient& mpd) -> Reply {
    auto playlist = make_playlist(library, mpd, *ask, false, false);
    if (!playlist) return std::unexpected(playlist.error());
    return json{{"songs", songs_json(playlist->songs)}};
  });
}

Reply api_path(Server& server, const Params& params) {
  auto ask = parse_playlist(Shape::Path, params);
  if (!ask) return std::unexpected(ask.error());
  return with_mpd(server, [&](MPDLibrary& library, MpdClient& mpd) -> Reply {
    // Both flags are false because the playlist is only shown: it is not meant for the queue, and
    // the queue is not being kept for it.
    auto playlist = make_playlist(library, mpd, *ask, false, false);
    if (!playlist) return std::unexpected(playlist.error());
    return json{{"songs", songs_json(playlist->songs)}};
  });
}

Reply api_queue(Server& server, const Params& params) {
  if (auto ok = only(params, {"since"}); !ok) return std::unexpected(ok.error());
  std::uint64_t version = server.changes.version();
  if (auto since = value(params, "since")) {
    auto seen = parse_option_number("since", *since, 0, std::numeric_limits<std::size_t>::max());
    if (!seen) return bad("since", seen.error().message);
    // The wait comes before with_mpd: holding the MPD lock for up to 25 s would stall every other
    // request that needs it. The version is also taken before the queue is read, so a change in
    // between leaves the reply with the older number and the next request returns at once.
    version = server.changes.wait_past(*seen, kLongestWait);
  }
  return with_mpd(server, [&](MPDLibrary&, MpdClient& mpd) -> Reply {
    auto status = mpd.status();
    if (!status) return std::unexpected(failure(mpd, status.error()));
    auto entries = mpd.queue_entries_from(0);
    if (!entries) return std::unexpected(failure(mpd, entries.error()));
    json songs = json::array();
    for (const auto& entry : *entries) {
      songs.push_back({{"file", velmo::to_utf8_lossy(entry.file)}, {"pos", entry.pos}, {"id", entry.id}});
    }
    return json{{"version", version},
                {"map", server.current_map_number()},
                {"state", state_name(status->state)},
                {"current", status->song_pos ? json(*status->song_pos) : json()},
                {"songs", std::move(songs)}};
  });
}

Reply api_queue_post(Server& server, const std::string& text) {
  auto body = body_object(text);
  if (!body) return std::unexpected(body.error());
  // A missing mode means "append". A mode that is not text becomes the empty string, which the
  // check below refuses with the same message as an unknown name.
  const std::string mode = body->contains("mode") && (*body)["mode"].is_string()
                               ? (*body)["mode"].get<std::string>()
                               : (body->contains("mode") ? "" : "append");
  if (mode != "append" && mode != "next" && mode != "replace") {
    return bad("mode", "mode is 'append', 'next' (after the song playing) or 'replace' (all but the song playing).");
  }
  bool play = false;
  if (body->contains("play")) {
    if (!(*body)["play"].is_boolean()) return bad("play", "play takes true or false.");
    play = (*body)["play"].get<bool>();
  }
  const bool keep = mode != "replace";
  return with_mpd(server, [&](MPDLibrary& library, MpdClient& mpd) -> Reply {
    auto playlist = asked_playlist(library, mpd, *body, {"mode", "play"}, true, keep);
    if (!playlist) return std::unexpected(playlist.error());
    // The mode has the last word over the placement the composition came with: "append" goes to
    // the end, and "next" does so only when there is no current song to follow. "replace" leaves
    // the placement as composed.
    if (mode == "append") playlist->append = true;
    if (mode == "next") playlist->append = !playlist->current;
    auto queued = deliver_to_queue(mpd, *playlist, {keep, play});
    if (!queued) return std::unexpected(failure(mpd, queued.error()));
    return json{{"queued", songs_json(*queued)}};
  });
}

Reply api_save_post(Server& server, const std::string& text) {
  auto body = body_object(text);
  if (!body) return std::unexpected(body.error());
  if (!body->contains("name") || !(*body)["name"].is_string() || (*body)["name"].get<std::string>().empty()) {
    return bad("name", "name must be the stored playlist's name, a text that is not empty.");
  }
  const std::string name = (*body)["name"].get<std::string>();
  bool replace = false;
  if (body->contains("replace")) {
    if (!(*body)["replace"].is_boolean()) return bad("replace", "replace takes true or false.");
    replace = (*body)["replace"].get<bool>();
  }
  return with_mpd(server, [&](MPDLibrary& library, MpdClient& mpd) -> Reply {
    // Asked before the playlist is composed, so a name that cannot be used is refused without the
    // work of choosing songs. The answer is passed on to the delivery, and both happen under one
    // hold of the MPD lock.
    auto exists = check_stored_playlist(mpd, name, replace);
    if (!exists) return std::unexpected(failure(mpd, exists.error()));
    auto playlist = asked_playlist(library, mpd, *body, {"name", "replace"}, false, false);
    if (!playlist) return std::unexpected(playlist.error());
    auto saved = deliver_to_stored_playlist(mpd, *playlist, name, *exists);
    if (!saved) return std::unexpected(failure(mpd, saved.error()));
    return json{{"saved", songs_json(*saved)}, {"name", name}};
  });
}

}  // namespace velmix::serve
