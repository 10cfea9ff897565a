#pragma once
// The subcommands' handlers and what they share. Each handler gets the
// optional configuration path and its own arguments (velmix/options/args.h),
// and runs on the main thread.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmix/config/config.h"
#include "velmix/daemon/settings.h"
#include "velmix/error.h"
#include "velmix/options/args.h"
#include "velmo/playlist/rules.h"

namespace velmix {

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
  bool no_rules = false;
};

// Checks the options: names not empty, durations numbers of seconds from 0
// on, gaps whole numbers from 0 on, variety from 1 on, the random seed a
// whole number. The errors name the option.
Result<RuleOptions> parse_rule_options(const RuleArgs& args);
// The rules in force: the configuration's (none with no_rules), their lists
// extended by the options' and their numbers replaced by the options' where
// given. Fails when the minimum duration then lies above the maximum.
Result<velmo::PlaylistRules> rules_in_force(const velmo::PlaylistRules& configured, const RuleOptions& options);

// The service's settings from the configuration's "autoqueue" object (keys
// "ahead", "debounce" in seconds, "history" in hours, "history_songs",
// "distance" ("euclidean" or "cosine"), "follow_last", "play",
// "no_analyze"; others are ignored), then the command line over them. A
// value of the wrong type or out of range is an error naming its key or
// option.
Result<AutoqueueSettings> resolve_settings(const std::optional<nlohmann::json>& file, const AutoqueueArgs& args);

// The most cores an analysis may be given: more than any machine has.
inline constexpr std::size_t MAX_CORES = MAX_NUMBER_CORES;

// A whole number the user gave for `option` (its name as the user writes
// it, "--number-cores" or "PLAYLIST_LENGTH"), from `min` to `max`; else an
// error that names the option and the value, or says the value is empty.
Result<std::size_t> parse_option_number(std::string_view option, std::string_view value, std::size_t min,
                                        std::size_t max);

// The number-cores value of a subcommand: none when absent, the value when
// it is a whole number from 1 to MAX_CORES, else parse_option_number's error.
Result<std::optional<std::size_t>> parse_number_cores(const std::optional<std::string>& value);

// The max-memory value of a subcommand in bytes: none when absent; the value
// when it is a positive whole number of bytes, optionally followed by K, M,
// G or T (powers of 1024, upper or lower case, "B" or "iB" allowed after
// them: 2G, 512MiB, 1500000000); else the provider error "Memory size must
// be a positive number of bytes, optionally followed by K, M, G or T (for
// example 2G)".
Result<std::optional<uint64_t>> parse_memory_size(const std::optional<std::string>& value);

Result<void> handle_list_db(const ConfigPath& config_path, const ListDbArgs& args);
Result<void> handle_init(const ConfigPath& config_path, const InitArgs& args);
Result<void> handle_rescan(const ConfigPath& config_path, const ScanArgs& args);
Result<void> handle_update(const ConfigPath& config_path, const ScanArgs& args);
Result<void> handle_playlist(const ConfigPath& config_path, const PlaylistArgs& args);
Result<void> handle_interactive_playlist(const ConfigPath& config_path, const InteractiveArgs& args);
// Prints the rules in force, one per line ("No playlist rules." when none).
Result<void> handle_rules(const ConfigPath& config_path, const RulesArgs& args);
Result<void> handle_history(const ConfigPath& config_path, const HistoryArgs& args);
Result<void> handle_autoqueue(const ConfigPath& config_path, const AutoqueueArgs& args);
// Prints the names of MPD's stored playlists, sorted, one a line, giving up on a
// server that takes more than half a second; for the bash completion.
Result<void> handle_complete_stored_playlists();

}  // namespace velmix
