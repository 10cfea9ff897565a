/*
 * Sends each play, skip and forget to the history file, or into an ordered list in memory while
 * the file refuses. Every write first replays that list from its front, so the file receives
 * changes in the order they happened. A play that had to wait is known by a negative id, and a map
 * leads from that id to its row once it is written. Reads lay the waiting plays over the file's
 * rows and never try to open or write the file themselves.
 */
#include "velmix/daemon/history_keeper.h"

#include <algorithm>
#include <map>
#include <unordered_set>

#include "velmo/core/log.h"
#include "velmo/core/text.h"

namespace velmix {
namespace {

spdlog::logger& log() { return velmo::logger("velmix::autoqueue"); }

}  // namespace

HistoryKeeper::HistoryKeeper(std::filesystem::path path) : path_(std::move(path)) {
  if (!try_open()) return;
  if (auto added = file_->added()) added_ = std::move(*added);
}

bool HistoryKeeper::try_open() {
  if (file_) return true;
  auto history = velmo::PlayHistory::open(path_);
  if (!history) {
    failed(history.error());
    return false;
  }
  file_.emplace(std::move(*history));
  return true;
}

// Warns once per outage: later failures stay silent until write_waiting has emptied the list and
// clears warned_.
void HistoryKeeper::failed(const velmo::VelmoError& why) {
  if (warned_) return;
  warned_ = true;
  log().warn(
      "the history '{}' cannot be written ({}): going on from the history kept in memory, and writing it as soon "
      "as it takes writes again",
      velmo::path_to_display(path_), why.to_string());
}

// Stops at the first failure with the unwritten changes still in place, so the next call resumes
// there. True means the file is open and nothing waits.
bool HistoryKeeper::write_waiting() {
  if (!try_open()) return false;
  while (!waiting_.empty()) {
    const Change& change = waiting_.front();
    if (change.kind == Change::Play) {
      auto row = file_->record_play(change.path, change.started);
      if (!row) {
        failed(row.error());
        return false;
      }
      // The caller still holds the negative id, so a later skip or forget needs this way to the
      // row.
      rows_[change.id] = *row;
    } else {
      auto row = change.id > 0 ? std::optional<int64_t>(change.id) : std::nullopt;
      // A skip or forget of a waiting play finds its row here because the play stood before it in
      // the list. An id that leads to no row is dropped without a write.
      if (auto it = rows_.find(change.id); it != rows_.end()) row = it->second;
      if (row) {
        auto ok = change.kind == Change::Skip ? file_->mark_skipped(*row) : file_->forget_play(*row);
        if (!ok) {
          failed(ok.error());
          return false;
        }
      }
    }
    // Removed only after the write succeeded: a failure above keeps the change for the next
    // attempt.
    waiting_.erase(waiting_.begin());
  }
  if (warned_) {
    log().info("the history '{}' is written again", velmo::path_to_display(path_));
    warned_ = false;
  }
  return true;
}

int64_t HistoryKeeper::record_play(const std::string& path, velmo::HistoryTime started) {
  if (write_waiting()) {
    auto row = file_->record_play(path, started);
    if (row) return *row;
    failed(row.error());
  }
  // Counts down from -1 (-1, -2, ...), so these ids cannot meet the positive ones taken as rows of
  // the file.
  const int64_t id = next_id_--;
  waiting_.push_back({Change::Play, id, path, started});
  return id;
}

void HistoryKeeper::mark_skipped(int64_t play) {
  // A play still in the list has no row yet, so its skip is queued behind it without trying the
  // file.
  const bool written = play > 0 || rows_.contains(play);
  if (written && write_waiting()) {
    auto ok = file_->mark_skipped(play > 0 ? play : rows_.at(play));
    if (ok) return;
    failed(ok.error());
  }
  waiting_.push_back({Change::Skip, play, {}, {}});
}

void HistoryKeeper::forget(int64_t play) {
  const bool written = play > 0 || rows_.contains(play);
  if (written && write_waiting()) {
    auto ok = file_->forget_play(play > 0 ? play : rows_.at(play));
    if (ok) return;
    failed(ok.error());
  }
  waiting_.push_back({Change::Forget, play, {}, {}});
}

// Replays the list in memory: play -1, play -2, skip -1, forget -2 leaves just play -1, marked as
// skipped. Changes to plays that are already in the file match nothing here.
std::vector<velmo::Play> HistoryKeeper::waiting_plays() const {
  std::vector<velmo::Play> plays;
  for (const Change& change : waiting_) {
    auto it = std::ranges::find(plays, change.id, &velmo::Play::row);
    if (change.kind == Change::Play) {
      plays.push_back({change.path, change.started, false, change.id});
    } else if (it != plays.end() && change.kind == Change::Skip) {
      it->skipped = true;
    } else if (it != plays.end()) {
      plays.erase(it);
    }
  }
  return plays;
}

std::optional<velmo::Play> HistoryKeeper::last() {
  auto waiting = waiting_plays();
  // Waiting plays are newer than the file's, since record_play writes to the file only once the
  // list is empty.
  if (!waiting.empty()) return waiting.back();
  if (!file_) return std::nullopt;
  auto recent = file_->recent(1);
  if (!recent || recent->empty()) return std::nullopt;
  return recent->front();
}

std::vector<velmo::Play> HistoryKeeper::recent(std::size_t limit) {
  auto waiting = waiting_plays();
  std::vector<velmo::Play> out(waiting.rbegin(), waiting.rend());
  if (file_ && out.size() < limit) {
    // The file fills only what is left: with a limit of 5 and 2 plays waiting, it is asked for 3.
    if (auto recent = file_->recent(limit - out.size())) out.insert(out.end(), recent->begin(), recent->end());
  }
  if (out.size() > limit) out.resize(limit);
  return out;
}

std::vector<velmo::LastPlay> HistoryKeeper::played(velmo::HistoryTime since, std::size_t last_plays) {
  std::map<std::string, velmo::HistoryTime> last;
  if (file_) {
    if (auto played = file_->played(since, last_plays)) {
      for (auto& play : *played) last[play.path] = play.last;
    }
  }
  for (const auto& play : waiting_plays()) {
    auto [it, fresh] = last.try_emplace(play.path, play.started);
    // A song in both places keeps the later of its two times, so it appears once.
    if (!fresh) it->second = std::max(it->second, play.started);
  }
  std::vector<velmo::LastPlay> out;
  for (auto& [path, time] : last) out.push_back({path, time});
  std::ranges::stable_sort(out, {}, &velmo::LastPlay::last);
  return out;
}

std::vector<velmo::LastPlay> HistoryKeeper::skipped(velmo::HistoryTime since, std::size_t times) {
  std::vector<velmo::LastPlay> out;
  if (file_) {
    if (auto skipped = file_->skipped(since, times)) out = std::move(*skipped);
  }
  std::map<std::string, std::pair<std::size_t, velmo::HistoryTime>> counts;
  for (const auto& play : waiting_plays()) {
    if (!play.skipped || play.started < since) continue;
    auto& [count, last] = counts[play.path];
    ++count;
    last = std::max(last, play.started);
  }
  for (const auto& [path, seen] : counts) {
    auto known = std::ranges::find(out, path, &velmo::LastPlay::path);
    // A song the file already reports has only its time moved forward; any other needs enough
    // waiting skips to reach `times` by itself.
    if (known != out.end()) {
      known->last = std::max(known->last, seen.second);
    } else if (seen.first >= times) {
      out.push_back({path, seen.second});
    }
  }
  std::ranges::stable_sort(out, {}, &velmo::LastPlay::last);
  return out;
}

void HistoryKeeper::remember_added(const std::vector<velmo::AddedEntry>& entries) {
  for (const auto& entry : entries) {
    // An id seen before is replaced, so added_ holds one entry per id.
    std::erase_if(added_, [&](const velmo::AddedEntry& known) { return known.id == entry.id; });
    added_.push_back(entry);
  }
  std::ranges::sort(added_, {}, &velmo::AddedEntry::id);
  if (write_waiting()) {
    if (auto ok = file_->remember_added(entries); !ok) failed(ok.error());
  }
}

void HistoryKeeper::keep_added(const std::vector<uint32_t>& ids) {
  const std::size_t before = added_.size();
  // The queue may hold thousands, the service's own entries a few: the set
  // is of those, and the queue is read once.
  std::unordered_set<uint32_t> gone;
  // Starts with all known ids and strikes out those still queued: with 4, 7, 9 known and 7, 9, 12
  // queued, 4 is left to drop.
  for (const auto& entry : added_) gone.insert(entry.id);
  for (uint32_t id : ids) {
    gone.erase(id);
    if (gone.empty()) return;
  }
  std::erase_if(added_, [&](const velmo::AddedEntry& entry) { return gone.contains(entry.id); });
  if (added_.size() == before || !write_waiting()) return;
  if (auto ok = file_->keep_added(ids); !ok) failed(ok.error());
}

}  // namespace velmix
