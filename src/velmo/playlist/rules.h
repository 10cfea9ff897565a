#pragma once
// Playlist rules: songs a playlist leaves out (exclusions), how far apart
// songs of one artist or one album must be (spacing), and how much chance
// picks the next song (variety).
//
// The rules apply where songs are chosen from a candidate pool
// (PoolChoice, velmo/playlist/choice.h), whatever ranks the pool: they look
// at the ranking's songs one at a time, as the choice asks for them, so a
// playlist of N songs from a large library pays only for the candidates it
// looks at. They know the songs' stored tags and paths, nothing of a player.
//
// Exclusions are hard: an excluded song never comes out, and a playlist may
// come out shorter for them. Spacing is soft: when no remaining candidate
// meets it, the candidate that breaks it least comes out, so spacing never
// makes a playlist shorter.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "velmo/core/library_song.h"
#include "velmo/core/song.h"
#include "velmo/core/song_candidates.h"
#include "velmo/playlist/album.h"
#include "velmo/playlist/marks.h"
#include "velmo/playlist/playlist.h"
#include "velmo/playlist/pool.h"

namespace velmo {

// The rules as the user gives them. Texts are compared without regard to
// letter case (ASCII, Latin, Greek and Cyrillic letters). A default value
// changes nothing: with it every playlist is the ordering's own.
//
// Callers check the values before use (the tool refuses bad input with its
// own messages): names are not empty, min_duration <= max_duration when both
// are set, durations are not negative, variety >= 1.
struct PlaylistRules {
  std::vector<std::string> exclude_artist{};  // matches the artist or the album artist
  std::vector<std::string> exclude_album{};
  // Matches a genre tag as a whole or any of the genres it holds, separated
  // by ";", "/" or "," (spaces around them do not count).
  std::vector<std::string> exclude_genre{};
  // Folder (or file) paths relative to the music folder, "/" between
  // components, or absolute under it; a prefix matches at component
  // boundaries only ("Xmas" leaves out "Xmas/a.flac", not "Xmas2/a.flac").
  // Leading and trailing "/" of a relative path are ignored.
  std::vector<std::string> exclude_path{};
  std::optional<double> min_duration{};  // seconds; shorter songs are left out
  std::optional<double> max_duration{};  // seconds; longer songs are left out
  // No song whose artist (the album artist when the artist is absent)
  // matches one of the artist_gap songs before it. Songs with neither tag
  // are never spaced.
  std::size_t artist_gap = 0;
  // No song whose album matches one of the album_gap songs before it; an
  // album is its title together with its album artist (the artist when the
  // album artist is absent), so two "Greatest Hits" of different artists are
  // two albums. Songs without an album are never spaced.
  std::size_t album_gap = 0;
  // Each next song is drawn at random among the variety first candidates
  // that meet the rules; 1 takes the first, with no chance involved.
  std::size_t variety = 1;
  // Makes the draws reproducible; without it they differ from run to run.
  std::optional<std::uint64_t> random_seed{};
  // The listener's marks, where the context gives them (RulesContext::marks;
  // without them these rules do nothing). Leaves out the songs rated below
  // min_rating (0 to MAX_RATING); unrated songs stay unless rated_only.
  std::optional<int> min_rating{};
  bool rated_only = false;
  // Leaves out the songs whose like is 0.
  bool exclude_disliked = false;
  // The variety's draw weighs each song by its rating (rating_weight).
  bool prefer_rated = false;

  // Whether any exclusion is set.
  bool has_exclusions() const;
  // Whether any rule reads the listener's marks.
  bool uses_marks() const { return min_rating || rated_only || exclude_disliked || prefer_rated; }
  // The exclusions that read the listener's marks, and nothing else: for a
  // caller that weighs them apart, once a song's marks are known.
  PlaylistRules marks_exclusions() const;
  // These rules but for those exclusions: what is left to a caller that
  // weighs them apart.
  PlaylistRules without_marks_exclusions() const;
  // Whether the rules change nothing (every field at its default; the seed
  // plays no part then).
  bool is_default() const;

