#pragma once
// The listener's marks of songs as MPD's clients share them, in MPD's
// sticker database: "rating" (0 to 10; a client's 5 stars are 10) and
// "like" (0 dislike, 1 neutral, 2 like). Read only; velmix never writes
// either of them.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmix/error.h"
#include "velmix/mpd/client.h"
#include "velmo/playlist/marks.h"
#include "velmo/playlist/rules.h"

namespace velmix {

inline constexpr const char* RATING_STICKER = "rating";
inline constexpr const char* LIKE_STICKER = "like";

// What MPD's stickers say of the library's songs.
struct StickerMarks {
  // The marks of every song that has a rating or a like, by library path.
  velmo::SongMarksByPath songs;
  // Why there are none: MPD refused to read stickers (it has no sticker
  // database), in MPD's words. None when they were read.
  std::optional<std::string> unavailable;
  // Values that are no rating or like (out of range, not a whole number),
  // left out.
  std::size_t ignored = 0;
};

// Which stickers to read.
struct StickerNames {
  bool ratings = true;
  bool likes = true;
};

// The names the rules need: ratings for min_rating, rated_only and
// prefer_rated, likes for exclude_disliked.
StickerNames sticker_names_for(const velmo::PlaylistRules& rules);

// The marks among one song's stickers (as MpdClient::list_song_stickers
// gives them), of the names asked for; a value that is no mark counts as
// none, and `ignored` counts it.
velmo::SongMarks song_marks(const std::vector<std::pair<std::string, std::string>>& stickers, StickerNames names,
                            std::size_t& ignored);

// Says at info level (target "velmix") that MPD keeps no stickers, in its
// own words, and that the rules on marks are ignored.
void say_no_stickers(std::string_view why);

// Reads every song's rating and like (those asked for), one "sticker find"
// per name, the MPD
// paths taken below `base` as the library stores songs (mpd_library_path).
// A refusal by MPD is no error: `unavailable` says it. Only a connection
// that fails is an error.
Result<StickerMarks> read_sticker_marks(MpdClient& mpd, const std::filesystem::path& base, StickerNames names = {});

// The marks the rules read (velmo::RulesContext::marks): read_sticker_marks
// of the names the rules need (sticker_names_for), shared; or null when MPD
// keeps no stickers, which is said at info level (target "velmix") unless
// `quiet` (a holder that said it once already). Values that are no marks
// are said at debug level.
Result<std::shared_ptr<const velmo::SongMarksByPath>> marks_for_rules(MpdClient& mpd, const std::filesystem::path& base,
                                                                      const velmo::PlaylistRules& rules,
                                                                      bool quiet = false);

// Above this many songs asked for one by one, one whole read
// (read_sticker_marks) costs MPD less than the "sticker list" still to come.
inline constexpr std::size_t ASK_MARKS_AT_MOST = 2000;

// The marks of each of `files` (MPD's paths), asked of MPD with one
// "sticker list" each, in command lists: per file in order, its marks of
// the names asked for (none where it has none). As read_sticker_marks, a
// refusal (no sticker database) is `unavailable`, `ignored` counts the
// values that are no marks, and only a connection that fails is an error.
struct AskedMarks {
  std::vector<velmo::SongMarks> songs;
  std::optional<std::string> unavailable;
  std::size_t ignored = 0;
};
Result<AskedMarks> ask_sticker_marks(MpdClient& mpd, const std::vector<std::string>& files, StickerNames names);

// The marks a playlist's rules read, asked of MPD song by song as the
// choice first looks at each song (velmo::RulesContext::before_marks), so
// a playlist of a few songs does not wait for MPD to list every sticker;
// once ASK_MARKS_AT_MOST songs were asked for, the rest is read whole.
// Either way each song's marks are known before the rules read them, so the
// songs chosen are those of a whole read up front. Refers to `mpd`, which
// must outlive the hook's calls.
class MarksOnDemand {
 public:
  // The marks (null when MPD keeps no stickers, said at info level) and
  // the hook that fills them: one first "sticker list" of `probe` (an MPD
  // path, a seed) tells whether MPD keeps stickers at all.
  static Result<std::shared_ptr<MarksOnDemand>> start(MpdClient& mpd, const std::filesystem::path& base,
                                                      const velmo::PlaylistRules& rules, const std::string& probe);

  std::shared_ptr<const velmo::SongMarksByPath> marks() const { return marks_; }
  // For velmo::RulesContext::before_marks.
  void ask(const velmo::LibrarySong& song);
  // A connection that failed while asking; the marks of the songs after it
  // are then none.
  const std::optional<Error>& failed() const { return failed_; }

 private:
  MarksOnDemand(MpdClient& mpd, std::filesystem::path base, StickerNames names);

  MpdClient& mpd_;
  std::filesystem::path base_;
  StickerNames names_;
  std::shared_ptr<velmo::SongMarksByPath> marks_ = std::make_shared<velmo::SongMarksByPath>();
  std::size_t asked_ = 0;
  bool whole_ = false;
  std::optional<Error> failed_;
};

// A sticker's value as a mark from 0 to `most`: a whole decimal number,
// spaces around it aside; none otherwise.
std::optional<uint8_t> parse_mark(std::string_view value, int most);

}  // namespace velmix
