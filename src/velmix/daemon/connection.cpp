// The service's connection to MPD: connecting, backing off while MPD is
// away, and making sure no other service runs for the same MPD.

#include <algorithm>

#include "velmix/daemon/loop.h"

namespace velmix::service {

namespace {
constexpr auto kLastRetry = 30s;
// Connecting waits no longer than this, so that a signal is seen soon.
constexpr auto kConnectTimeout = 900ms;
}  // namespace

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

}  // namespace velmix::service