  bool operator==(const PlaylistRules&) const = default;
};

// The exclusion rules, in the order a song is checked against them.
enum class ExclusionRule : std::size_t {
  Artist,
  Album,
  Genre,
  Path,
  MinDuration,
  MaxDuration,
  MinRating,
  RatedOnly,
  Disliked
};
inline constexpr std::size_t EXCLUSION_RULE_COUNT = 9;

// The option that sets a rule: "--exclude-artist", ..., "--exclude-disliked".
const char* exclusion_rule_option(ExclusionRule rule);

// What the rules did while a playlist was taken. Filled by the choice (and
// by exclude_songs) as songs are looked at.
struct RulesReport {
  // Songs left out, by the first rule that matched them.
  std::array<std::size_t, EXCLUSION_RULE_COUNT> excluded{};
  // Songs that came out although they broke the spacing.
  std::size_t spacing_broken = 0;

  std::size_t total_excluded() const;
  // "3 by --exclude-genre, 1 by --max-duration": the rules that left songs
  // out, in ExclusionRule order; empty when none did.
  std::string excluded_summary() const;
};

// The exclusions of a set of rules, prepared once (texts folded) to be
// matched against many songs. Copies what it needs of the rules.
class Exclusions {
 public:
  // Relative paths of exclude_path are taken under music_folder; a song
  // outside it matches no path rule. The rules on marks read `marks` (by
  // library path), and match nothing without them.
  Exclusions(const PlaylistRules& rules, std::filesystem::path music_folder,
             std::shared_ptr<const SongMarksByPath> marks = {});

  // The first rule, in ExclusionRule order, that leaves the song out.
  std::optional<ExclusionRule> match(const Song& song) const;
  // The same for a candidate, read as stored (the song is not made).
  std::optional<ExclusionRule> match(const SongCandidates& candidates, std::size_t i) const;
  std::optional<ExclusionRule> match(const CandidatePool& pool, CandidatePool::Index i) const;
  // Whether no rule is set (match never finds one).
  bool empty() const;

 private:
  // What the rules look at, whichever way the song is held.
  struct Fields {
    std::string_view path;
    std::optional<std::string_view> artist;
    std::optional<std::string_view> album_artist;
    std::optional<std::string_view> album;
    std::optional<std::string_view> genre;
    Duration duration;
  };
  std::optional<ExclusionRule> match(const Fields& song) const;

  std::vector<std::string> artists_;
  std::vector<std::string> albums_;
  std::vector<std::string> genres_;
  std::vector<std::string> paths_;
  std::optional<Duration> min_duration_;
  std::optional<Duration> max_duration_;
  std::optional<int> min_rating_;
  bool rated_only_ = false;
  bool exclude_disliked_ = false;
  std::shared_ptr<const SongMarksByPath> marks_;
  std::filesystem::path music_folder_;
};

// The spacing rules and the songs before the next one: how far a candidate
// is from meeting them. Keeps only the last max(artist_gap, album_gap) songs.
class Spacing {
 public:
  // before: the songs already before the next one, oldest first.
  Spacing(const PlaylistRules& rules, std::span<const Song> before);

  // What the spacing compares of a song, folded once.
  struct Keys {
    std::optional<std::string> artist;
    std::optional<std::string> album;
  };
  static Keys keys_of(const Song& song);
  static Keys keys_of(const std::optional<std::string_view>& artist,
                      const std::optional<std::string_view>& album_artist,
                      const std::optional<std::string_view>& album);

  // 0 when the song may come next; otherwise by how many songs it falls
  // short of the gap it breaks most (with a gap of 3, a song of the same
  // artist as the last one falls 3 short, one two songs back 2 short).
  std::size_t shortfall(const Song& song) const;
  std::size_t shortfall(const Keys& keys) const;
  // The song came next.
  void push(const Song& song);
  void push(Keys keys);
  // Whether no gap is set (shortfall is then always 0).
  bool empty() const { return window_ == 0; }

