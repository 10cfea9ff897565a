// MPD's sticker database read: every song's value of one sticker.

#include <algorithm>
#include <cstring>

#include "velmix/mpd/client.h"

#include "velmix/mpd/libmpdclient.h"

namespace velmix {

// Values come back as the raw text after the "=", one entry for each sticker pair that parses;
// judging whether they make sense is left to the caller.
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
      // Kept across turns of the loop, because the sticker arrives in a later pair than its file.
      // A sticker before any file is dropped.
      file = pair->value;
    } else if (std::strcmp(pair->name, "sticker") == 0 && !file.empty()) {
      std::size_t name_length = 0;
      if (const char* value = mpd_parse_sticker(pair->value, &name_length)) out.push_back({file, value});
    }
    mpd_return_pair(c, pair);
  }
  // The loop ends on a null pair both at the end of the reply and on a failure, so this check
  // decides whether the entries may be returned.
  if (auto ok = finish_read(); !ok) return std::unexpected(std::move(ok.error()));
  return out;
}

// The result matches the input by position: entry i belongs to files[i], duplicates included, and
// a song MPD does not know gets an entry with found false. No files means no command.
Result<std::vector<MpdSongStickers>> MpdClient::list_song_stickers(const std::vector<std::string>& files) {
  // A list stops at a refused command: the files after it go in the next.
  constexpr std::size_t kPerList = 512;
  std::vector<std::string> uris;
  uris.reserve(files.size());
  for (const std::string& file : files) {
    // All paths are converted before the first list is sent, so one bad path fails the call before
    // MPD hears of it.
    auto uri = detail::argument(file);
    if (!uri) return std::unexpected(std::move(uri.error()));
    uris.push_back(std::move(*uri));
  }
  std::vector<MpdSongStickers> out;
  out.reserve(uris.size());
  mpd_connection* c = connection_.get();
  while (out.size() < uris.size()) {
    // The size of the result is also the position of the next file to ask for. If file 10 of the
    // first list (0 to 511) is refused, ten entries exist, an eleventh is added for it, and the
    // next list covers 11 to 522.
    const std::size_t first = out.size();
    const std::size_t end = std::min(uris.size(), first + kPerList);
    // With true, MPD marks the end of each command's reply, which lets mpd_response_next step from
    // song to song.
    bool sent = mpd_command_list_begin(c, true);
    for (std::size_t i = first; i < end; ++i) sent = sent && mpd_send_sticker_list(c, "song", uris[i].c_str());
    sent = sent && mpd_command_list_end(c);
    if (!sent) return std::unexpected(take_error());
    if (auto ok = await_reply(); !ok) return std::unexpected(std::move(ok.error()));
    for (std::size_t i = first; i < end; ++i) {
      MpdSongStickers song;
      while (mpd_pair* pair = mpd_recv_sticker(c)) {
        song.stickers.emplace_back(pair->name, pair->value);
        mpd_return_sticker(c, pair);
      }
      // A null sticker means either the end of this song's reply or an error; only in the first
      // case is the song complete enough to keep.
      if (mpd_connection_get_error(c) != MPD_ERROR_SUCCESS) break;
      out.push_back(std::move(song));
      if (!mpd_response_next(c)) break;
    }
    if (mpd_connection_get_error(c) == MPD_ERROR_SERVER &&
        mpd_connection_get_server_error(c) == MPD_SERVER_ERROR_NO_EXIST &&
        mpd_connection_get_server_error_location(c) == out.size() - first) {
      // MPD has no such song; the list ended with it.
      mpd_connection_clear_error(c);
      out.push_back({.found = false, .stickers = {}});
      continue;
    }
    if (auto ok = finish_read(); !ok) return std::unexpected(std::move(ok.error()));
    // Guards the outer loop, which would otherwise ask again from the same position, perhaps
    // without end.
    if (out.size() < end) return error("MPD ended a sticker list early");
  }
  return out;
}

}  // namespace velmix
