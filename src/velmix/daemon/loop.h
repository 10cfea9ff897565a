#pragma once
// The service's loop, shared by the files that make it up: service.cpp (the
// loop, its signals and messages), connection.cpp (connecting, backing off,
// looking for another service), plays.cpp (plays and skips into the
// history), top_up.cpp (choosing and adding songs) and analysis.cpp (the
// analysis of new songs). Everything happens on the main thread: it blocks
// in poll() on MPD's socket (while an "idle" is pending), the signal
// descriptor, and the nearest timer (the debounce after a queue change, the
// next reconnection attempt). Each decision reads MPD's state afresh before
// it writes; what must outlive the process is in the history file.

#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "velmix/daemon/choose.h"
#include "velmix/daemon/history_keeper.h"
#include "velmix/daemon/learn.h"
#include "velmix/daemon/pool.h"
#include "velmix/daemon/service.h"
#include "velmix/daemon/signals.h"
#include "velmix/mpd/client.h"
#include "velmo/core/log.h"

namespace velmix::service {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The first wait before connecting again; it doubles up to 30 s.
inline constexpr auto kFirstRetry = 500ms;

inline spdlog::logger& log() { return velmo::logger("velmix::autoqueue"); }

inline velmo::HistoryTime now_seconds() {
  return std::chrono::time_point_cast<std::chrono::seconds>(velmo::HistoryClock::now());
}

// The song that is current, as the service last saw it.
struct Current {
  unsigned id = 0;
  std::string file;
  int64_t row = 0;  // its play in the history
  unsigned elapsed_ms = 0;
  unsigned duration_ms = 0;
  bool own_length = false;  // duration_ms is the song's own, not a status's
  Clock::time_point seen;
  bool playing = false;
  bool stopped = false;  // the player stopped on it: it is no skip

  // How long it has played by now.
  std::chrono::milliseconds played(Clock::time_point now) const {
    auto ms = std::chrono::milliseconds(elapsed_ms);
    if (playing) ms += std::chrono::duration_cast<std::chrono::milliseconds>(now - seen);
    return ms;
  }
};

// The queue as the service last read it: kept up to date with "plchanges",
// so that a top-up reads only what changed since.
struct QueueMirror {
  std::optional<unsigned> version;
  std::vector<MpdQueueEntry> entries;
  std::optional<unsigned> current_id;  // the status's song when it was read
  // Once the queue has run out (stopped, no current song): how many of its
  // songs had played by then. The songs after them are still to come, so
  // that a top-up without --play counts the songs it added since.
  std::optional<std::size_t> ran_out_at;

  // Takes in the changes since `version` that the status's queue has.
  void apply(const MpdStatus& status, const std::vector<MpdQueueEntry>& changes);
  // Whether the changes are MPD's consume mode at work: the song that was
  // current and the ones after it up to the new current song removed,
  // nothing else changed.
  bool consumed(const MpdStatus& status, const std::vector<MpdQueueEntry>& changes) const;
};

class Service {
 public:
  explicit Service(SetupLoader loader) : loader_(std::move(loader)) {}

  Result<void> run();