 private:
  std::size_t artist_gap_;
  std::size_t album_gap_;
  std::size_t window_;
  std::vector<Keys> recent_;  // the last window_ songs, newest last
};

// Where the rules apply.
struct RulesContext {
  // The folder exclude_path is relative to (a player's music folder).
  std::filesystem::path music_folder;
  // The songs before the first one chosen, oldest first: in a queue, its
  // songs before the insertion point. Only their tags count (for spacing);
  // they are never chosen.
  std::vector<Song> before;
  // Filled as songs are taken; may be null.
  std::shared_ptr<RulesReport> report;
  // The listener's marks of the songs, by library path; null when none
  // could be read, and the rules on marks then do nothing.
  std::shared_ptr<const SongMarksByPath> marks;
  // Called once for each song before the rules first read its marks, by a
  // choice that looks at songs one by one (ChoiceRequest::admit), or for
  // every candidate before an ordering of its own starts when it sees only
  // the songs the rules keep (prefilter): for a caller that fills `marks`
  // as songs come up rather than all at once. Empty for none.
  std::function<void(const LibrarySong&)> before_marks{};
};

// A song taken that breaks the artist or album gaps: counted in the report,
// and said once per playlist at info level (`logged` is the playlist's own).
void count_broken_gap(RulesReport* report, bool& logged);

// Says at info level (when that level is logged) each exclusion that leaves
// out none of the songs, by itself: a name misspelt, a folder not there.
void say_unused_exclusions(const PlaylistRules& rules, const std::filesystem::path& music_folder,
                           const SongCandidates& songs);
void say_unused_exclusions(const PlaylistRules& rules, const std::filesystem::path& music_folder,
                           const CandidatePool& songs);

// Removes the excluded songs from the list, keeping the order of the others,
// and counts them in the report (when not null). The whole list is matched.
void exclude_songs(std::vector<LibrarySong>& songs, const Exclusions& exclusions, RulesReport* report);
// The same for candidates, none of which is made into a song.
void exclude_songs(SongCandidates& candidates, const Exclusions& exclusions, RulesReport* report);

// The first `lead` seeds, handed on as they are and counted for the
// spacing, then the ordering's songs from all the seeds, deduplicated when
// dedup is set, under the rules: chosen from a candidate pool (see
// velmo/playlist/choice.h). The orderings a pool knows (closest_to_songs
// and song_to_song) are its own rankings, song to song measuring each song
// from the one chosen before; any other ranks the pool by the songs it
// gives, its candidates filtered by exclude_songs first when prefilter is
// set (for an ordering that measures from its own last song). Refers to
// builder, which must outlive the result.
SongIteratorPtr seeded_playlist(std::vector<LibrarySong> seeds, std::size_t lead, SongCandidates candidates,
                                const DistanceMetricBuilder& builder, const PlaylistOrdering& ordering, bool dedup,
                                const PlaylistRules& rules, RulesContext context, bool prefilter);

// playlist_from_custom under the rules: the seeds, then the ordering's songs,
// deduplicated when dedup is set, then the rules, which hand the seeds on as
// they are (see seeded_playlist).
template <class L>
Result<SongIteratorPtr> playlist_with_rules(L& library, const std::vector<std::string>& seed_paths,
                                            const DistanceMetricBuilder& builder, const PlaylistOrdering& ordering,
                                            bool dedup, const PlaylistRules& rules, RulesContext context,
                                            bool prefilter = false) {
  auto songs = seeds_and_candidates(library, seed_paths);
  if (!songs) return std::unexpected(std::move(songs.error()));
  const std::size_t lead = songs->first.size();
  return seeded_playlist(std::move(songs->first), lead, std::move(songs->second), builder, ordering, dedup, rules,
                         std::move(context), prefilter);
}

// album_playlist_from over the songs the exclusions keep: the album's own
// songs all stay (the album plays), the pool the further albums are made of
// loses the excluded songs first, so an album they empty gives its place to
// the next one. The report (when not null) counts the songs left out.
template <class L>
Result<std::vector<LibrarySong>> album_playlist_with_rules(L& library, std::string_view album, std::size_t n,
                                                           const Exclusions& exclusions, RulesReport* report) {
  auto group = library.album_songs(album);
  if (!group) return std::unexpected(std::move(group.error()));
  if (group->empty()) return provider_error("target album was not found in the database.");
  auto pool = library.analyzed_songs();
  if (!pool) return std::unexpected(std::move(pool.error()));
  exclude_songs(*pool, exclusions, report);
  auto ordered = closest_album_to_group(std::move(*group), std::move(*pool));
  if (!ordered) return std::unexpected(std::move(ordered.error()));
  keep_albums(*ordered, album, n);
  return ordered;
}

// Lowercase of the text's letters (see PlaylistRules); other bytes, invalid
// UTF-8 included, are kept.
std::string fold_case(std::string_view text);
// The same into `out`, replacing what it held (its memory is reused).
void fold_case_into(std::string& out, std::string_view text);

}  // namespace velmo
