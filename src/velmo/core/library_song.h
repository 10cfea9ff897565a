#pragma once
// A song as the library stores it and the playlists hand it out.

#include <nlohmann/json.hpp>

#include "velmo/core/song.h"

namespace velmo {

// A song plus the application's data for it, stored as JSON ("null" here).
struct LibrarySong {
  Song song;
  nlohmann::json extra_info;
  bool operator==(const LibrarySong&) const = default;
};

}  // namespace velmo
