// Plays and skips: the songs that become current, into the history.

#include <cmath>

#include "velmix/daemon/choose.h"
#include "velmix/daemon/loop.h"
#include "velmix/mpd/sticker_writes.h"
#include "velmo/core/text.h"

namespace velmix::service {

namespace {
// A song left more than this before its end (and before its middle) was skipped.
constexpr auto kSkipBeforeEnd = 10s;

// Whether a song left after playing that long was skipped: before half its
// length and more than 10 s before its end. A song of unknown length is
// never skipped.
bool skipped(std::chrono::milliseconds played, unsigned duration_ms) {
  const std::chrono::milliseconds duration(duration_ms);
  return duration_ms > 0 && played < duration / 2 && duration - played > kSkipBeforeEnd;
}

}  // namespace

// A sticker not written is a warning, once until one is written again: an
// MPD without a sticker database would say so at every song. Each write
// wakes MPD's "sticker" idle event, for this service as for every client
// (see marks.cpp for what the service makes of its own).
void Service::count_in_stickers(const std::string& file, bool skipped) {
  if (!settings_.stickers) return;
  const auto when = now_seconds().time_since_epoch().count();
  own_stickers_ = true;
  if (auto ok = count_play_sticker(*mpd_, file, skipped, when); !ok) {
    if (!stickers_warned_)
      log().warn("the play's stickers of {} were not written: {}", velmo::printable(file), ok.error().message);
    stickers_warned_ = true;
  } else {
    stickers_warned_ = false;
  }
}

// Follows the current song into the history: a new current song is a play;
// the one before it was skipped when another song became current too early.
// A stop ends a song as neither: heard enough, it stays a play, else its
// play is taken out.
Result<void> Service::observe(const MpdStatus& seen) {
  const auto now = Clock::now();
  MpdStatus status = seen;
  auto playing = [](const MpdStatus& s) { return s.song_id && s.state != MpdPlayerState::Stop; };
  auto known = [&](const MpdStatus& s) { return current_ && !reconnected_ && *s.song_id == current_->id; };
  std::optional<MpdQueueEntry> entry;
  // The new current song's own length, when MPD knows it: the status's is
  // the decoder's, which is on the next song already once a short song has
  // been decoded whole, and would make a song of seconds that played to its
  // end leave as a skip of a long one.
  unsigned length_ms = 0;
  if (playing(status) && !known(status)) {
    // Read again with the current song's file in one command list: the
    // status given may be older than a "currentsong" sent now, which could
    // name the next song under this one's id.
    auto both = mpd_->status_and_current_song();
    if (!both) return std::unexpected(std::move(both.error()));
    status = both->first;
    if (playing(status) && !known(status) && both->second) {
      entry = MpdQueueEntry{both->second->file, status.song_pos.value_or(0), *status.song_id};
      if (both->second->duration && *both->second->duration > 0) {
        length_ms = static_cast<unsigned>(std::lround(*both->second->duration * 1000));
      }
    }
  }
  if (playing(status) && known(status)) {
    // The same entry: an id is never given to another entry while MPD runs.
    entry = MpdQueueEntry{current_->file, status.song_pos.value_or(0), current_->id};
  }
  if (!entry) {
    // Nothing plays (stopped, or MPD starting again): no song ended yet.
    // The next song that becomes current decides, so that a stop and a
    // play of the same song, or MPD going and coming back, is one play.
    if (current_) {
      current_->elapsed_ms = static_cast<unsigned>(current_->played(now).count());
      current_->seen = now;
      current_->playing = false;
      if (status.state == MpdPlayerState::Stop) current_->stopped = true;
    }
    return {};
  }
  const bool same = current_ && (entry->id == current_->id || (reconnected_ && entry->file == current_->file));
  reconnected_ = false;
  if (same) {
    current_->id = entry->id;
    current_->elapsed_ms = status.elapsed_ms;
    if (!current_->own_length) current_->duration_ms = status.duration_ms;
    current_->seen = now;
    current_->playing = status.state == MpdPlayerState::Play;
    current_->stopped = false;
    return {};
  }
  if (current_) {
    const bool early = skipped(current_->played(now), current_->duration_ms);
    if (early && current_->stopped) {
      history_->forget(current_->row);
      log().info("stopped: {}", velmo::printable(current_->file));
    } else if (early) {
      history_->mark_skipped(current_->row);
      log().info("skipped: {}", velmo::printable(current_->file));
      count_in_stickers(current_->file, true);
    } else {
      log().info("played: {}", velmo::printable(current_->file));
      count_in_stickers(current_->file, false);
    }
    current_.reset();
  }
  Current fresh{.id = entry->id,
                .file = entry->file,
                .elapsed_ms = status.elapsed_ms,
                .duration_ms = length_ms > 0 ? length_ms : status.duration_ms,
                .own_length = length_ms > 0,
                .seen = now,
                .playing = status.state == MpdPlayerState::Play};
  // A song that was already current when the service (re)started is the
  // play the history has last, not a new one.
  auto last = history_->last();
  const auto started =
      now_seconds() - std::chrono::duration_cast<std::chrono::seconds>(std::chrono::milliseconds(status.elapsed_ms));
  if (last && last->path == entry->file && last->started >= started - 5s && !last->skipped) {
    fresh.row = last->row;
  } else {
    fresh.row = history_->record_play(entry->file, started);
  }
  current_ = std::move(fresh);
  return {};
}

}  // namespace velmix::service
