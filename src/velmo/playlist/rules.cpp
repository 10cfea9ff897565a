// Playlist rules: the exclusions and the spacing, as the pool's choice
// applies them.

#include "velmo/playlist/rules.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "velmo/core/log.h"
#include "velmo/core/text.h"

namespace velmo {

namespace {

// The lowercase of a code point below U+0800 (two UTF-8 bytes at most).
char32_t lower_code_point(char32_t c) {
  if (c >= U'A' && c <= U'Z') return c + 0x20;
  // 0xD7 is the multiplication sign, which has no lowercase although it sits among the capitals.
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 0x20;  // Latin-1
  if (c >= 0x100 && c <= 0x17F) {                            // Latin Extended-A
    if (c == 0x130) return U'i';
    if (c == 0x178) return 0xFF;
    // In most of this block capitals are even and the lowercase follows, as 0x100 and 0x101. In
    // these two ranges capitals are odd: 0x141 becomes 0x142, and 0x142 stays.
    const bool odd_upper = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    if (c == 0x131 || c == 0x138 || c == 0x149 || c == 0x17F) return c;
    if (odd_upper) return (c % 2 == 1) ? c + 1 : c;
    return (c % 2 == 0) ? c + 1 : c;
  }
  // 0x3A2 is an unassigned gap in the run of Greek capitals.
  if (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) return c + 0x20;  // Greek
  if (c >= 0x410 && c <= 0x42F) return c + 0x20;                // Cyrillic
  // These capitals lie 0x50 below their lowercase rather than 0x20: 0x401 becomes 0x451.
  if (c >= 0x400 && c <= 0x40F) return c + 0x50;
  return c;
}

bool is_separator(char c) { return c == ';' || c == '/' || c == ','; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::vector<std::string> folded(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  out.reserve(texts.size());
  for (const std::string& text : texts) out.push_back(fold_case(text));
  return out;
}

bool contains(const std::vector<std::string>& names, std::string_view name) {
  return std::ranges::find(names, name) != names.end();
}

// The folded text of a tag, in a buffer of the calling thread's that is
// reused from song to song: matching a whole library allocates nothing.
std::string_view folded_tag(std::string_view tag) {
  // The view returned is good only until the next call on the same thread, which overwrites the
  // buffer. A caller must finish with one tag before it folds another.
  thread_local std::string buffer;
  fold_case_into(buffer, tag);
  return buffer;
}

bool tag_matches(const std::vector<std::string>& names, const std::optional<std::string_view>& tag) {
  // An absent tag matches no name. The names must already be folded, as the Exclusions constructor
  // does, because only the tag is folded here.
  return tag && contains(names, folded_tag(*tag));
}

// A genre tag matches as a whole or by any of the genres it lists.
bool genre_matches(const std::vector<std::string>& names, const std::optional<std::string_view>& tag) {
  if (!tag) return false;
  const std::string_view text = folded_tag(*tag);
  // The whole tag is tried first so that a name which itself holds a separator can match:
  // "r&b/soul" would never equal one of the parts "r&b" and "soul".
  if (contains(names, trim(text))) return true;
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto end = std::ranges::find_if(rest, is_separator);
    const auto length = static_cast<std::size_t>(end - rest.begin());
    const std::string_view part = trim(rest.substr(0, length));
    // A part as long as the whole text is the whole text, which was compared above.
    if (!part.empty() && part.size() != text.size() && contains(names, part)) return true;
    // Steps over the part and its separator. The last part has no separator, so the min keeps the
    // step inside the text: for "rock;pop" the first step is 5, and the second is 3 rather than 4.
    rest.remove_prefix(std::min(rest.size(), length + 1));
  }
  return false;
}

// Whether prefix names the path or a folder above it; both relative, "/" between components.
bool path_under(std::string_view path, std::string_view prefix) {
  if (!path.starts_with(prefix)) return false;
  // When the sizes differ, the path is the longer one, so the index is in range. The "/" test is
  // what keeps the prefix "xmas" from matching "xmas2/a.flac".
  return path.size() == prefix.size() || path[prefix.size()] == '/';
}

Duration seconds_to_duration(double seconds) {
  // The cast cuts off whatever is finer than one tick of Duration; it does not round.
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds));
}

}  // namespace

std::string fold_case(std::string_view text) {
  std::string out;
  fold_case_into(out, text);
  return out;
}

