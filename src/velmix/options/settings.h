#pragma once
// What a run goes by once the configuration file and the command line are
// merged: the playlist rules in force, and the settings of `velmix
// autoqueue`. Every subcommand merges them here alike: the file's values
// first, then the options given over them; each error names the key or the
// option its value came from.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "velmix/config/config.h"
#include "velmix/error.h"
#include "velmix/options/args.h"
#include "velmix/options/distance.h"
#include "velmix/options/similarity.h"
#include "velmo/playlist/rules.h"

namespace velmix {

// How the service measures how close two songs are, as `velmix playlist
// --distance` does.
using AutoqueueDistance = Distance;

struct AutoqueueSettings {
  std::size_t ahead = 3;
  std::chrono::milliseconds debounce{1000};
  std::chrono::seconds history{8 * 3600};
  std::size_t history_songs = 200;
  AutoqueueDistance distance = AutoqueueDistance::Euclidean;
  // The configuration's "similarity" and --similarity (similarity_in_force).
  Similarity similarity = Similarity::Features;
  bool follow_last = false;
  // Radio: every top-up chooses by the mean distance to the songs of these
  // artists (or album artists), albums and genres and to the queue's last
  // song, so the queue stays near them; follow_last sets them aside.
  std::vector<std::string> from_artists;
  std::vector<std::string> from_albums;
  std::vector<std::string> from_genres;
  bool play = false;
  bool analyze = true;
  // Learn from the skips and plays (see daemon/learn.h).
  bool learn = true;
  // Leave out the songs whose like sticker is 0, whatever the "rules" say
  // (--include-disliked sets it aside for one run).
  bool exclude_disliked = true;
  // Write playCount, skipCount, lastPlayed and lastSkipped to MPD's stickers.
  bool stickers = false;
  bool force = false;

  bool operator==(const AutoqueueSettings&) const = default;
};

// The rule options checked, before anything is loaded: the lists, and the
// numbers that were given.
struct RuleOptions {
  velmo::PlaylistRules lists;  // only the exclusion lists are set
  std::optional<double> min_duration;
  std::optional<double> max_duration;
  std::optional<std::size_t> artist_gap;
  std::optional<std::size_t> album_gap;
  std::optional<std::size_t> variety;
  std::optional<std::uint64_t> random_seed;
  std::optional<int> min_rating;
  bool rated_only = false;
  // Set when --exclude-disliked or --include-disliked was given.
  std::optional<bool> exclude_disliked;
  bool prefer_rated = false;
  bool no_rules = false;
};

// The rules of the configuration's "rules" object (null: none):
// "exclude_artist", "exclude_album", "exclude_genre" and "exclude_path" as
// lists of non-empty texts; "min_duration" and "max_duration" numbers of
// seconds from 0 on, "artist_gap" and "album_gap" integers from 0 on,
// "variety" an integer from 1 on, "min_rating" an integer from 0 to 10,
// "rated_only", "exclude_disliked" and "prefer_rated" true or false, each read from its text (number_texts
// for those with a decimal point or an exponent, see Config) as the
// command line reads its value, so that 1e3 is refused alike; each may be
// left out, other keys are ignored. Fails with a message that names the
// key ("rules.artist_gap") for a value of the wrong type or out of range,
// and for a minimum above the maximum.
Result<velmo::PlaylistRules> rules_from_file(const nlohmann::json& object,
                                             const std::map<std::string, std::string>& number_texts);

// The variety --prefer-rated draws among when no variety is set.
inline constexpr std::size_t PREFER_RATED_VARIETY = 5;

// Checks the options: names not empty, durations numbers of seconds from 0
// on, gaps whole numbers from 0 on, variety from 1 on, the random seed a
// whole number. The errors name the option.
Result<RuleOptions> parse_rule_options(const RuleArgs& args);
// The rules in force: the configuration's (none with no_rules), their lists
// extended by the options' and their numbers replaced by the options' where
// given; the flags on marks set where given. With prefer_rated, a variety
// the options do not give and the configuration leaves at 1 is
// PREFER_RATED_VARIETY. Fails when the minimum duration
// then lies above the maximum.
Result<velmo::PlaylistRules> rules_in_force(const velmo::PlaylistRules& configured, const RuleOptions& options);
// The same over the configuration's rules (rules_from_file, whose errors
// it returns even with no_rules); warns first of each key of its "rules"
// object that no rule reads (a misspelling, most often), unless the
// options set the configuration's rules aside.
Result<velmo::PlaylistRules> rules_in_force(const Config& config, const RuleOptions& options);

// The service's settings from the configuration's "autoqueue" object (keys
// "ahead", "debounce" in seconds, "history" in hours, "history_songs",
// "distance" ("euclidean" or "cosine"), "follow_last", "play",
// "no_analyze", "no_learn", "exclude_disliked", "stickers", and the radio's
// "from_artist", "from_album", "from_genre", each a name or a list of
// names; others are ignored), then the command line over them: any of
// --from-artist, --from-album and --from-genre replaces the three keys. A value of the wrong type or
// out of range is an error naming its key or option.
Result<AutoqueueSettings> resolve_settings(const std::optional<nlohmann::json>& file, const AutoqueueArgs& args);

}  // namespace velmix
