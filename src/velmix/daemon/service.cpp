// The autoqueue service's loop. Everything happens on the main thread: it
// blocks in poll() on MPD's socket (while an "idle" is pending), the signal
// descriptor, and the nearest timer (the debounce after a queue change, the
// next reconnection attempt). Each decision reads MPD's state afresh before
// it writes; what must outlive the process is in the history file.

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <unordered_set>

#include "velmix/daemon/autoqueue.h"
#include "velmix/daemon/choose.h"
#include "velmix/daemon/pool.h"
#include "velmix/daemon/signals.h"
#include "velmix/mpd/mpd_library.h"
#include "velmo/core/log.h"
#include "velmo/core/text.h"
#include "velmo/library/history.h"

namespace velmix {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kFirstRetry = 500ms;
constexpr auto kLastRetry = 30s;
// Connecting waits no longer than this, so that a signal is seen soon.
constexpr auto kConnectTimeout = 900ms;
// A play shorter than this (or than half the song) is a skip.
constexpr auto kSkipBefore = 30s;
constexpr auto kSkipWindow = std::chrono::hours(24 * 30);
constexpr std::size_t kSkipsToLeaveOut = 2;
// How many times one top-up starts over when the queue keeps changing.
constexpr int kAttempts = 5;

spdlog::logger& log() { return velmo::logger("velmix::autoqueue"); }

velmo::HistoryTime now_seconds() {
  return std::chrono::time_point_cast<std::chrono::seconds>(velmo::HistoryClock::now());
}

// The song that is current, as the service last saw it.
struct Current {
  unsigned id = 0;
  std::string file;
  int64_t row = 0;  // its play in the history
  unsigned elapsed_ms = 0;
  unsigned duration_ms = 0;
  Clock::time_point seen;
  bool playing = false;

  // How long it has played by now.
  std::chrono::milliseconds played(Clock::time_point now) const {
    auto ms = std::chrono::milliseconds(elapsed_ms);
    if (playing) ms += std::chrono::duration_cast<std::chrono::milliseconds>(now - seen);
    return ms;
  }
};

class Service {
 public:
  Service(std::optional<std::filesystem::path> config_path, AutoqueueArgs args)
      : config_path_(std::move(config_path)), args_(std::move(args)) {}

  Result<void> run();

 private:
  Result<void> load();
  Result<void> load_pool();
  void take_pool(CandidatePool pool);
  Result<void> first_connection();
  Result<void> connect_and_check();
  Result<void> adopt(MpdClient client);
  void lost(const Error& why);
  std::optional<std::chrono::milliseconds> next_timeout() const;
  Result<bool> on_signals();
  Result<void> on_events(unsigned events);
  Result<void> observe(const MpdStatus& status);
  Result<void> on_messages();
  Result<void> top_up();
  Result<bool> try_top_up();
  Result<std::vector<std::string>> choose_for(const std::vector<MpdQueueEntry>& queue, std::size_t need);
  void start_analysis();
  Result<void> analysis_ended();
  void stop_analysis();
  bool modes_allow(const MpdStatus& status);

  std::optional<std::filesystem::path> config_path_;
  AutoqueueArgs args_;
  AutoqueueSettings settings_;
  velmo::PlaylistRules rules_;
  std::optional<AppLibrary> library_;
  std::filesystem::path base_;
  CandidatePool pool_;
  std::optional<velmo::PlayHistory> history_;
  std::optional<SignalFd> signals_;
  MpdAddress address_;

  std::optional<MpdClient> mpd_;
  bool idling_ = false;
  bool outage_logged_ = false;
  bool alone_checked_ = false;  // whether a connection has looked for another service
  std::chrono::milliseconds backoff_ = kFirstRetry;
  Clock::time_point retry_at_;

  bool top_up_due_ = true;
  bool observe_due_ = true;
  std::optional<Clock::time_point> settle_at_;
  std::optional<unsigned> own_version_;
  std::optional<Current> current_;
  bool reconnected_ = false;

