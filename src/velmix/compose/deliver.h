#pragma once
// The destinations of a composed playlist: MPD's queue or a stored
// playlist. Each knows only the songs and their MPD paths; a song MPD
// refuses is left out with a warning, and the playlist's next candidate
// (Composition::more) is offered in its place. Called under the MPD lock.

#include <optional>
#include <string>
#include <vector>

#include "velmix/compose/compose.h"
#include "velmix/error.h"
#include "velmix/mpd/edits.h"

namespace velmix {

// How the queue takes the playlist: keeping its other songs or not, and
// starting playback when MPD is stopped.
struct QueueOptions {
  bool keep_current_queue = false;
  bool play = false;
};

// Queues the playlist's songs (Composition::queued) where the composition
// places them; the songs queued, in order. The queue is either as it was
// or complete, the current song first when it was trimmed.
Result<std::vector<ComposedSong>> deliver_to_queue(MpdClient& mpd, Composition& playlist, const QueueOptions& options);

// Whether MPD has a stored playlist named `name`; one that exists is an
// error without `replace`. MPD without stored playlists is an error that
// says what to add to its configuration.
Result<bool> check_stored_playlist(MpdClient& mpd, const std::string& name, bool replace);

// Saves every song of the playlist as the stored playlist `name`
// (write_stored_playlist); the songs saved, in order.
Result<std::vector<ComposedSong>> deliver_to_stored_playlist(MpdClient& mpd, Composition& playlist,
                                                             const std::string& name, bool exists);

// The line that confirms a delivery: "Queued 30 songs after 'Title' by
// Artist.", "Saved 20 songs to the stored playlist Evening.", "Wrote 20
// songs to evening.m3u." (`current` is the song the queued ones follow).
std::string queued_line(std::size_t count, const std::optional<velmo::LibrarySong>& after, bool at_end);
std::string saved_line(std::size_t count, const std::string& name);
std::string written_line(std::size_t count, const std::string& file);

}  // namespace velmix