void fold_case_into(std::string& out, std::string_view text) {
  // text must not point into out, since out is emptied before text is read.
  out.clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      out += static_cast<char>(lower_code_point(byte));
      continue;
    }
    // Only a lead byte from 0xC2 to 0xDF with a continuation byte after it is decoded. Any other
    // byte from 0x80 up is copied by itself, so longer sequences pass through unchanged, and a
    // lead byte at the very end of the text is never read past.
    const bool two_bytes =
        byte >= 0xC2 && byte <= 0xDF && i + 1 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xC0) == 0x80;
    if (!two_bytes) {
      out += text[i];
      continue;
    }
    // The lead byte gives the upper five bits and the next byte the lower six: C3 89 is 0xC9,
    // which is lowered to 0xE9 and written back as C3 A9.
    const char32_t c = lower_code_point(((byte & 0x1Fu) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3Fu));
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
    ++i;
  }
}

PlaylistRules PlaylistRules::marks_exclusions() const {
  // Starts from the defaults, so a new exclusion on marks has to be added here and reset in
  // without_marks_exclusions as well, or the two halves no longer make up the whole.
  PlaylistRules out;
  out.min_rating = min_rating;
  out.rated_only = rated_only;
  out.exclude_disliked = exclude_disliked;
  return out;
}

PlaylistRules PlaylistRules::without_marks_exclusions() const {
  // Starts from a full copy, so prefer_rated stays: it weighs the draw and excludes nothing.
  PlaylistRules out = *this;
  out.min_rating.reset();
  out.rated_only = false;
  out.exclude_disliked = false;
  return out;
}

bool PlaylistRules::has_exclusions() const {
  return !exclude_artist.empty() || !exclude_album.empty() || !exclude_genre.empty() || !exclude_path.empty() ||
         min_duration || max_duration || min_rating || rated_only || exclude_disliked;
}

bool PlaylistRules::is_default() const {
  // A variety of 0 counts as 1 here.
  return !has_exclusions() && artist_gap == 0 && album_gap == 0 && variety <= 1 && !prefer_rated;
}

const char* exclusion_rule_option(ExclusionRule rule) {
  // There is no default case, so a compiler can warn when an enumerator is added without its
  // option.
  switch (rule) {
    case ExclusionRule::Artist:
      return "--exclude-artist";
    case ExclusionRule::Album:
      return "--exclude-album";
    case ExclusionRule::Genre:
      return "--exclude-genre";
    case ExclusionRule::Path:
      return "--exclude-path";
    case ExclusionRule::MinDuration:
      return "--min-duration";
    case ExclusionRule::MaxDuration:
      return "--max-duration";
    case ExclusionRule::MinRating:
      return "--min-rating";
    case ExclusionRule::RatedOnly:
      return "--rated-only";
    case ExclusionRule::Disliked:
      return "--exclude-disliked";
  }
  return "";
}

std::size_t RulesReport::total_excluded() const {
  std::size_t total = 0;
  for (std::size_t n : excluded) total += n;
  return total;
}

std::string RulesReport::excluded_summary() const {
  std::string out;
  // The position in the array is the enumerator's value. EXCLUSION_RULE_COUNT must grow with the
  // enum, or a count for the new rule would land past the end of the array.
  for (std::size_t i = 0; i < EXCLUSION_RULE_COUNT; ++i) {
    if (excluded[i] == 0) continue;
    if (!out.empty()) out += ", ";
    out += fmt::format("{} by {}", excluded[i], exclusion_rule_option(static_cast<ExclusionRule>(i)));
  }
  return out;
}

