#pragma once
// The subcommands' handlers and what they share. Each handler gets the
// optional configuration path and its own arguments (velmix/options/args.h),
// and runs on the main thread.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmix/config/config.h"
#include "velmix/error.h"
#include "velmix/options/args.h"
#include "velmix/options/number.h"
#include "velmix/options/settings.h"
#include "velmo/playlist/rules.h"

namespace velmix {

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
// Serves the map and the HTTP API until SIGTERM or SIGINT.
Result<void> handle_serve(const ConfigPath& config_path, const ServeArgs& args);
// Prints the names of MPD's stored playlists, sorted, one a line, giving up on a
// server that does not greet within half a second or list them within a second;
// for the bash completion.
Result<void> handle_complete_stored_playlists();

}  // namespace velmix
