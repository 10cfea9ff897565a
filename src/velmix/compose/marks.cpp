// Reading the songs' marks from MPD's sticker database.

#include "velmix/compose/marks.h"

#include <charconv>

#include "velmix/mpd/mapping.h"
#include "velmo/core/log.h"
#include "velmo/core/text.h"

namespace velmix {

// Turns sticker values into rating and like marks, by two routes. marks_for_rules reads a whole
// sticker name at a time into a map by library path; MarksOnDemand asks for one song per call and
// falls back to the whole read after ASK_MARKS_AT_MOST calls. Both check values with parse_mark
// and keep a refusal by MPD, reported as `unavailable`, apart from a broken connection, reported
// as an error. On demand, start must come first, and ask must run for a song before its marks are
// read from the shared map.
std::optional<uint8_t> parse_mark(std::string_view value, int most) {
  const auto space = [](char ch) { return ch == ' ' || ch == '\t'; };
  while (!value.empty() && space(value.front())) value.remove_prefix(1);
  while (!value.empty() && space(value.back())) value.remove_suffix(1);
  int mark = -1;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), mark);
  // The number must fill the whole text: "7.5" stops after the 7 and is refused, as are "+5" and
  // an empty text. With `most` at 10, "11" is refused too. The cast below relies on `most` fitting
  // in a uint8_t.
  if (ec != std::errc() || end != value.data() + value.size() || mark < 0 || mark > most) return std::nullopt;
  return static_cast<uint8_t>(mark);
}

StickerNames sticker_names_for(const velmo::PlaylistRules& rules) {
  return {rules.min_rating || rules.rated_only || rules.prefer_rated, rules.exclude_disliked};
}

velmo::SongMarks song_marks(const std::vector<std::pair<std::string, std::string>>& stickers, StickerNames names,
                            std::size_t& ignored) {
  velmo::SongMarks out;
  for (const auto& [name, value] : stickers) {
    // `rating` is false for a rating that was not asked for; such a sticker then fails the like
    // test as well and is skipped without being counted as ignored.
    const bool rating = names.ratings && name == RATING_STICKER;
    if (!rating && !(names.likes && name == LIKE_STICKER)) continue;
    auto mark = parse_mark(value, rating ? velmo::MAX_RATING : 2);
    if (!mark) {
      ++ignored;
      continue;
    }
    (rating ? out.rating : out.like) = *mark;
  }
  return out;
}

void say_no_stickers(std::string_view why) {
  velmo::logger("velmix").info("MPD keeps no stickers ({}): the rules on ratings and likes are ignored.",
                               velmo::printable(why));
}

Result<StickerMarks> read_sticker_marks(MpdClient& mpd, const std::filesystem::path& base, StickerNames names) {
  StickerMarks out;
  struct Name {
    const char* sticker;
    int most;
    std::optional<uint8_t> velmo::SongMarks::*field;
    bool wanted;
  };
  // One pass per sticker name; the member pointer tells which field of SongMarks the pass fills.
  for (const Name& name : {Name{RATING_STICKER, velmo::MAX_RATING, &velmo::SongMarks::rating, names.ratings},
                           Name{LIKE_STICKER, 2, &velmo::SongMarks::like, names.likes}}) {
    if (!name.wanted) continue;
    auto found = mpd.find_song_stickers(name.sticker);
    if (!found) {
      // A refusal leaves the connection usable and becomes `unavailable`; a broken connection is
      // passed on as an error.
      if (mpd.broken()) return std::unexpected(std::move(found.error()));
      // Drops the ratings of the first pass when the likes are refused in the second, so
      // `unavailable` always comes with an empty map.
      out.songs.clear();
      out.unavailable = std::move(found.error().message);
      return out;
    }
    out.songs.reserve(out.songs.size() + found->size());
    for (const MpdSticker& sticker : *found) {
      auto mark = parse_mark(sticker.value, name.most);
      // The empty Result only fills the other branch: without a mark, the test below is already
      // true before it looks at the path.
      auto path = mark ? mpd_library_path(base, sticker.file) : Result<std::filesystem::path>();
      if (!mark || !path) {
        ++out.ignored;
        continue;
      }
      // operator[] creates the entry or finds the one from the earlier pass, so a song's rating
      // and like end up in the same SongMarks.
      out.songs[std::move(*path).native()].*name.field = *mark;
    }
  }
  return out;
}

