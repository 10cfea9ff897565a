// The top-up: when too few songs follow the current one, choose the next
// ones and append them.

#include <algorithm>

#include "velmix/daemon/choose.h"
#include "velmix/daemon/loop.h"

namespace velmix::service {

namespace {
constexpr auto kSkipWindow = std::chrono::hours(24 * 30);
constexpr std::size_t kSkipsToLeaveOut = 2;
// How many times one top-up starts over when the queue keeps changing.
constexpr int kAttempts = 5;
}  // namespace

bool Service::modes_allow(const MpdStatus& status) {
  if (status.random) {
    if (!random_said_) log().warn("random mode is on: adding nothing until it is off");
    random_said_ = true;
    return false;
  }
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
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    auto done = try_top_up();
    if (!done) return std::unexpected(std::move(done.error()));
    if (*done) return {};
  }
  if (refused_last_) {
    log().warn(
        "MPD kept refusing the songs chosen: trying again at the queue's next change (songs of velmix's library "
        "that MPD's database does not hold; `mpc update` brings MPD's up to date)");
  } else {
    log().info("the queue kept changing while songs were chosen: trying again at its next change");
  }
  return {};
}

// One top-up; false when the queue changed meanwhile and it must start over.
Result<bool> Service::try_top_up() {
  refused_last_ = false;
  auto status = mpd_->status();
  if (!status) return std::unexpected(std::move(status.error()));
  // The status a top-up acts on is observed too: a song that became
  // current after the event was read is recorded before the songs that
  // follow it are added, so that the next change (which may come at once)
  // cannot pass it by unrecorded.
  if (auto ok = observe(*status); !ok) return std::unexpected(std::move(ok.error()));
  if (!modes_allow(*status)) return true;
  if (status->queue_length == 0) return true;  // no seed: wait for one
  const unsigned current = status->song_pos ? *status->song_pos + 1 : 0;
  const std::size_t following = status->queue_length > current ? status->queue_length - current : 0;
  std::vector<std::string> files;
  if (following < settings_.ahead) {
    auto queue = mpd_->queue_entries_from(0);
    if (!queue) return std::unexpected(std::move(queue.error()));
    auto chosen = choose_for(*queue, status->song_pos, settings_.ahead - following);
    if (!chosen) return std::unexpected(std::move(chosen.error()));
    files = std::move(*chosen);
  }
  if (!files.empty()) {
    auto again = mpd_->status();
    if (!again) return std::unexpected(std::move(again.error()));
    if (auto ok = observe(*again); !ok) return std::unexpected(std::move(ok.error()));
    if (again->queue_version != status->queue_version) return false;
    auto added = mpd_->add_ids(files);
    if (!added) return std::unexpected(std::move(added.error()));
    std::vector<velmo::AddedEntry> entries;
    for (std::size_t i = 0; i < added->ids.size(); ++i) entries.push_back({added->ids[i], files[i]});
    if (auto ok = lift(history_->remember_added(entries)); !ok) return std::unexpected(std::move(ok.error()));
    added_total_ += entries.size();
    own_version_ = status->queue_version + static_cast<unsigned>(entries.size());
    for (const auto& entry : entries) {
      log().info("added: {}", printable(entry.path));
      queued_.push_back(entry.path);
    }
    while (queued_.size() > std::max<std::size_t>(settings_.history_songs, settings_.ahead)) queued_.pop_front();
    if (added->refused) {
      log().warn("MPD refused '{}' ({}): leaving it out", printable(files[entries.size()]), added->refused->message);
      refused_.insert(files[entries.size()]);
      refused_last_ = true;
      return false;
    }
  }
  if (settings_.play && status->state != MpdPlayerState::Play) {
    if (auto ok = mpd_->play(); !ok) return std::unexpected(std::move(ok.error()));
  }
  return true;
}

Result<std::vector<std::string>> Service::choose_for(const std::vector<MpdQueueEntry>& queue,
                                                     std::optional<unsigned> current, std::size_t need) {
  ChoiceInput in;
  in.current = current;
  in.pool = &pool_;
  in.base = base_;
  in.queue = queue;
  in.need = need;
  in.follow_last = settings_.follow_last;
  in.builder = settings_.distance == AutoqueueDistance::Cosine ? &velmo::cosine_builder() : &velmo::euclidean_builder();
  in.rules = &rules_;
  in.refused = refused_;
  in.queued.assign(queued_.begin(), queued_.end());
  auto added = lift(history_->added());
  if (!added) return std::unexpected(std::move(added.error()));
  in.added = std::move(*added);
  const auto now = now_seconds();
  auto played = lift(history_->played(now - settings_.history, settings_.history_songs));
  if (!played) return std::unexpected(std::move(played.error()));
  in.played = std::move(*played);
  auto skipped = lift(history_->skipped(now - kSkipWindow, kSkipsToLeaveOut));
  if (!skipped) return std::unexpected(std::move(skipped.error()));
  in.skipped = std::move(*skipped);
  // The entries no longer queued need no remembering.
  std::vector<uint32_t> ids;
  for (const auto& entry : queue) ids.push_back(entry.id);
  if (auto ok = lift(history_->keep_added(ids)); !ok) return std::unexpected(std::move(ok.error()));

  if (choose_seeds(in).empty()) {
    if (!no_seed_said_) log().info("no song of the queue is analysed: adding nothing until one is");
    no_seed_said_ = true;
    return std::vector<std::string>{};
  }
  no_seed_said_ = false;
  Choice chosen = choose(in);
  // Said once while it lasts: every top-up until a song can be added
  // again would say it.
  if (!chosen.nothing_left.empty() && !nothing_left_said_) log().warn("nothing to add: {}", chosen.nothing_left);
  nothing_left_said_ = !chosen.nothing_left.empty();
  return std::move(chosen.files);
}

}  // namespace velmix::service
