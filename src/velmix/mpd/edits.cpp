// Queue and stored-playlist edits that are complete or undone.

#include "velmix/mpd/edits.h"

#include <fmt/format.h>
#include <unistd.h>

#include <utility>

#include "velmo/core/log.h"
#include "velmo/core/text.h"

namespace velmix {
namespace {

// The files still to add, each with its index among the files offered.
struct Pending {
  std::vector<std::string> files;
  std::vector<std::size_t> offered;
  std::size_t next_index = 0;
  std::size_t replacements_left = 0;

  explicit Pending(const std::vector<std::string>& given)
      : files(given), next_index(given.size()), replacements_left(std::max<std::size_t>(given.size(), 1)) {
    for (std::size_t k = 0; k < given.size(); ++k) offered.push_back(k);
  }

  // Drops the first `count` files and the refused one after them, warning
  // about it, and takes a replacement at the end when there is one.
  void refuse(std::size_t count, const Error& why, const Replacement& replacement) {
    velmo::logger("velmix").warn("MPD refused '{}' ({}): leaving it out", velmo::printable(files[count]), why.message);
    files.erase(files.begin(), files.begin() + static_cast<std::ptrdiff_t>(count) + 1);
    offered.erase(offered.begin(), offered.begin() + static_cast<std::ptrdiff_t>(count) + 1);
    if (!replacement || replacements_left == 0) return;
    --replacements_left;
    if (auto file = replacement()) {
      files.push_back(std::move(*file));
      offered.push_back(next_index++);
    }
  }
};

// Takes out what an edit added, as far as the connection allows: one that
// broke is opened again first.
void undo_additions(MpdClient& mpd, const std::vector<unsigned>& ids) {
  if (ids.empty()) return;
  if (mpd.broken() || mpd.closed_by_server()) {
    if (!mpd.reconnect()) return;
  }
  if (auto ok = mpd.delete_ids(ids); !ok) {
    velmo::logger("velmix").warn("Could not take the songs just added out of MPD's queue again: {}",
                                 ok.error().message);
  }
}

// The rearrangement that places the block of `added` songs from position
// `length` (the queue's old length) as the placement says.
std::vector<QueueStep> placing_steps(const QueuePlacement& placement, std::optional<unsigned> current, unsigned length,
                                     unsigned added) {
  using Kind = QueueStep::Kind;
  std::vector<QueueStep> steps;
  if (!current) {
    if (!placement.keep && length > 0) steps.push_back({Kind::Delete, 0, length, 0});
    return steps;
  }
  const unsigned c = *current;
  if (placement.keep) {
    const unsigned at = std::min(c + placement.run, length);
    if (placement.where == QueuePlacement::Where::AfterCurrent && at != length && added > 0) {
      steps.push_back({Kind::Move, length, length + added, at});
    }
    return steps;
  }
  if (c + 1 != length && added > 0) steps.push_back({Kind::Move, length, length + added, c + 1});
  if (c + 1 + added < length + added) steps.push_back({Kind::Delete, c + 1 + added, QUEUE_END, 0});
  if (c > 0) steps.push_back({Kind::Delete, 0, c, 0});
  return steps;
}

}  // namespace

Result<MpdSong> playing_song(MpdClient& mpd) {
  auto current = mpd.current_song();
  if (!current) return std::unexpected(std::move(current.error()));
  if (!*current) return error("No song is currently playing. Add a song to start the playlist from, and try again.");
  if (!(*current)->pos) return error("MPD reported the current song without its queue position");
  return std::move(**current);
}

Result<Taken> edit_queue(MpdClient& mpd, const std::vector<std::string>& files, const QueuePlacement& placement,
                         const Replacement& replacement) {
  auto status = mpd.status();
  if (!status) return std::unexpected(std::move(status.error()));
  const std::optional<unsigned> current = placement.current;
  const unsigned length = status->queue_length;

  // The songs in, at the end, where they touch nothing of the user's.
  Taken taken;
  std::vector<unsigned> ids;
  Pending pending(files);
  while (!pending.files.empty()) {
    auto added = mpd.add_ids(pending.files);
    if (!added) {
      undo_additions(mpd, ids);
      return std::unexpected(std::move(added.error()));
    }
    for (std::size_t k = 0; k < added->ids.size(); ++k) {
      ids.push_back(added->ids[k]);
      taken.offered.push_back(pending.offered[k]);
    }
    if (!added->refused) break;
    pending.refuse(added->ids.size(), *added->refused, replacement);
  }

  // Songs were offered and MPD took none: the queue stays as it was.
  if (!files.empty() && ids.empty()) return taken;

  // Then placed, and the queue trimmed, in one go.
  const auto count = static_cast<unsigned>(ids.size());
  if (auto ok = mpd.arrange_queue(placing_steps(placement, current, length, count)); !ok) {
    undo_additions(mpd, ids);
    return std::unexpected(std::move(ok.error()));
  }
  if (placement.play && !ids.empty() && status->state != MpdPlayerState::Play &&
      status->state != MpdPlayerState::Pause) {
    if (auto ok = mpd.play_id(ids.front()); !ok) return std::unexpected(std::move(ok.error()));
  }
  return taken;
}

Result<Taken> write_stored_playlist(MpdClient& mpd, const std::string& name, bool exists,
                                    const std::vector<std::string>& files, const Replacement& replacement) {
  auto saving = [&](const Error& e) {
    return std::unexpected(
        Error(fmt::format("The playlist could not be saved as {}", velmo::path_to_quoted(name))).caused_by(e));
  };
  // A name of its own beside the one asked for: the process id keeps two
  // runs saving at once apart.
  const std::string partial = fmt::format("{}.velmix-{}", name, ::getpid());
  auto abandon = [&](const Error& e) {
    if (!mpd.broken()) (void)mpd.playlist_remove(partial);
    return saving(e);
  };
  // A leftover of a run that was killed goes first; the first song added
  // creates the playlist.
  if (auto gone = mpd.playlist_remove(partial); !gone && mpd.broken()) return saving(gone.error());

  Taken taken;
  Pending pending(files);
  while (!pending.files.empty()) {
    auto ok = mpd.playlist_add(partial, pending.files.front());
    if (ok) {
      taken.offered.push_back(pending.offered.front());
      pending.files.erase(pending.files.begin());
      pending.offered.erase(pending.offered.begin());
      continue;
    }
    if (mpd.broken()) return abandon(ok.error());
    pending.refuse(0, ok.error(), replacement);
  }
  if (taken.offered.empty()) {
    // Nothing to rename: an existing playlist is emptied, as asked.
    if (exists) {
      if (auto ok = mpd.playlist_clear(name); !ok) return saving(ok.error());
    }
    return taken;
  }
  if (auto ok = mpd.playlist_rename(partial, name, exists); !ok) return abandon(ok.error());
  return taken;
}

}  // namespace velmix