Result<std::shared_ptr<const velmo::SongMarksByPath>> marks_for_rules(MpdClient& mpd, const std::filesystem::path& base,
                                                                      const velmo::PlaylistRules& rules, bool quiet) {
  auto marks = read_sticker_marks(mpd, base, sticker_names_for(rules));
  if (!marks) return std::unexpected(std::move(marks.error()));
  auto& log = velmo::logger("velmix");
  if (marks->unavailable) {
    if (!quiet) say_no_stickers(*marks->unavailable);
    // A null pointer means that MPD refused to read stickers; an empty map means that it read them
    // and no song has a valid mark.
    return std::shared_ptr<const velmo::SongMarksByPath>();
  }
  if (marks->ignored > 0) {
    log.debug(
        "{} 'rating' or 'like' stickers hold no mark (a whole number from 0 to 10, or 0 to 2) and count as "
        "none.",
        marks->ignored);
  }
  return std::make_shared<const velmo::SongMarksByPath>(std::move(marks->songs));
}

Result<AskedMarks> ask_sticker_marks(MpdClient& mpd, const std::vector<std::string>& files, StickerNames names) {
  AskedMarks out;
  auto lists = mpd.list_song_stickers(files);
  if (!lists) {
    if (mpd.broken()) return std::unexpected(std::move(lists.error()));
    out.unavailable = std::move(lists.error().message);
    return out;
  }
  out.songs.reserve(lists->size());
  for (const MpdSongStickers& list : *lists) out.songs.push_back(song_marks(list.stickers, names, out.ignored));
  return out;
}

MarksOnDemand::MarksOnDemand(MpdClient& mpd, std::filesystem::path base, StickerNames names)
    : mpd_(mpd), base_(std::move(base)), names_(names) {}

Result<std::shared_ptr<MarksOnDemand>> MarksOnDemand::start(MpdClient& mpd, const std::filesystem::path& base,
                                                             const velmo::PlaylistRules& rules,
                                                             const std::string& probe) {
  const StickerNames names = sticker_names_for(rules);
  // Only the refusal or failure matters here. The probe's marks are dropped, and ask fetches them
  // again if the song comes up.
  auto asked = ask_sticker_marks(mpd, {probe}, names);
  if (!asked) return std::unexpected(std::move(asked.error()));
  if (asked->unavailable) {
    say_no_stickers(*asked->unavailable);
    return std::shared_ptr<MarksOnDemand>();
  }
  // The constructor is private, so std::make_shared could not reach it.
  return std::shared_ptr<MarksOnDemand>(new MarksOnDemand(mpd, base, names));
}

void MarksOnDemand::ask(const velmo::LibrarySong& song) {
  // After a whole read or a failure, further calls return at once and send nothing to MPD.
  if (whole_ || failed_) return;
  if (asked_ == ASK_MARKS_AT_MOST) {
    // Many songs left out in turn (--rated-only with few rated songs):
    // the rest at once. The marks asked for so far are MPD's too.
    whole_ = true;
    // Reached by the call after ASK_MARKS_AT_MOST counted ones, the 2001st. whole_ is already set,
    // so a refused read is not tried again either.
    auto read = read_sticker_marks(mpd_, base_, names_);
    if (!read) {
      failed_ = std::move(read.error());
    } else if (!read->unavailable) {
      // Written into the existing map rather than a new one, because holders of marks() share this
      // one.
      for (auto& [path, marks] : read->songs) (*marks_)[path] = marks;
    }
    return;
  }
  // Counted before the path is mapped, so songs without an MPD path use up the allowance too.
  ++asked_;
  auto file = velmo_song_to_mpd(song, base_);
  if (!file) return;  // never queued: its marks matter to no one
  auto asked = ask_sticker_marks(mpd_, {file->file}, names_);
  if (!asked) {
    failed_ = std::move(asked.error());
    return;
  }
  if (asked->unavailable || asked->songs.empty()) return;
  // Songs without marks get no entry, so a missing path in the map reads as no marks.
  if (asked->songs.front() != velmo::SongMarks{}) (*marks_)[song.song.path.native()] = asked->songs.front();
}

}  // namespace velmix
