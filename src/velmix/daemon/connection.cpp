// The service's connection to MPD: connecting, backing off while MPD is
// away, and making sure that no other service runs for the same MPD.
//
// The instance check runs on every connection, since a service started
// while MPD was away has seen no other yet. A subscriber to the channel is
// not enough (a client may listen there): a service sends "ping TOKEN"
// there and every running service answers "here TOKEN". Two services that
// check at the same moment settle it by their tokens: the one with the
// smaller token stays.
//
// Every running service stays subscribed, so a channel with no subscriber
// before this one subscribes has no service to wait for: the check then
// waits only for a service connecting at the same moment (whose ping comes
// within a few round trips) rather than for a busy service's answer.

#include <fmt/format.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <random>

#include "velmix/daemon/loop.h"

namespace velmix::service {

namespace {
constexpr auto kLastRetry = 30s;
// Connecting waits no longer than this, so that a signal is seen soon.
constexpr auto kConnectTimeout = 800ms;
// How long another service has to answer; and, when nobody listened on
// the channel, how long a service checking at the same moment has to show.
constexpr auto kAnswerWithin = 300ms;
constexpr auto kRaceWithin = 100ms;

std::string make_token() {
  std::random_device random;
  const uint64_t value = (uint64_t{random()} << 32) | random();
  return fmt::format("{:016x}", value);
}

}  // namespace

Result<void> Service::connect_and_check() {
  if (token_.empty()) token_ = make_token();
  auto client = MpdClient::connect(address_, kConnectTimeout);
  if (!client) {
    lost(client.error());
    return {};
  }
  client->set_timeout(MPD_TIMEOUT);
  client->set_interrupt(signals_->stop_fd());
  auto channels = client->channels();
  if (!channels) {
    lost(channels.error());
    return {};
  }
  const bool listened = std::ranges::find(*channels, AUTOQUEUE_CHANNEL) != channels->end();
  if (auto ok = client->subscribe(AUTOQUEUE_CHANNEL); !ok) {
    lost(ok.error());
    return {};
  }
  auto other = another_answers(*client, listened ? kAnswerWithin : kRaceWithin);
  if (!other) {
    lost(other.error());
    return {};
  }
  if (stop_) return {};
  if (*other && !settings_.force) {
    Error e(
        "another velmix autoqueue is already running for this MPD (it answered on the channel "
        "\"velmix-autoqueue\"). Stop it first, or pass --force to run this one as well.");
    e.exit_status = EXIT_CANNOT_RETRY;
    return std::unexpected(std::move(e));
  }
  if (*other) log().warn("another velmix autoqueue runs for this MPD: running beside it, as --force asks");
  mpd_.emplace(std::move(*client));
  // Stickers may have changed while the service was away: asked for as the
  // first top-up needs them, then read whole.
  ask_marks_anew();
  marks_due_ = true;
  own_stickers_ = false;
  idling_ = false;
  backoff_ = kFirstRetry;
  top_up_due_ = true;
  observe_due_ = true;
  queue_ = {};
  if (outage_logged_) log().info("MPD is back: carrying on");
  outage_logged_ = false;
  return {};
}

Result<bool> Service::another_answers(MpdClient& client, std::chrono::milliseconds within) {
  checking_ = true;
  struct Done {
    bool& flag;
    ~Done() { flag = false; }
  } done{checking_};
  if (auto ok = client.send_message(AUTOQUEUE_CHANNEL, "ping " + token_); !ok) return std::unexpected(ok.error());
  const auto deadline = Clock::now() + within;
  bool answered = false;
  for (;;) {
    auto messages = client.read_messages();
    if (!messages) return std::unexpected(std::move(messages.error()));
    for (const MpdMessage& message : *messages) {
      if (message.channel != AUTOQUEUE_CHANNEL) continue;
      // A message for the service ("pause") sent once it had subscribed is
      // the service's own, taken once the check is done.
      if (!message.text.starts_with("ping ") && !message.text.starts_with("here ")) held_messages_.push_back(message);
      if (message.text == "here " + token_) answered = true;
      if (message.text.starts_with("ping ") && message.text != "ping " + token_) {
        // Another one checking at the same moment: the smaller token stays.
        if (message.text.substr(5) < token_) {
          answered = true;
        } else if (auto ok = client.send_message(AUTOQUEUE_CHANNEL, "here " + message.text.substr(5)); !ok) {
          return std::unexpected(ok.error());
        }
      }
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (answered || left <= 0ms) return answered;
    if (auto ok = client.send_idle(); !ok) return std::unexpected(ok.error());
    pollfd fds[2] = {{.fd = client.fd(), .events = POLLIN, .revents = 0},
                     {.fd = signals_->stop_fd(), .events = POLLIN, .revents = 0}};
    int ready = ::poll(fds, 2, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) return error("waiting failed");
    if (fds[1].revents & POLLIN) {
      stop_ = true;
      return false;
    }
    auto changed = (fds[0].revents != 0) ? client.receive_idle() : client.noidle();
    if (!changed) return std::unexpected(std::move(changed.error()));
  }
}

// Running services answer every other service's check.
Result<void> Service::answer(const MpdMessage& message) {
  if (!message.text.starts_with("ping ") || message.text == "ping " + token_) return {};
  return mpd_->send_message(AUTOQUEUE_CHANNEL, "here " + message.text.substr(5));
}

void Service::lost(const Error& why) {
  mpd_.reset();
  idling_ = false;
  reconnected_ = true;
  retry_at_ = Clock::now() + backoff_;
  backoff_ = std::min<std::chrono::milliseconds>(backoff_ * 2, kLastRetry);
  // An interrupted wait is the service ending, not MPD going away.
  if (signals_->stop_pending()) return;
  if (!outage_logged_) {
    std::string text = why.message;
    for (const auto& cause : why.causes) text += ": " + cause;
    log().warn("MPD is not reachable ({}); trying again until it is", text);
    outage_logged_ = true;
  }
}

std::optional<std::chrono::milliseconds> Service::next_timeout() const {
  std::optional<Clock::time_point> at;
  if (!mpd_) at = retry_at_;
  if (mpd_ && settle_at_) at = settle_at_;
  if (!at) return std::nullopt;
  return std::max(0ms, std::chrono::ceil<std::chrono::milliseconds>(*at - Clock::now()));
}

}  // namespace velmix::service
