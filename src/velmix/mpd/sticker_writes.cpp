// MpdClient's sticker commands, and the play counters written with them.

#include "velmix/mpd/sticker_writes.h"

#include <charconv>
#include <cstdio>
#include <string>

#include "velmix/mpd/libmpdclient.h"

namespace velmix {

// The name and path are checked before the connection is touched, so a refused argument leaves no
// command half sent. Three outcomes stay apart for the caller: a value, an empty optional when the
// server answers that the thing does not exist, and an error for the rest.
Result<std::optional<std::string>> MpdClient::sticker_get(std::string_view file, std::string_view name) {
  auto uri = detail::argument(file);
  auto key = detail::argument(name);
  if (!uri || !key) return std::unexpected(uri ? key.error() : uri.error());
  mpd_connection* c = connection_.get();
  if (!mpd_send_sticker_get(c, "song", uri->c_str(), key->c_str())) return std::unexpected(take_error());
  if (auto ok = await_reply(); !ok) return std::unexpected(std::move(ok.error()));
  std::optional<std::string> value;
  if (mpd_pair* pair = mpd_recv_sticker(c)) {
    // Copied into a string before the pair is returned, because returning it frees the text.
    value = pair->value;
    mpd_return_sticker(c, pair);
  } else if (mpd_connection_get_error(c) == MPD_ERROR_SERVER &&
             mpd_connection_get_server_error(c) == MPD_SERVER_ERROR_NO_EXIST) {
    // No such sticker: MPD says so with an ACK, which ends the reply.
    mpd_connection_clear_error(c);
    // Returns without finish_read, since the ACK already ended this reply and there is nothing
    // left to read.
    return std::nullopt;
  }
  if (auto ok = finish_read(); !ok) return std::unexpected(std::move(ok.error()));
  return value;
}

Result<void> MpdClient::sticker_set(std::string_view file, std::string_view name, std::string_view value) {
  auto uri = detail::argument(file);
  auto key = detail::argument(name);
  auto text = detail::argument(value);
  // The first argument that failed, in the order file, name, value, gives the error.
  if (!uri || !key || !text) return std::unexpected(!uri ? uri.error() : !key ? key.error() : text.error());
  return finish(mpd_send_sticker_set(connection_.get(), "song", uri->c_str(), key->c_str(), text->c_str()));
}

Result<void> MpdClient::sticker_inc(std::string_view file, std::string_view name) {
  auto uri = detail::argument(file);
  auto key = detail::argument(name);
  if (!uri || !key) return std::unexpected(uri ? key.error() : uri.error());
  // The variadic call reads char pointers until a null one, so the end marker is cast to that very
  // type.
  return finish(mpd_send_command(connection_.get(), "sticker", "inc", "song", uri->c_str(), key->c_str(), "1",
                                 static_cast<const char*>(nullptr)));
}

bool MpdClient::has_sticker_inc() const {
  unsigned major = 0;
  unsigned minor = 0;
  // A version text without two leading numbers counts as lacking the command, which sends
  // count_play_sticker to get and set.
  if (std::sscanf(version_.c_str(), "%u.%u", &major, &minor) != 2) return false;
  // "0.23.5" gives 0 and 23, so false; "0.24.0" and "1.0" give true.
  return major > 0 || minor >= 24;
}

Result<void> count_play_sticker(MpdClient& mpd, std::string_view file, bool skipped, int64_t when) {
  const std::string_view count = skipped ? STICKER_SKIP_COUNT : STICKER_PLAY_COUNT;
  const std::string_view last = skipped ? STICKER_LAST_SKIPPED : STICKER_LAST_PLAYED;
  if (mpd.has_sticker_inc()) {
    if (auto ok = mpd.sticker_inc(file, count); !ok) return ok;
  } else {
    auto value = mpd.sticker_get(file, count);
    if (!value) return std::unexpected(std::move(value.error()));
    uint64_t n = 0;
    if (*value) {
      const std::string& text = **value;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
      // The whole text must be digits: "12" goes on to 13, while "12x" or a number beyond 64 bits
      // is taken as 0 and becomes 1.
      if (ec != std::errc{} || end != text.data() + text.size()) n = 0;
    }
    if (auto ok = mpd.sticker_set(file, count, std::to_string(n + 1)); !ok) return ok;
  }
  // Written only once the count has succeeded; an error here leaves the count already raised.
  return mpd.sticker_set(file, last, std::to_string(when));
}

}  // namespace velmix
