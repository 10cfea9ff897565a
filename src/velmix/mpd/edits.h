#pragma once
// Edits of MPD's queue and stored playlists that leave them either as they
// were or complete: the songs go in first, where nothing of the user's is
// touched, and only once MPD has taken them is the rest rearranged, in one
// command list. A song MPD refuses is left out with a warning naming it,
// and a replacement, when the caller has one, is asked for in its place.
// Called under the MPD lock, on the thread that holds it.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmix/error.h"
#include "velmix/mpd/client.h"

namespace velmix {

// The song playing, with its queue position; "No song is currently playing"
// when there is none.
Result<MpdSong> playing_song(MpdClient& mpd);

// The file to try in place of one MPD refused, or none. Each call offers
// the next one; the edits ask at most as many times as they were given
// files to begin with, so a server refusing everything ends the edit.
using Replacement = std::function<std::optional<std::string>()>;

// Where new songs go in the queue, and what of it stays.
struct QueuePlacement {
  enum class Where {
    AfterCurrent,  // right after the current song's run (at the end when no song is current)
    AtEnd,
  };
  Where where = Where::AfterCurrent;
  // The queue position of the song the new ones are placed by, or none.
  std::optional<unsigned> current;
  // With a current song: how many songs from it on the new ones follow.
  unsigned run = 1;
  // Keep the queue's other songs; else only the current song stays (first)
  // and the new songs follow it, or, with no current song, the new songs
  // alone make the queue.
  bool keep = false;
  // Start playing the first new song when MPD is stopped.
  bool play = false;
};

// What an edit took: for each song in its place, its index among the
// files offered (the files given, then each replacement in the order asked).
struct Taken {
  std::vector<std::size_t> offered;
};

// Adds the files to the queue as the placement says. On success the queue
// holds every file MPD took, placed; when MPD took none of the files given,
// the queue is left as it was (with no files given, it is still trimmed); on an error (a lost connection, a
// refused rearrangement) the files added are taken out again, as far as
// the connection allows, and the rest of the queue was not touched.
Result<Taken> edit_queue(MpdClient& mpd, const std::vector<std::string>& files, const QueuePlacement& placement,
                         const Replacement& replacement = {});

// Writes the files as the stored playlist `name`: into a playlist of its
// own first, renamed over `name` (replacing it when `exists`) once complete,
// so that `name` holds its old songs or all the new ones. A failure removes
// the new playlist again and is the error "The playlist could not be saved
// as NAME" caused by MPD's.
Result<Taken> write_stored_playlist(MpdClient& mpd, const std::string& name, bool exists,
                                    const std::vector<std::string>& files, const Replacement& replacement = {});

}  // namespace velmix