Exclusions::Exclusions(const PlaylistRules& rules, std::filesystem::path music_folder,
                       std::shared_ptr<const SongMarksByPath> marks)
    : artists_(folded(rules.exclude_artist)),
      albums_(folded(rules.exclude_album)),
      genres_(folded(rules.exclude_genre)),
      music_folder_(std::move(music_folder)) {
  // Trailing slashes go, but a lone "/" is kept, so the folder ends in "/" only when it is the
  // root. match relies on this to tell the two cases apart.
  std::string folder = music_folder_.native();
  while (folder.size() > 1 && folder.ends_with('/')) folder.pop_back();
  music_folder_ = folder;
  for (const std::string& prefix : rules.exclude_path) {
    // With the folder "/music", the rule "/music/Xmas/" loses the folder, then its outer slashes,
    // and is stored as "xmas". "/music2/x" does not lie under that folder and is taken as the
    // relative path "music2/x".
    std::string_view text = prefix;
    // The absolute form, a path under the music folder, as a seed is given.
    if (folder.size() > 1 && text.starts_with(folder) && (text.size() == folder.size() || text[folder.size()] == '/')) {
      text.remove_prefix(folder.size());
    }
    while (text.starts_with('/')) text.remove_prefix(1);
    while (text.ends_with('/')) text.remove_suffix(1);
    // Folding comes after the folder is removed, so the folder's own name is compared with regard
    // to case, here as in match.
    paths_.push_back(fold_case(text));
  }
  if (rules.min_duration) min_duration_ = seconds_to_duration(*rules.min_duration);
  if (rules.max_duration) max_duration_ = seconds_to_duration(*rules.max_duration);
  if (marks) {
    min_rating_ = rules.min_rating;
    rated_only_ = rules.rated_only;
    exclude_disliked_ = rules.exclude_disliked;
    // marks_ is set only when a rule reads it. A non-null marks_ thus stands for "some rule on
    // marks is active", which is all that empty and match test.
    if (min_rating_ || rated_only_ || exclude_disliked_) marks_ = std::move(marks);
  }
}

bool Exclusions::empty() const {
  return artists_.empty() && albums_.empty() && genres_.empty() && paths_.empty() && !min_duration_ && !max_duration_ &&
         !marks_;
}

std::optional<ExclusionRule> Exclusions::match(const Song& song) const {
  auto view = [](const std::optional<std::string>& text) -> std::optional<std::string_view> {
    if (!text) return std::nullopt;
    return std::string_view(*text);
  };
  // Fields holds views into song and owns nothing, so it must not outlive the song.
  return match(Fields{song.path.native(), view(song.artist), view(song.album_artist), view(song.album),
                      view(song.genre), song.duration});
}

std::optional<ExclusionRule> Exclusions::match(const SongCandidates& candidates, std::size_t i) const {
  const SongCandidates::Texts texts = candidates.texts(i);
  // A candidate without a path gets an empty one, which is too short to match any path rule.
  return match(Fields{texts[SongCandidates::PATH].value_or(std::string_view()), texts[SongCandidates::ARTIST],
                      texts[SongCandidates::ALBUM_ARTIST], texts[SongCandidates::ALBUM], texts[SongCandidates::GENRE],
                      candidates.duration(i)});
}

std::optional<ExclusionRule> Exclusions::match(const CandidatePool& pool, CandidatePool::Index i) const {
  const SongCandidates::Texts texts = pool.texts(i);
  // The whole path is rebuilt because the path rules measure from the music folder and the marks
  // are looked up by library path. Fields only views this string, so it has to live until match
  // returns. Tags the pool does not keep are absent and match nothing.
  const std::string path = pool.path(i);
  return match(Fields{path, texts[SongCandidates::ARTIST], texts[SongCandidates::ALBUM_ARTIST],
                      texts[SongCandidates::ALBUM], texts[SongCandidates::GENRE], pool.duration(i)});
}

std::optional<ExclusionRule> Exclusions::match(const Fields& song) const {
  // The order of the checks must follow ExclusionRule, since the first match is the one reported.
  // The emptiness tests spare folding a tag that no name would be compared with.
  if (!artists_.empty() && (tag_matches(artists_, song.artist) || tag_matches(artists_, song.album_artist))) {
    return ExclusionRule::Artist;
  }
  if (!albums_.empty() && tag_matches(albums_, song.album)) return ExclusionRule::Album;
  if (!genres_.empty() && genre_matches(genres_, song.genre)) return ExclusionRule::Genre;
  if (!paths_.empty()) {
    // The path as MPD shows it: what follows the music folder and a "/".
    const std::string_view path = song.path;
    const std::string& folder = music_folder_.native();
    const bool root = folder.ends_with('/');  // "/" itself
    // For "/music" skip is 7, so "/music/a.flac" leaves "a.flac"; for the root "/" it is 1.
    // Requiring the path to be longer than skip also keeps the index in the next test within
    // range.
    const std::size_t skip = root ? folder.size() : folder.size() + 1;
    if (path.size() > skip && path.starts_with(folder) && (root || path[folder.size()] == '/')) {
      const std::string_view relative = folded_tag(path.substr(skip));
      for (const std::string& prefix : paths_) {
        if (path_under(relative, prefix)) return ExclusionRule::Path;
      }
    }
  }
  // Both limits are inclusive: a song exactly as long as the minimum or the maximum stays.
  if (min_duration_ && song.duration < *min_duration_) return ExclusionRule::MinDuration;
  if (max_duration_ && song.duration > *max_duration_) return ExclusionRule::MaxDuration;
  if (marks_) {
    const auto it = marks_->find(song.path);
    const SongMarks* marks = it == marks_->end() ? nullptr : &it->second;
    // Marks can exist without a rating, for instance with only a like, so having marks is not the
    // same as being rated.
    const bool rated = marks && marks->rating;
    // With a minimum of 3, a song rated 2 is left out here and one rated 3 stays. An unrated song
    // passes this test and is stopped only by rated_only.
    if (min_rating_ && rated && *marks->rating < *min_rating_) return ExclusionRule::MinRating;
    if (rated_only_ && !rated) return ExclusionRule::RatedOnly;
    // A song without marks stays; only a like stored as 0 excludes it.
    if (exclude_disliked_ && marks && marks->like == 0) return ExclusionRule::Disliked;
  }
  return std::nullopt;
}

