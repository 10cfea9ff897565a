// MpdClient's waits: for a reply (beside the interrupt descriptor), for
// MPD's idle events, the channel messages that come with them, and the
// server's own settings (its music folder).

#include <poll.h>

#include <algorithm>
#include <cerrno>

#include "velmix/mpd/client.h"
#include "velmix/mpd/libmpdclient.h"
#include "velmo/core/text.h"

namespace velmix {
namespace {

using detail::argument;

// Translates libmpdclient's event mask into MpdIdle bits, so callers need not know the library's
// values. MPD's "playlist" event becomes `queue`; a player and a playlist event together give 1 |
// 2 = 3. Events outside these six are dropped.
unsigned idle_bits(mpd_idle idle) {
  unsigned bits = 0;
  if (idle & MPD_IDLE_PLAYER) bits |= MpdIdle::player;
  if (idle & MPD_IDLE_PLAYLIST) bits |= MpdIdle::queue;
  if (idle & MPD_IDLE_OPTIONS) bits |= MpdIdle::options;
  if (idle & MPD_IDLE_DATABASE) bits |= MpdIdle::database;
  if (idle & MPD_IDLE_MESSAGE) bits |= MpdIdle::message;
  if (idle & MPD_IDLE_STICKER) bits |= MpdIdle::sticker;
  return bits;
}

}  // namespace

Result<void> MpdClient::await_reply() {
  // Once a wait was interrupted, every later one fails at once: the abandoned reply may still
  // arrive and would be read as the answer to the next command.
  if (interrupted_) return std::unexpected(Error("the wait for MPD was interrupted"));
  if (interrupt_fd_ < 0) return {};
  // The socket's entry is tested first after the poll, so a reply that is already there wins when
  // both descriptors are ready.
  pollfd fds[2] = {{.fd = mpd_connection_get_fd(connection_.get()), .events = POLLIN, .revents = 0},
                   {.fd = interrupt_fd_, .events = POLLIN, .revents = 0}};
  // Fixed once before the loop, so signals that restart the poll cannot stretch the wait beyond
  // the timeout.
  const auto deadline = std::chrono::steady_clock::now() + timeout_;
  for (;;) {
    // Rounded up, so 0.4 ms left polls for 1 ms instead of spinning at 0; the clamp below matters
    // because a negative timeout makes poll wait forever.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    int ready = ::poll(fds, 2, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    if (ready < 0 && errno == EINTR) continue;
    // A timeout or a failing poll is left to libmpdclient's own wait to report.
    if (ready <= 0 || fds[0].revents != 0) return {};
    interrupted_ = true;  // the reply is left unread: the connection is done
    return std::unexpected(Error("the wait for MPD was interrupted"));
  }
}

int MpdClient::fd() const { return mpd_connection_get_fd(connection_.get()); }

Result<void> MpdClient::send_idle() {
  // Must name the same events as idle_bits(): one added only here would wake the client but be
  // reported as no change.
  const auto mask = static_cast<mpd_idle>(MPD_IDLE_PLAYER | MPD_IDLE_PLAYLIST | MPD_IDLE_OPTIONS | MPD_IDLE_DATABASE |
                                          MPD_IDLE_MESSAGE | MPD_IDLE_STICKER);
  if (!mpd_send_idle_mask(connection_.get(), mask)) return std::unexpected(take_error());
  return {};
}

Result<unsigned> MpdClient::receive_idle() {
  if (auto ok = await_reply(); !ok) return std::unexpected(std::move(ok.error()));
  mpd_idle idle = mpd_recv_idle(connection_.get(), false);
  // A mask of 0 can mean a failed read as well as no event; this check tells them apart.
  if (auto ok = finish_read(); !ok) return std::unexpected(std::move(ok.error()));
  return idle_bits(idle);
}

// Calls off a pending idle; with nothing changed meanwhile the result is 0, not an error.
Result<unsigned> MpdClient::noidle() {
  if (!mpd_send_noidle(connection_.get())) return std::unexpected(take_error());
  return receive_idle();
}

Result<void> MpdClient::subscribe(std::string_view channel) {
  auto name = argument(channel);
  if (!name) return std::unexpected(std::move(name.error()));
  return finish(mpd_send_subscribe(connection_.get(), name->c_str()));
}

Result<std::vector<std::string>> MpdClient::channels() {
  mpd_connection* c = connection_.get();
  if (!mpd_send_channels(c)) return std::unexpected(take_error());
  if (auto ok = await_reply(); !ok) return std::unexpected(std::move(ok.error()));
  std::vector<std::string> out;
  // Each pair goes back to the connection before the next is read, hence the copy first. The loop
  // ends alike on a finished reply and on an error, so a partial list is only returned once
  // finish_read() succeeds.
  while (mpd_pair* pair = mpd_recv_channel_pair(c)) {
    out.emplace_back(pair->value);
    mpd_return_pair(c, pair);
  }
  if (auto ok = finish_read(); !ok) return std::unexpected(std::move(ok.error()));
  return out;
}

Result<std::optional<std::string>> MpdClient::music_directory() {
  mpd_connection* c = connection_.get();
  if (!mpd_send_command(c, "config", nullptr)) return std::unexpected(take_error());
  if (auto ok = await_reply(); !ok) return std::unexpected(std::move(ok.error()));
  std::optional<std::string> folder;
  while (mpd_pair* pair = mpd_recv_pair(c)) {
    // An empty value counts as no folder.
    if (std::string_view(pair->name) == "music_directory" && pair->value[0] != '\0') folder = pair->value;
    mpd_return_pair(c, pair);
  }
  if (auto ok = finish_read(); !ok) return std::unexpected(std::move(ok.error()));
  return folder;
}

Result<std::vector<MpdMessage>> MpdClient::read_messages() {
  mpd_connection* c = connection_.get();
  if (!mpd_send_read_messages(c)) return std::unexpected(take_error());
  if (auto ok = await_reply(); !ok) return std::unexpected(std::move(ok.error()));
  std::vector<MpdMessage> out;
  while (mpd_message* message = mpd_recv_message(c)) {
    // The strings belong to the message, so they are converted into our own before it is freed.
    out.push_back(
        {velmo::to_utf8_lossy(mpd_message_get_channel(message)), velmo::to_utf8_lossy(mpd_message_get_text(message))});
    mpd_message_free(message);
  }
  if (auto ok = finish_read(); !ok) return std::unexpected(std::move(ok.error()));
  return out;
}

Result<void> MpdClient::send_message(std::string_view channel, std::string_view text) {
  auto name = argument(channel);
  auto body = argument(text);
  // Both arguments are checked before anything is sent; if both are refused, the channel's error
  // is the one returned.
  if (!name || !body) return std::unexpected(name ? body.error() : name.error());
  return finish(mpd_send_send_message(connection_.get(), name->c_str(), body->c_str()));
}

}  // namespace velmix