 private:
  // service.cpp
  Result<void> load();
  Result<void> load_pool();
  void take_pool(CandidatePool pool);
  Result<bool> on_signals();
  Result<void> on_events(unsigned events);
  Result<void> on_messages();
  // marks.cpp: reads the songs' marks from MPD's stickers whole when the
  // rules use them, and applies them to the pool; said once when MPD keeps
  // none.
  Result<void> read_marks();
  // From now on until the next whole read, the marks are asked for song by
  // song as choices look at songs (choose_marked).
  void ask_marks_anew();
  // The marks held (whole, or those asked for) applied to the pool.
  void apply_marks();
  // Asks MPD for the songs' marks; false when it keeps no stickers (the
  // rules on marks are then ignored).
  Result<bool> ask_marks(const std::vector<CandidatePool::Index>& songs);
  // choose(), with the marks of every song it looks at asked for first
  // while they are asked for song by song.
  Result<Choice> choose_marked(ChoiceInput& in);
  // connection.cpp
  Result<void> connect_and_check();
  // Whether another service answers on the channel within the time given;
  // an error when MPD fails meanwhile. Sets stop_ when a signal to end came.
  Result<bool> another_answers(MpdClient& client, std::chrono::milliseconds within);
  Result<void> answer(const MpdMessage& message);
  void lost(const Error& why);
  std::optional<std::chrono::milliseconds> next_timeout() const;
  // plays.cpp
  Result<void> observe(const MpdStatus& status);
  // With --stickers: the song's play or skip counted in MPD's stickers.
  void count_in_stickers(const std::string& file, bool skipped);
  // top_up.cpp
  // The status with the queue's changes since the last read; a change that
  // is not the service's own (up to `own` when given) nor MPD consuming a
  // song starts the debounce. `added` is the queue as the service's own
  // adds left it, against which a song consumed meanwhile is told.
  Result<MpdStatus> sync(std::optional<unsigned> own = std::nullopt, const QueueMirror* added = nullptr);
  Result<void> top_up();
  Result<void> add(const MpdStatus& status, const std::vector<std::string>& files, bool ended);
  Result<std::vector<std::string>> choose_for(std::vector<MpdQueueEntry> queue, std::optional<unsigned> current,
                                              std::size_t need);
  bool modes_allow(const MpdStatus& status);
  // analysis.cpp
  void start_analysis();
  Result<void> analysis_ended();
  void stop_analysis();

  SetupLoader loader_;
  AutoqueueSettings settings_;
  velmo::PlaylistRules rules_;
  std::optional<AppLibrary> library_;
  std::filesystem::path base_;
  CandidatePool pool_;
  std::shared_ptr<const velmo::SongMarksByPath> marks_;  // null until read, or when MPD keeps no stickers
  bool no_stickers_said_ = false;
  bool marks_due_ = false;  // read them whole after the next top-up
  // While the marks are asked for song by song: those of the songs asked
  // for (the songs of asked_ that have any), by library path; null when
  // marks_ holds them whole.
  std::shared_ptr<velmo::SongMarksByPath> marks_asked_;
  std::unordered_set<std::string> asked_;
  bool own_stickers_ = false;  // the service wrote stickers since MPD's last "sticker" event
  std::optional<HistoryKeeper> history_;
  Learning learning_;
  std::optional<SignalFd> signals_;
  MpdAddress address_;

  std::optional<MpdClient> mpd_;
  bool idling_ = false;
  bool outage_logged_ = false;
  std::string token_;      // this service's name in the messages of the instance check
  bool checking_ = false;  // whether the instance check is under way
  bool stop_ = false;      // a signal asked to end while the check waited
  // Messages for the service that the check read, taken once it is connected.
  std::vector<MpdMessage> held_messages_;
  std::chrono::milliseconds backoff_ = kFirstRetry;
  Clock::time_point retry_at_;

  bool top_up_due_ = true;
  bool observe_due_ = true;
  std::optional<Clock::time_point> settle_at_;
  QueueMirror queue_;
  std::optional<Current> current_;
  bool reconnected_ = false;

  bool paused_ = false;
  bool random_said_ = false;
  bool single_said_ = false;
  bool no_seed_said_ = false;
  bool radio_lost_ = false;         // a library change left a radio name without songs
  bool nothing_left_said_ = false;  // that nothing at all could be added
  bool full_said_ = false;          // that MPD's queue is full
  bool stickers_warned_ = false;    // that a sticker was not written
  std::size_t added_total_ = 0;
  std::unordered_set<std::string> refused_;
  // The pool index of the files the choices looked up (see ChoiceInput::known).
  std::unordered_map<std::string, std::optional<CandidatePool::Index>> known_;
  std::deque<std::string> queued_;  // the songs added lately, oldest first

  pid_t analysis_ = -1;
  bool analysis_again_ = false;
};

}  // namespace velmix::service