namespace {

// Each exclusion of the rules alone, with the words that name it.
std::vector<std::pair<std::string, PlaylistRules>> single_exclusions(const PlaylistRules& rules) {
  std::vector<std::pair<std::string, PlaylistRules>> out;
  // The member pointer selects the list to fill, so each value ends up alone in an otherwise
  // default set of rules.
  auto each = [&](const char* option, const std::vector<std::string>& values, auto member) {
    for (const std::string& value : values) {
      PlaylistRules one;
      (one.*member).push_back(value);
      out.emplace_back(fmt::format("{} '{}'", option, printable(value)), std::move(one));
    }
  };
  each("--exclude-artist", rules.exclude_artist, &PlaylistRules::exclude_artist);
  each("--exclude-album", rules.exclude_album, &PlaylistRules::exclude_album);
  each("--exclude-genre", rules.exclude_genre, &PlaylistRules::exclude_genre);
  each("--exclude-path", rules.exclude_path, &PlaylistRules::exclude_path);
  if (rules.min_duration)
    out.emplace_back(fmt::format("--min-duration {}", *rules.min_duration),
                     PlaylistRules{.min_duration = rules.min_duration});
  if (rules.max_duration)
    out.emplace_back(fmt::format("--max-duration {}", *rules.max_duration),
                     PlaylistRules{.max_duration = rules.max_duration});
  // The rules on marks get no entry: say_unused builds its Exclusions without marks, and there
  // they could match nothing.
  return out;
}

template <class Songs>
void say_unused(const PlaylistRules& rules, const std::filesystem::path& music_folder, const Songs& songs) {
  auto& log = logger("velmo_audio::playlist");
  // Each rule may need a pass over the whole library, so the work is skipped when the message
  // would not be logged.
  if (!rules.has_exclusions() || !log.should_log(spdlog::level::info)) return;
  // Each rule is tried alone because match names only the first that applies. If all songs of an
  // excluded artist were also of an excluded genre, matching everything together would credit the
  // artist and make the genre look unused.
  for (const auto& [words, one] : single_exclusions(rules)) {
    const Exclusions exclusions(one, music_folder);
    bool any = false;
    // Stops at the first song the rule matches, so only a rule that matches nothing costs a full
    // pass.
    for (std::size_t i = 0; i < songs.size() && !any; ++i) {
      any = exclusions.match(songs, static_cast<CandidatePool::Index>(i)).has_value();
    }
    if (!any) log.info("The rule {} leaves out no song of the library.", words);
  }
}

}  // namespace

void say_unused_exclusions(const PlaylistRules& rules, const std::filesystem::path& music_folder,
                           const SongCandidates& songs) {
  say_unused(rules, music_folder, songs);
}

void say_unused_exclusions(const PlaylistRules& rules, const std::filesystem::path& music_folder,
                           const CandidatePool& songs) {
  say_unused(rules, music_folder, songs);
}

void exclude_songs(std::vector<LibrarySong>& songs, const Exclusions& exclusions, RulesReport* report) {
  if (exclusions.empty()) return;
  // erase_if applies the test once to each song, so counting inside it is exact.
  std::erase_if(songs, [&](const LibrarySong& song) {
    const auto rule = exclusions.match(song.song);
    if (rule && report) ++report->excluded[static_cast<std::size_t>(*rule)];
    return rule.has_value();
  });
}

