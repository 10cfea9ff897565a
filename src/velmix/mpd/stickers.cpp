// MPD's sticker database read: every song's value of one sticker.

#include <cstring>

#include "velmix/mpd/client.h"

#include "velmix/mpd/libmpdclient.h"

namespace velmix {

Result<std::vector<MpdSticker>> MpdClient::find_song_stickers(std::string_view name) {
  auto text = detail::argument(name);
  if (!text) return std::unexpected(std::move(text.error()));
  mpd_connection* c = connection_.get();
  if (!mpd_send_sticker_find(c, "song", "", text->c_str())) return std::unexpected(take_error());
  if (auto ok = await_reply(); !ok) return std::unexpected(std::move(ok.error()));
  // The reply pairs each song's "file" with its "sticker: NAME=VALUE".
  std::vector<MpdSticker> out;
  std::string file;
  while (mpd_pair* pair = mpd_recv_pair(c)) {
    if (std::strcmp(pair->name, "file") == 0) {
      file = pair->value;
    } else if (std::strcmp(pair->name, "sticker") == 0 && !file.empty()) {
      std::size_t name_length = 0;
      if (const char* value = mpd_parse_sticker(pair->value, &name_length)) out.push_back({file, value});
    }
    mpd_return_pair(c, pair);
  }
  if (auto ok = finish_read(); !ok) return std::unexpected(std::move(ok.error()));
  return out;
}

}  // namespace velmix
