#pragma once
// The API's playlist requests: /api/similar's and /api/path's parameters
// (or the same keys inside a POST's JSON) made into the arguments
// `velmix playlist` takes, then composed as it composes them, with the
// configuration's rules and the rules the parameters add.

#include <cstddef>
#include <expected>
#include <string>

#include "velmix/compose/compose.h"
#include "velmix/options/args.h"
#include "velmix/serve/impl.h"

namespace velmix::serve {

enum class Shape { Similar, Path };

struct PlaylistAsk {
  PlaylistArgs args;
  std::size_t length = 0;
  // The parameters that name songs, with what they gave, for the errors.
  std::vector<std::pair<std::string, std::string>> songs;
};

// The parameters checked: each unknown name, value that is no number, bad
// choice or rule is refused naming it. `prefix` goes before the names in
// the errors ("similar." inside a POST).
std::expected<PlaylistAsk, ApiError> parse_playlist(Shape shape, const Params& params, const std::string& prefix = "");

// The JSON object's keys as parameters: a text as it is, a number or a
// boolean as written, a list once per element; anything else is refused
// naming the key.
std::expected<Params, ApiError> params_of(const nlohmann::json& object, const std::string& prefix);

// The playlist made under the MPD lock, as `velmix playlist` makes it: for
// the queue (the queue's songs count for the gaps; keeping it or not) or
// not. A song parameter that names no analysed song is a 400 naming it.
std::expected<Composition, ApiError> make_playlist(MPDLibrary& library, MpdClient& mpd, const PlaylistAsk& ask,
                                                   bool for_queue, bool keep_queue);

// An error of MPD or the library while serving: 503 when the connection
// to MPD is broken, else 409 (what MPD holds does not allow it).
ApiError failure(const MpdClient& mpd, const Error& error);

}  // namespace velmix::serve
