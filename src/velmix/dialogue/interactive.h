#pragma once
// The interactive playlist: proposes the library songs closest to the song
// queued last, reads one key press in the terminal, appends the chosen song
// to MPD's queue, and repeats.

#include <cstddef>
#include <memory>

#include "velmix/error.h"
#include "velmix/mpd/mpd_library.h"
#include "velmo/playlist/rules.h"
#include "velmo/playlist/timbre_order.h"

namespace velmix {

// The most proposals one turn can show: one digit key each.
inline constexpr std::size_t MAX_CHOICES = 9;

// Runs the dialogue on the main thread, holding the MPD lock from start to
// end. Starts from the current song or, with continue_from_last, from the
// queue's last song; switches MPD's random mode off first. Each turn shows
// `choices` proposals (1 to MAX_CHOICES), fewer once fewer songs are left,
// (each with its album and duration, below the keys' help and the last
// songs of the playlist) and queues the one picked; the first song queued without
// continue_from_last first trims the queue to the starting song, so that
// the queue is changed only once a song is queued. The dialogue ends with
// success on "q" or "Q", Ctrl+C or the end of input, and when no unqueued
// song is left (it says so, naming the rules when they left songs out). Ctrl+Z stops the program; once continued, the
// turn is drawn again and the keys typed meanwhile are dropped. Standard input and output must be terminals; otherwise
// it fails before MPD is changed. The terminal's mode is restored whichever way a turn ends: an error, an exception
// (which becomes an error) or a signal that ends the program. When MPD has dropped the connection while the user was
// choosing (its idle timeout), the choice is sent over a new connection to the same server.
//
// The rules shape the proposals: excluded songs are never proposed; the
// proposals are the closest songs that keep the gaps from the queue's songs
// (completed, when too few keep them, by those that break them least); with
// a variety above `choices` they are drawn among the `variety` closest of
// those, and shown closest first.
//
// With json the dialogue is for a front end instead, and needs no terminal:
// it prints one JSON object a line (a "start" event for the song it starts
// from, an "offer" per proposal each turn, a "choice" for the song queued,
// an "end" when nothing is left; see json_event) and reads one choice a
// line: the offer's number, an empty line for the first, "q" to stop; a
// line longer than 64 KiB is read past and answered with an error event.
//
// With `timbre`, the proposals are the songs closest by their timbre models
// (the deduplication still compares the features): songs without a model
// are never proposed (one warning says how many), and a starting song
// without one is an error.
Result<void> make_interactive_playlist(MPDLibrary& mpd_library, bool continue_from_last, std::size_t choices,
                                       const velmo::PlaylistRules& rules = {}, bool json = false,
                                       std::shared_ptr<const velmo::TimbreOrder> timbre = nullptr);

}  // namespace velmix