  bool paused_ = false;
  bool random_said_ = false;
  bool single_said_ = false;
  bool no_seed_said_ = false;
  std::size_t added_total_ = 0;
  std::unordered_set<std::string> refused_;
  bool refused_last_ = false;       // whether the last top-up ended on a song MPD refused
  std::deque<std::string> queued_;  // the songs added lately, oldest first

  pid_t analysis_ = -1;
  bool analysis_again_ = false;
};

// Everything is read and listed before any of it replaces what the service
// runs on: when something fails (a SIGHUP with a bad file), the old
// configuration, rules and pool stay whole.
Result<void> Service::load() {
  auto library = lift(AppLibrary::from_config_path(config_path_));
  if (!library) return std::unexpected(std::move(library.error()));
  auto settings = resolve_settings(library->config().autoqueue, args_);
  if (!settings) return std::unexpected(std::move(settings.error()));
  auto options = parse_rule_options(args_.rules);
  if (!options) return std::unexpected(std::move(options.error()));
  auto rules = rules_in_force(library->config().rules, *options);
  if (!rules) return std::unexpected(std::move(rules.error()));
  if (!history_) {
    auto path = velmo::PlayHistory::path_beside(library->config().base().database_path);
    auto history = lift(velmo::PlayHistory::open(path));
    if (!history) {
      return std::unexpected(
          Error("could not open the history '" + velmo::path_to_display(path) + "'").caused_by(history.error()));
    }
    history_.emplace(std::move(*history));
  }
  auto pool = CandidatePool::load(*library, *rules);
  if (!pool) return std::unexpected(std::move(pool.error()));
  settings_ = *settings;
  rules_ = std::move(*rules);
  base_ = library->config().mpd_base_path;
  library_.emplace(std::move(*library));
  take_pool(std::move(*pool));
  return {};
}

Result<void> Service::load_pool() {
  auto pool = CandidatePool::load(*library_, rules_);
  if (!pool) return std::unexpected(std::move(pool.error()));
  take_pool(std::move(*pool));
  return {};
}

void Service::take_pool(CandidatePool pool) {
  pool_ = std::move(pool);
  if (pool_.ruled_out() > 0) {
    log().info("{} analysed songs to choose from, {} of them left out by the rules", pool_.size(), pool_.ruled_out());
  } else {
    log().info("{} analysed songs to choose from", pool_.size());
  }
}

// The connection becomes the service's: subscribed, and everything read afresh.
Result<void> Service::adopt(MpdClient client) {
  client.set_timeout(MPD_TIMEOUT);
  if (auto ok = client.subscribe(AUTOQUEUE_CHANNEL); !ok) return ok;
  mpd_.emplace(std::move(client));
  idling_ = false;
  backoff_ = kFirstRetry;
  top_up_due_ = true;
  observe_due_ = true;
  own_version_.reset();
  if (outage_logged_) log().info("MPD is back: carrying on");
  outage_logged_ = false;
  return {};
}

// The first connection refuses to run beside another service; failing to
// reach MPD at all is only a wait, and the check is then made on the first
// connection that succeeds.
Result<void> Service::first_connection() { return connect_and_check(); }

// Ok when connected or when MPD is to be tried again later; an error only
// when another service is found on the first connection that succeeds.
Result<void> Service::connect_and_check() {
  auto client = MpdClient::connect(address_, kConnectTimeout);
  if (!client) {
    lost(client.error());
    return {};
  }
  if (!alone_checked_) {
    auto channels = client->channels();
    if (!channels) {
      lost(channels.error());
      return {};
    }
    if (!settings_.force && std::ranges::find(*channels, AUTOQUEUE_CHANNEL) != channels->end()) {
      return error(
          "another velmix autoqueue is already running for this MPD (the channel \"velmix-autoqueue\" has a "
          "subscriber). Stop it first, or pass --force to run this one as well.");
    }
    alone_checked_ = true;
  }
  if (auto ok = adopt(std::move(*client)); !ok) lost(ok.error());
  return {};
}

void Service::lost(const Error& why) {
  if (!outage_logged_) {
    std::string text = why.message;
    for (const auto& cause : why.causes) text += ": " + cause;
    log().warn("MPD is not reachable ({}); trying again until it is", text);
    outage_logged_ = true;
  }
  mpd_.reset();
  idling_ = false;
  reconnected_ = true;
  retry_at_ = Clock::now() + backoff_;
  backoff_ = std::min<std::chrono::milliseconds>(backoff_ * 2, kLastRetry);
}

std::optional<std::chrono::milliseconds> Service::next_timeout() const {
  std::optional<Clock::time_point> at;
  if (!mpd_) at = retry_at_;
  if (mpd_ && settle_at_) at = settle_at_;
  if (!at) return std::nullopt;
  return std::max(0ms, std::chrono::ceil<std::chrono::milliseconds>(*at - Clock::now()));
}

Result<void> Service::run() {
  auto signals = SignalFd::open();
  if (!signals) return std::unexpected(std::move(signals.error()));
  signals_.emplace(std::move(*signals));
  if (auto ok = load(); !ok) return ok;
  auto address = mpd_address_from_env();
  if (!address) return std::unexpected(std::move(address.error()));
  address_ = std::move(*address);
  if (auto ok = first_connection(); !ok) return ok;

  for (;;) {
    if (mpd_ && !idling_) {
      // Work that is due, then wait for MPD's next change.
      Result<void> ok = observe_due_ ? on_events(MpdIdle::player) : Result<void>{};
      observe_due_ = false;
      if (ok && top_up_due_ && !settle_at_) ok = top_up();
      if (ok && mpd_) ok = mpd_->send_idle();
      if (!ok) {
        if (mpd_ && !mpd_->broken()) {
          log().warn("{}", ok.error().message);
        } else {
          lost(ok.error());
          continue;
        }
      }
      if (mpd_) idling_ = true;
    }

    pollfd fds[2] = {{.fd = signals_->fd(), .events = POLLIN, .revents = 0},
                     {.fd = idling_ ? mpd_->fd() : -1, .events = POLLIN, .revents = 0}};
    auto timeout = next_timeout();
    int ready = ::poll(fds, 2, timeout ? static_cast<int>(timeout->count()) : -1);
    if (ready < 0 && errno != EINTR) return error(std::string("waiting failed: ") + std::strerror(errno));

    unsigned events = 0;
    bool leave_idle = false;
    if (fds[0].revents & POLLIN) {
      auto go_on = on_signals();
      if (!go_on) return std::unexpected(std::move(go_on.error()));
      if (!*go_on) return {};
      leave_idle = top_up_due_;
    }
    if (mpd_ && idling_ && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      auto got = mpd_->receive_idle();
      idling_ = false;
      if (!got) {
        lost(got.error());
        continue;
      }
      events |= *got;
    }
    const auto now = Clock::now();
    if (!mpd_ && now >= retry_at_) {
      if (auto ok = connect_and_check(); !ok) return ok;
      continue;
    }
    if (settle_at_ && now >= *settle_at_) {
      settle_at_.reset();
      top_up_due_ = true;
      leave_idle = true;
    }
    if (mpd_ && idling_ && leave_idle) {
      auto got = mpd_->noidle();
      idling_ = false;
      if (!got) {
        lost(got.error());
        continue;
      }
      events |= *got;
    }
    if (mpd_ && !idling_ && events != 0) {
      if (auto ok = on_events(events); !ok) {
        if (mpd_ && mpd_->broken())
          lost(ok.error());
        else
          log().warn("{}", ok.error().message);
      }
    }
  }
}

// False when the service is to end.
Result<bool> Service::on_signals() {
  for (int sig : signals_->take()) {
    if (sig == SIGTERM || sig == SIGINT) {
      log().info("{}: ending, the queue stays as it is", sig == SIGTERM ? "SIGTERM" : "SIGINT");
      stop_analysis();
      return false;
    }
    if (sig == SIGHUP) {
      log().info("SIGHUP: reading the configuration again");
      if (auto ok = load(); !ok) {
        log().error("the configuration could not be read again, keeping the old one: {}", ok.error().message);
      }
      top_up_due_ = true;
    }
    if (sig == SIGCHLD) {
      if (auto ok = analysis_ended(); !ok) log().error("{}", ok.error().message);
    }
  }
  return true;
}

Result<void> Service::on_events(unsigned events) {
  if (events & MpdIdle::message) {
    if (auto ok = on_messages(); !ok) return ok;
  }
  if (events & MpdIdle::database) {
    if (settings_.analyze) {
      start_analysis();
    } else if (auto ok = load_pool(); !ok) {
      log().error("{}", ok.error().message);
    }
  }
  if (events & (MpdIdle::player | MpdIdle::queue | MpdIdle::options)) {
    auto status = mpd_->status();
    if (!status) return std::unexpected(std::move(status.error()));
    if (auto ok = observe(*status); !ok) return ok;
    // A change of the queue that the service did not make waits for the
    // client making it to finish.
    if ((events & MpdIdle::queue) && own_version_ != status->queue_version && settings_.debounce > 0ms) {
      settle_at_ = Clock::now() + settings_.debounce;
    }
    top_up_due_ = true;
  }
  return {};
}

// Follows the current song into the history: a new current song is a play;
// the one before it was skipped when it played too little.
Result<void> Service::observe(const MpdStatus& seen) {
  const auto now = Clock::now();
  MpdStatus status = seen;
  auto playing = [](const MpdStatus& s) { return s.song_id && s.state != MpdPlayerState::Stop; };
  auto known = [&](const MpdStatus& s) { return current_ && !reconnected_ && *s.song_id == current_->id; };
  std::optional<MpdQueueEntry> entry;
  if (playing(status) && !known(status)) {
    // Read again with the current song's file in one command list: the
    // status given may be older than a "currentsong" sent now, which could
    // name the next song under this one's id.
    auto both = mpd_->status_and_current_song();
    if (!both) return std::unexpected(std::move(both.error()));
    status = both->first;
    if (playing(status) && !known(status) && both->second) {
      entry = MpdQueueEntry{both->second->file, status.song_pos.value_or(0), *status.song_id};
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
    }
    return {};
  }
  const bool same = current_ && (entry->id == current_->id || (reconnected_ && entry->file == current_->file));
  reconnected_ = false;
  if (same) {
    current_->id = entry->id;
    current_->elapsed_ms = status.elapsed_ms;
    current_->duration_ms = status.duration_ms;
    current_->seen = now;
    current_->playing = status.state == MpdPlayerState::Play;
    return {};
  }
  if (current_) {
    auto played = current_->played(now);
    if (played < kSkipBefore || played < std::chrono::milliseconds(current_->duration_ms / 2)) {
      if (auto ok = lift(history_->mark_skipped(current_->row)); !ok) return ok;
      log().info("skipped: {}", printable(current_->file));
    }
    current_.reset();
  }
  Current fresh{.id = entry->id,
                .file = entry->file,
                .elapsed_ms = status.elapsed_ms,
                .duration_ms = status.duration_ms,
                .seen = now,
                .playing = status.state == MpdPlayerState::Play};
  // A song that was already current when the service (re)started is the
  // play the history has last, not a new one.
  auto last = lift(history_->recent(1));
  if (!last) return std::unexpected(std::move(last.error()));
  const auto started =
      now_seconds() - std::chrono::duration_cast<std::chrono::seconds>(std::chrono::milliseconds(status.elapsed_ms));
  if (!last->empty() && last->front().path == entry->file && last->front().started >= started - 5s &&
      !last->front().skipped) {
    fresh.row = last->front().row;
  } else {
    auto row = lift(history_->record_play(entry->file, started));
    if (!row) return std::unexpected(std::move(row.error()));
    fresh.row = *row;
  }
  current_ = std::move(fresh);
  return {};
}

Result<void> Service::on_messages() {
  auto messages = mpd_->read_messages();
  if (!messages) return std::unexpected(std::move(messages.error()));
  for (const MpdMessage& message : *messages) {
    if (message.channel != AUTOQUEUE_CHANNEL) continue;
    if (message.text == "pause") {
      paused_ = true;
      log().info("paused by a message: adding nothing until \"resume\"");
    } else if (message.text == "resume") {
      paused_ = false;
      top_up_due_ = true;
      log().info("resumed by a message");
    } else if (message.text == "status") {
      log().info("status: {}, {} songs ahead wanted, {} analysed songs, {} songs added since start, analysis {}",
                 paused_ ? "paused" : "running", settings_.ahead, pool_.size(), added_total_,
                 analysis_ > 0 ? "running" : "idle");
    } else {
      log().warn("unknown message \"{}\" (expected \"pause\", \"resume\" or \"status\")", printable(message.text));
    }
  }
  return {};
}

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
    auto chosen = choose_for(*queue, settings_.ahead - following);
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

Result<std::vector<std::string>> Service::choose_for(const std::vector<MpdQueueEntry>& queue, std::size_t need) {
  ChoiceInput in;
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
  return choose_songs(in);
}

// The analysis runs as `velmix update` in a process of its own, at a lower
// priority, so that the loop goes on answering meanwhile; its end comes as
// SIGCHLD. A database change during a run asks for one more run.
void Service::start_analysis() {
  if (analysis_ > 0) {
    analysis_again_ = true;
    return;
  }
  std::vector<std::string> args{"/proc/self/exe", "-c", library_->config().base().config_path.native(), "update"};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const sigset_t mask = signals_->previous_mask();
  pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls until exec.
    ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    ::setpriority(PRIO_PROCESS, 0, 10);
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, STDIN_FILENO);
      ::dup2(null, STDOUT_FILENO);
    }
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  if (pid < 0) {
    log().error("could not start the analysis of new songs: {}", std::strerror(errno));
    return;
  }
  analysis_ = pid;
  log().info("MPD's database changed: analysing its new songs");
}

