// The service's loop: its configuration, its signals, the messages sent
// to it, and the dispatch of MPD's events.

#include <malloc.h>
#include <poll.h>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <utility>

#include "velmix/daemon/choose.h"
#include "velmix/daemon/loop.h"
#include "velmix/mpd/mpd_library.h"
#include "velmo/core/text.h"

namespace velmix::service {
namespace {

RadioNames radio_names(const AutoqueueSettings& settings) {
  return {settings.from_artists, settings.from_albums, settings.from_genres};
}

}  // namespace

// Everything is read and listed before any of it replaces what the service
// runs on: when something fails (a SIGHUP with a bad file), the old
// configuration, rules and pool stay whole.
Result<void> Service::load() {
  auto setup = loader_();
  if (!setup) return std::unexpected(std::move(setup.error()));
  AppLibrary& library = setup->library;
  // The history is an extra: a file that cannot be written is a warning.
  if (!history_) history_.emplace(velmo::PlayHistory::path_beside(library.config().base().database_path));
  auto pool = CandidatePool::load(library, setup->rules, setup->settings.similarity == Similarity::Timbre,
                                  radio_names(setup->settings));
  if (!pool) return std::unexpected(std::move(pool.error()));
  if (pool->radio_error()) return std::unexpected(*pool->radio_error());
  settings_ = setup->settings;
  rules_ = std::move(setup->rules);
  base_ = library.config().mpd_base_path;
  library_.emplace(std::move(library));
  radio_lost_ = false;
  take_pool(std::move(*pool));
  return {};
}

Result<void> Service::load_pool() {
  auto pool =
      CandidatePool::load(*library_, rules_, settings_.similarity == Similarity::Timbre, radio_names(settings_));
  if (!pool) return std::unexpected(std::move(pool.error()));
  // A library that no longer has songs of a radio's name (retagged, or
  // removed) leaves the radio aside, said once, until it has them again:
  // the songs before may be gone, and the new ones would never come in.
  if (pool->radio_error()) {
    if (!radio_lost_) {
      log().warn(
          "{} Until the library has some again, the songs added follow the queue as without --from-artist, "
          "--from-album and --from-genre.",
          pool->radio_error()->message);
    }
    radio_lost_ = true;
  } else if (radio_lost_) {
    radio_lost_ = false;
    log().info("the library has songs of every --from-artist, --from-album and --from-genre again");
  }
  take_pool(std::move(*pool));
  return {};
}

void Service::take_pool(CandidatePool pool) {
  pool_ = std::move(pool);
  // The marks read last hold until MPD says its stickers changed.
  apply_marks();
  learning_.reset();
  known_.clear();
  // Until the marks are read whole (at the start, and while they are asked
  // for song by song), the rules on them have weighed only the songs asked
  // so far; the whole read says the rest.
  if (rules_.uses_marks() && !no_stickers_said_ && (marks_asked_ || !marks_)) {
    log().info(
        "{} analysed songs to choose from, {} of them left out by the rules so far (the ratings and likes of the "
        "others are read as they come up)",
        pool_.size(), pool_.ruled_out());
  } else if (pool_.ruled_out() > 0) {
    log().info("{} analysed songs to choose from, {} of them left out by the rules", pool_.size(), pool_.ruled_out());
  } else {
    log().info("{} analysed songs to choose from", pool_.size());
  }
  if (!pool_.radio().empty()) {
    if (settings_.follow_last) {
      log().info("--follow-last sets aside the {} songs of --from-artist, --from-album and --from-genre",
                 pool_.radio().size());
    } else {
      log().info("keeping the queue near {} songs of --from-artist, --from-album and --from-genre",
                 pool_.radio().size());
    }
  }
  if (pool_.timbre() && pool_.timbre()->without() > 0) {
    log().warn("{} of them without a timbre model are left out. `velmix update --timbre` adds them.",
               pool_.timbre()->without());
  }
}

Result<void> Service::run() {
  auto signals = SignalFd::open();
  if (!signals) return std::unexpected(std::move(signals.error()));
  signals_.emplace(std::move(*signals));
  if (auto ok = load(); !ok) {
    ok.error().exit_status = EXIT_CANNOT_RETRY;
    return ok;
  }
  auto address = mpd_address_from_env();
  if (!address) return std::unexpected(std::move(address.error()));
  address_ = std::move(*address);
  for (;;) {
    if (!mpd_ && Clock::now() >= retry_at_) {
      if (auto ok = connect_and_check(); !ok) return ok;
    }
    if (stop_) {
      log().info("ending, the queue stays as it is");
      return {};
    }
    if (mpd_ && !idling_) {
      // Work that is due, then wait for MPD's next change.
      const bool working = observe_due_ || marks_due_ || top_up_due_;
      const unsigned due = (observe_due_ ? MpdIdle::player : 0u) | (held_messages_.empty() ? 0u : MpdIdle::message);
      Result<void> ok = due != 0 ? on_events(due) : Result<void>{};
      observe_due_ = false;
      // A top-up that found the queue changed by the service itself or by
      // MPD consuming a song chooses again at once, a few times at most.
      for (int again = 0; ok && mpd_ && top_up_due_ && !settle_at_ && again < 5; ++again) ok = top_up();
      top_up_due_ = false;
      // The choices asked for the marks they needed: the whole read waits
      // for the top-up.
      if (ok && mpd_ && marks_due_) {
        marks_due_ = false;
        ok = read_marks();
      }
      // A choice measures the whole pool, in arrays of a few bytes a song:
      // what it freed goes back to the system before the wait, rather than
      // staying with the allocator (some 10 MB at 100,000 songs) until
      // the next top-up.
      if (working) ::malloc_trim(0);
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

    pollfd fds[3] = {{.fd = signals_->fd(), .events = POLLIN, .revents = 0},
                     {.fd = idling_ ? mpd_->fd() : -1, .events = POLLIN, .revents = 0},
                     {.fd = signals_->stop_fd(), .events = POLLIN, .revents = 0}};
    auto timeout = next_timeout();
    int ready = ::poll(fds, 3, timeout ? static_cast<int>(timeout->count()) : -1);
    if (ready < 0 && errno != EINTR) return error(std::string("waiting failed: ") + std::strerror(errno));

    unsigned events = 0;
    bool leave_idle = false;
    if ((fds[0].revents | fds[2].revents) & POLLIN) {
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
    if (!mpd_) continue;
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
      // The rules on marks may be new, and need other stickers.
      ask_marks_anew();
      marks_due_ = true;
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
  if (events & MpdIdle::sticker) {
    // Someone else's change may hide among the service's own writes: see marks.cpp.
    if (own_stickers_) {
      ask_marks_anew();
    } else if (auto ok = read_marks(); !ok) {
      return ok;
    }
    own_stickers_ = false;
    top_up_due_ = true;
  }
  if (events & MpdIdle::database) {
    if (settings_.analyze) {
      start_analysis();
    } else if (auto ok = load_pool(); !ok) {
      log().error("{}", ok.error().message);
    }
  }
  if (events & (MpdIdle::player | MpdIdle::queue | MpdIdle::options)) {
    // A change of the queue that neither the service nor MPD's consume mode
    // made waits for the client making it to finish (sync starts the wait).
    auto status = sync();
    if (!status) return std::unexpected(std::move(status.error()));
    if (auto ok = observe(*status); !ok) return ok;
    top_up_due_ = true;
  }
  return {};
}

Result<void> Service::on_messages() {
  auto read = mpd_->read_messages();
  if (!read) return std::unexpected(std::move(read.error()));
  // Those the instance check read first, in the order they came.
  std::vector<MpdMessage> messages = std::exchange(held_messages_, {});
  messages.insert(messages.end(), std::make_move_iterator(read->begin()), std::make_move_iterator(read->end()));
  for (const MpdMessage& message : messages) {
    if (message.channel != AUTOQUEUE_CHANNEL) continue;
    if (message.text.starts_with("ping ") || message.text.starts_with("here ")) {
      // The instance check of a service starting: answered, whoever sent it.
      if (auto ok = answer(message); !ok) return ok;
    } else if (message.text == "pause") {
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
      log().warn("unknown message \"{}\" (expected \"pause\", \"resume\" or \"status\")",
                 velmo::printable(message.text));
    }
  }
  return {};
}

}  // namespace velmix::service

namespace velmix {

Result<void> run_service(SetupLoader load) {
  // One allocator arena: the threads of the listing's feature scan would
  // each leave an arena of their own behind, whose free memory stays with
  // the process (some 2 MB each) for as long as it runs.
  ::mallopt(M_ARENA_MAX, 1);
  service::Service service(std::move(load));
  return service.run();
}

}  // namespace velmix
