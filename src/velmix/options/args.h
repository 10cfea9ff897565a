#pragma once
// The subcommands' arguments as the command line gave them: texts not yet
// checked, an option not given absent (or at its default).

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velmix {

using ConfigPath = std::optional<std::filesystem::path>;

struct ListDbArgs {
  bool detailed = false;
};
struct InitArgs {
  // None: asked of MPD.
  std::optional<std::filesystem::path> mpd_base_path;
  std::optional<std::filesystem::path> database_path;
  std::optional<std::string> number_cores;
  std::optional<std::string> max_memory;
};
struct ScanArgs {  // rescan and update
  std::optional<std::string> number_cores;
  std::optional<std::string> max_memory;
  bool timbre = false;  // update: also the timbre models of songs analysed without one
  // Print each song that failed, with its error.
  bool show_failures = false;
};
// The playlist rule options as written (numbers still texts).
struct RuleArgs {
  std::vector<std::string> exclude_artist;
  std::vector<std::string> exclude_album;
  std::vector<std::string> exclude_genre;
  std::vector<std::string> exclude_path;
  std::optional<std::string> min_duration;
  std::optional<std::string> max_duration;
  std::optional<std::string> artist_gap;
  std::optional<std::string> album_gap;
  std::optional<std::string> variety;
  std::optional<std::string> random_seed;
  std::optional<std::string> min_rating;
  bool rated_only = false;
  bool exclude_disliked = false;
  // The service's own default is to leave disliked songs out; this keeps them for one run.
  bool include_disliked = false;
  bool prefer_rated = false;
  bool no_rules = false;
};
struct PlaylistArgs {
  std::string playlist_length;
  std::string distance = "euclidean";
  // "features" or "timbre"; none: the configuration's "similarity", else features.
  std::optional<std::string> similarity;
  std::optional<std::string> from_song;
  bool seed = false;
  bool no_dedup = false;
  bool keep_queue = false;
  bool dry_run = false;
  bool album = false;
  // Every --from-song, in order (from_song holds the first).
  std::vector<std::string> from_songs;
  bool from_queue = false;
  std::optional<std::string> from_playlist;
  // Radio seeds: every analysed song of these artists, albums, genres.
  std::vector<std::string> from_artist;
  std::vector<std::string> from_album;
  std::vector<std::string> from_genre;
  std::vector<std::string> to;
  bool json = false;
  std::optional<std::string> save;
  bool replace = false;
  std::optional<std::filesystem::path> m3u;
  // Start playback at the first queued song when MPD is stopped.
  bool play = false;
  RuleArgs rules{};
};
// `velmix autoqueue`'s command line as given: an option not given is absent.
struct AutoqueueArgs {
  std::optional<std::string> ahead;
  std::optional<std::string> debounce;
  std::optional<std::string> history;
  std::optional<std::string> history_songs;
  std::optional<std::string> distance;
  // As PlaylistArgs::similarity.
  std::optional<std::string> similarity;
  bool follow_last = false;
  // Radio: the artists, albums and genres whose songs the service keeps near.
  std::vector<std::string> from_artist;
  std::vector<std::string> from_album;
  std::vector<std::string> from_genre;
  bool play = false;
  bool no_analyze = false;
  bool no_learn = false;
  bool stickers = false;
  bool force = false;
  // The playlist rule options, over the configuration's "rules".
  RuleArgs rules{};
  // `velmix serve`'s web server inside the service, on this address.
  std::optional<std::string> http;
  std::vector<std::string> allow_hosts;
  std::optional<std::filesystem::path> token_file;
};

// `velmix serve`'s command line as given.
struct ServeArgs {
  std::optional<std::string> listen;
  std::vector<std::string> allow_hosts;
  std::optional<std::filesystem::path> token_file;
  // As PlaylistArgs::similarity: what the map projects.
  std::optional<std::string> similarity;
};

struct HistoryArgs {
  bool clear = false;
  std::optional<std::string> last;
  // Per song: the N heard most often, or with `skipped` the most skipped.
  std::optional<std::string> top;
  bool skipped = false;
};
struct InteractiveArgs {
  bool continue_ = false;
  std::string choices = "3";
  bool json = false;
  // As PlaylistArgs::similarity.
  std::optional<std::string> similarity;
  RuleArgs rules{};
};
struct RulesArgs {
  RuleArgs rules;
};

}  // namespace velmix
