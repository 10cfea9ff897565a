#pragma once
// One owner per libmpdclient handle but the connection, which MpdClient owns
// (client.h). Included by .cpp files only.

#include <mpd/async.h>
#include <mpd/client.h>

#include <memory>

namespace velmix::mpdc {

struct Free {
  void operator()(mpd_async* p) const noexcept { mpd_async_free(p); }
  void operator()(mpd_song* p) const noexcept { mpd_song_free(p); }
  void operator()(mpd_status* p) const noexcept { mpd_status_free(p); }
  void operator()(mpd_playlist* p) const noexcept { mpd_playlist_free(p); }
};

using Async = std::unique_ptr<mpd_async, Free>;
using Song = std::unique_ptr<mpd_song, Free>;
using Status = std::unique_ptr<mpd_status, Free>;
using Playlist = std::unique_ptr<mpd_playlist, Free>;

}  // namespace velmix::mpdc