void exclude_songs(SongCandidates& candidates, const Exclusions& exclusions, RulesReport* report) {
  if (exclusions.empty()) return;
  // Songs are only flagged during the loop and removed together afterwards, so index i keeps
  // naming the same candidate while the rules are matched.
  std::vector<bool> keep(candidates.size(), true);
  bool any = false;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const auto rule = exclusions.match(candidates, i);
    if (!rule) continue;
    keep[i] = false;
    any = true;
    if (report) ++report->excluded[static_cast<std::size_t>(*rule)];
  }
  if (any) candidates.keep_only(keep);
}

// window_ is computed from the two gaps and must stay declared after them in the class, because
// members are initialized in the order of their declaration.
Spacing::Spacing(const PlaylistRules& rules, std::span<const Song> before)
    : artist_gap_(rules.artist_gap), album_gap_(rules.album_gap), window_(std::max(artist_gap_, album_gap_)) {
  // The min keeps the subtraction below from wrapping when fewer songs came before than the window
  // holds. With gaps 2 and 5 and eight songs before, the last five are kept, starting at index 3.
  const std::size_t kept = std::min(window_, before.size());
  for (const Song& song : before.subspan(before.size() - kept)) recent_.push_back(keys_of(song));
}

Spacing::Keys Spacing::keys_of(const Song& song) {
  auto view = [](const std::optional<std::string>& text) -> std::optional<std::string_view> {
    if (!text) return std::nullopt;
    return std::string_view(*text);
  };
  return keys_of(view(song.artist), view(song.album_artist), view(song.album));
}

Spacing::Keys Spacing::keys_of(const std::optional<std::string_view>& artist,
                               const std::optional<std::string_view>& album_artist,
                               const std::optional<std::string_view>& album) {
  Keys keys;
  // The artist comes first here, but for the album's owner below the album artist does. Songs by
  // different artists on one compilation thus share an album key when they share its album artist,
  // while their artist keys differ.
  if (const auto& name = artist ? artist : album_artist) keys.artist = fold_case(*name);
  if (album) {
    const auto& owner = album_artist ? album_artist : artist;
    // The unit separator keeps ("a", "b c") apart from ("a b", "c").
    keys.album = fold_case(*album) + '\x1f' + (owner ? fold_case(*owner) : std::string());
  }
  return keys;
}

std::size_t Spacing::shortfall(const Keys& keys) const {
  std::size_t worst = 0;
  if (window_ == 0) return 0;
  // back = 1 for the newest song.
  for (std::size_t back = 1; back <= recent_.size(); ++back) {
    const Keys& other = recent_[recent_.size() - back];
    // The test for a present key is needed because two absent optionals compare equal, and
    // untagged songs would otherwise count as the same artist.
    if (back <= artist_gap_ && keys.artist && keys.artist == other.artist) {
      worst = std::max(worst, artist_gap_ - back + 1);
    }
    if (back <= album_gap_ && keys.album && keys.album == other.album) {
      // The larger shortfall wins. With an artist gap of 3 and an album gap of 5, a match on both
      // two songs back falls short by 3 - 2 + 1 = 2 and 5 - 2 + 1 = 4, so the result is 4.
      worst = std::max(worst, album_gap_ - back + 1);
    }
  }
  return worst;
}

std::size_t Spacing::shortfall(const Song& song) const {
  // Returning here, before keys_of, spares folding the tags when no gap is set.
  if (window_ == 0) return 0;
  return shortfall(keys_of(song));
}

void Spacing::push(const Song& song) {
  if (window_ != 0) push(keys_of(song));
}

void Spacing::push(Keys keys) {
  // This must come before the size test: with a window of 0, an empty recent_ would count as full,
  // and erasing from an empty vector is undefined.
  if (window_ == 0) return;
  // The oldest song leaves from the front before the new one is added, so recent_ never grows past
  // window_ and its last entry is the newest, as shortfall expects.
  if (recent_.size() == window_) recent_.erase(recent_.begin());
  recent_.push_back(std::move(keys));
}

void count_broken_gap(RulesReport* report, bool& logged) {
  // Every break is counted, while the message depends on logged alone and so appears once even
  // when there is no report.
  if (report) ++report->spacing_broken;
  if (logged) return;
  logger("velmo_audio::playlist")
      .info(
          "Not enough songs are left to keep the artist and album gaps: some songs come closer to a song "
          "of the same artist or album than the gaps ask.");
  logged = true;
}

}  // namespace velmo
