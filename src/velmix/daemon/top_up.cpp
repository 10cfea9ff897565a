// The top-up: when too few songs follow the current one, choose the next
// ones and append them. The queue is read as changes since the last read;
// the songs are added only when nobody else has changed the queue since,
// and someone else's change found after adding starts the debounce.

#include <algorithm>

#include "velmix/daemon/choose.h"
#include "velmix/daemon/loop.h"
#include "velmo/core/text.h"

namespace velmix::service {

namespace {
constexpr auto kSkipWindow = std::chrono::hours(24 * 30);
constexpr std::size_t kSkipsToLeaveOut = 2;
// The most plays learnt from, within the horizon: a day of songs of three
// minutes.
constexpr std::size_t kLearnPlays = 500;
constexpr std::size_t kKnownAtMost = 1 << 16;
}  // namespace

void QueueMirror::apply(const MpdStatus& status, const std::vector<MpdQueueEntry>& changes) {
  if (!version) entries.clear();
  entries.resize(std::min<std::size_t>(entries.size(), status.queue_length));
  for (const MpdQueueEntry& change : changes) {
    if (change.pos >= status.queue_length) continue;
    if (change.pos >= entries.size()) entries.resize(change.pos + 1);
    entries[change.pos] = change;
  }
  entries.resize(status.queue_length);
  version = status.queue_version;
  current_id = status.song_id;
}

bool QueueMirror::consumed(const MpdStatus& status, const std::vector<MpdQueueEntry>& changes) const {
  if (!status.consume || !version || !current_id || status.queue_length >= entries.size()) return false;
  const std::size_t gone = entries.size() - status.queue_length;
  auto at = std::ranges::find(entries, *current_id, &MpdQueueEntry::id);
  if (at == entries.end()) return false;
  const std::size_t from = static_cast<std::size_t>(at - entries.begin());
  if (from + gone > entries.size()) return false;
  // What followed the removed songs moved up by as many places, and only that.
  if (changes.size() != status.queue_length - from) return false;
  for (const MpdQueueEntry& change : changes) {
    if (change.pos < from || change.pos + gone >= entries.size()) return false;
    if (entries[change.pos + gone].id != change.id) return false;
  }
  return !status.song_pos || *status.song_pos == from;
}

Result<MpdStatus> Service::sync(std::optional<unsigned> own, const QueueMirror* added) {
  auto read = mpd_->status_and_changes(queue_.version.value_or(0));
  if (!read) return std::unexpected(std::move(read.error()));
  auto& [status, changes] = *read;
  const bool changed = queue_.version && status.queue_version != *queue_.version;
  const bool foreign = changed && status.queue_version != own && !queue_.consumed(status, changes) &&
                       !(added && added->consumed(status, changes));
  queue_.apply(status, changes);
  if (foreign && settings_.debounce > 0ms) settle_at_ = Clock::now() + settings_.debounce;
  return status;
}

bool Service::modes_allow(const MpdStatus& status) {
  if (status.random) {
    if (!random_said_) log().warn("random mode is on: adding nothing until it is off");
    random_said_ = true;
    return false;
  }
  if (random_said_) log().info("random mode is off: adding songs again");
  random_said_ = false;
  if (status.single || status.repeat) {
    if (!single_said_) log().info("single or repeat mode is on: adding nothing until both are off");
    single_said_ = true;
    return false;
  }
  single_said_ = false;
  return !paused_;
}

Result<void> Service::top_up() {
  top_up_due_ = false;
  auto status = sync();
  if (!status) return std::unexpected(std::move(status.error()));
  // The status a top-up acts on is observed too: a song that became
  // current after the event was read is recorded before the songs that
  // follow it are added, so that the next change (which may come at once)
  // cannot pass it by unrecorded.
  if (auto ok = observe(*status); !ok) return ok;
  if (settle_at_ || !modes_allow(*status)) return {};
  // Stopped with no current song: the queue ran out (or is empty). The
  // songs then follow the last one played, and those added since it ran
  // out are the ones following; a queue cut shorter meanwhile has played
  // at most what is left of it.
  const bool ended = status->state == MpdPlayerState::Stop && !status->song_id;
  if (!ended) {
    queue_.ran_out_at.reset();
  } else {
    queue_.ran_out_at = std::min<std::size_t>(queue_.ran_out_at.value_or(status->queue_length), status->queue_length);
  }
  const std::size_t played = ended ? *queue_.ran_out_at : status->song_pos.value_or(0) + 1;
  const std::size_t following = status->queue_length - std::min<std::size_t>(status->queue_length, played);
  std::vector<std::string> files;
  if (following < settings_.ahead) {
    std::vector<MpdQueueEntry> queue = queue_.entries;
    if (queue.empty()) {
      auto last = history_->last();
      if (current_) {
        queue.push_back({current_->file, 0, 0});
      } else if (last) {
        queue.push_back({last->path, 0, 0});
      } else {
        if (!no_seed_said_) log().info("the queue is empty and nothing has played yet: waiting for a song to follow");
        no_seed_said_ = true;
        return {};
      }
    }
    // Once the queue ran out every song in it then has played: none of
    // those is still to come, and all give way as the history does.
    const std::optional<unsigned> current = ended ? std::optional<unsigned>(played) : status->song_pos;
    auto chosen = choose_for(std::move(queue), current, settings_.ahead - following);
    if (!chosen) return std::unexpected(std::move(chosen.error()));
    files = std::move(*chosen);
    if (files.empty()) return {};
  }
  if (!files.empty()) return add(*status, files, ended);
  if (settings_.play && status->state != MpdPlayerState::Play && status->song_id) {
    if (auto ok = mpd_->play(); !ok) return ok;
  }
  return {};
}

// Appends the files unless the queue changed since `status`; someone else
// changing it meanwhile is waited out. Plays the first one added with
// --play once the queue had ended, before the songs went in or meanwhile.
Result<void> Service::add(const MpdStatus& status, const std::vector<std::string>& files, bool ended) {
  auto before = sync();
  if (!before) return std::unexpected(std::move(before.error()));
  if (before->queue_version != status.queue_version) {
    top_up_due_ = !settle_at_;  // a change of its own or a consumed song: choose again at once
    return {};
  }
  // The events this top-up acts on may be older than the status it read: a
  // "pause" that reached MPD before the change it saw is taken now, before
  // any song goes in, rather than at the next idle.
  if (auto ok = on_messages(); !ok) return ok;
  if (paused_) return {};
  auto added = mpd_->add_ids(files);
  if (!added) return std::unexpected(std::move(added.error()));
  std::vector<velmo::AddedEntry> entries;
  for (std::size_t i = 0; i < added->ids.size(); ++i) entries.push_back({added->ids[i], files[i]});
  history_->remember_added(entries);
  added_total_ += entries.size();
  for (const auto& entry : entries) {
    log().info("added: {}", velmo::printable(entry.path));
    queued_.push_back(entry.path);
  }
  while (queued_.size() > std::max<std::size_t>(settings_.history_songs, settings_.ahead)) queued_.pop_front();
  // A song consumed while the songs went in (skips in quick succession) is
  // no edit of someone else's: it is told by the queue the adds made.
  QueueMirror expected = queue_;
  for (const auto& entry : entries) {
    expected.entries.push_back({entry.path, static_cast<unsigned>(expected.entries.size()), entry.id});
  }
  auto after = sync(status.queue_version + static_cast<unsigned>(entries.size()), &expected);
  if (!after) return std::unexpected(std::move(after.error()));
  // Run out with these songs in the queue, MPD would have gone on to them:
  // found run out now, it ran out before they went in, and they are the
  // ones to come.
  if (after->state == MpdPlayerState::Stop && !after->song_id && !queue_.ran_out_at) {
    queue_.ran_out_at = before->queue_length;
  }
  if (settle_at_) log().info("someone else changed the queue while songs were added: waiting for them to finish");
  if (!entries.empty()) full_said_ = false;
  if (added->refused && added->queue_full) {
    if (!full_said_) {
      log().warn("MPD's queue is full (its max_playlist_length): adding nothing until the queue changes");
    }
    full_said_ = true;
  } else if (added->refused && added->no_such_song) {
    const std::string& file = files[entries.size()];
    log().warn(
        "MPD has no song '{}' ({}): leaving it out (its database may be older than velmix's library; `mpc "
        "update` brings it up to date)",
        velmo::printable(file), added->refused->message);
    refused_.insert(file);
    top_up_due_ = !settle_at_;
  } else if (added->refused) {
    log().warn("MPD refused '{}' ({}): trying again at the queue's next change",
               velmo::printable(files[entries.size()]), added->refused->message);
  }
  // A queue that ran out while the songs went in has no current song
  // either: a plain "play" would start it again from its first song.
  if (settings_.play && !entries.empty() && !settle_at_ && after->state != MpdPlayerState::Play) {
    auto ok = ended || !after->song_id ? mpd_->play_id(entries.front().id) : mpd_->play();
    if (!ok) return ok;
  }
  return {};
}

Result<std::vector<std::string>> Service::choose_for(std::vector<MpdQueueEntry> queue, std::optional<unsigned> current,
                                                     std::size_t need) {
  ChoiceInput in;
  in.current = current;
  in.pool = &pool_;
  in.base = base_;
  in.queue = std::move(queue);
  in.need = need;
  in.follow_last = settings_.follow_last;
  if (!settings_.follow_last) in.radio = pool_.radio();
  in.builder = settings_.distance == AutoqueueDistance::Cosine ? &velmo::cosine_builder() : &velmo::euclidean_builder();
  in.rules = &rules_;
  in.refused = refused_;
  // Bounded: a long history and queue stay well below it.
  if (known_.size() > kKnownAtMost) known_.clear();
  in.known = &known_;
  in.queued.assign(queued_.begin(), queued_.end());
  in.added = history_->added();
  const auto now = now_seconds();
  in.played = history_->played(now - settings_.history, settings_.history_songs);
  in.skipped = history_->skipped(now - kSkipWindow, kSkipsToLeaveOut);
  std::vector<float> stretch;
  if (settings_.learn) {
    const auto events = learn_events(history_->recent(kLearnPlays),
                                     current_ ? std::optional(current_->row) : std::nullopt, now, learning_.params());
    stretch = learning_.stretch(pool_, base_, events, now);
    in.stretch = &stretch;
  }
  // The entries no longer queued need no remembering.
  std::vector<uint32_t> ids;
  for (const auto& entry : in.queue) ids.push_back(entry.id);
  history_->keep_added(ids);

  if (choose_seeds(in).empty()) {
    if (!no_seed_said_) {
      log().info(pool_.timbre() ? "no song of the queue has a timbre model: adding nothing until one has"
                                : "no song of the queue is analysed: adding nothing until one is");
    }
    no_seed_said_ = true;
    return std::vector<std::string>();
  }
  no_seed_said_ = false;
  auto marked = choose_marked(in);
  if (!marked) return std::unexpected(std::move(marked.error()));
  Choice& chosen = *marked;
  // Said once while it lasts, that is until a top-up gets all the songs it
  // needs again: with fewer songs left than the songs ahead wanted, every
  // change would add one and then say it again.
  if (!chosen.nothing_left.empty() && !nothing_left_said_) log().warn("nothing to add: {}", chosen.nothing_left);
  if (!chosen.nothing_left.empty()) nothing_left_said_ = true;
  if (chosen.files.size() >= need) nothing_left_said_ = false;
  return std::move(chosen.files);
}

}  // namespace velmix::service