Result<void> Service::analysis_ended() {
  if (analysis_ <= 0) return {};
  int status = 0;
  pid_t done = ::waitpid(analysis_, &status, WNOHANG);
  if (done != analysis_) return {};
  analysis_ = -1;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    log().warn("the analysis of new songs failed; the songs analysed so far are candidates");
  }
  if (auto ok = load_pool(); !ok) return ok;
  top_up_due_ = true;
  if (analysis_again_) {
    analysis_again_ = false;
    start_analysis();
  }
  return {};
}

void Service::stop_analysis() {
  if (analysis_ <= 0) return;
  ::kill(analysis_, SIGTERM);
  for (int i = 0; i < 50 && ::waitpid(analysis_, nullptr, WNOHANG) == 0; ++i) ::usleep(10000);
  analysis_ = -1;
}

}  // namespace

Result<void> handle_autoqueue(const std::optional<std::filesystem::path>& config_path, const AutoqueueArgs& args) {
  // A service's log is its output: what it does shows unless VELMIX_LOG
  // says otherwise.
  if (std::getenv("VELMIX_LOG") == nullptr) {
    const char* style = std::getenv("VELMIX_LOG_STYLE");
    velmo::init_logging("warn,velmix::autoqueue=info", style ? style : "auto");
  }
  Service service(config_path, args);
  return service.run();
}

}  // namespace velmix
