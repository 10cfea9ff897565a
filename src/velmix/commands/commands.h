#pragma once
// The subcommands' parsed arguments and their handlers. Each handler gets
// the optional configuration path and its own arguments, and runs on the
// main thread.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "velmix/error.h"

namespace velmix {

using ConfigPath = std::optional<std::filesystem::path>;

struct ListDbArgs {
  bool detailed = false;
};
struct InitArgs {
  std::filesystem::path mpd_base_path;
  std::optional<std::filesystem::path> database_path;
  std::optional<std::string> number_cores;
};
struct ScanArgs {  // rescan and update
  std::optional<std::string> number_cores;
};
struct PlaylistArgs {
  std::string playlist_length;
  std::string distance = "euclidean";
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
  std::vector<std::string> to;
  bool json = false;
  std::optional<std::string> save;
  bool replace = false;
  std::optional<std::filesystem::path> m3u;
};
struct InteractiveArgs {
  bool continue_ = false;
  std::string choices = "3";
};

// The number-cores value of a subcommand: none when absent, the value when
// it is a positive integer, else the provider error "Number of cores must be positive".
Result<std::optional<std::size_t>> parse_number_cores(const std::optional<std::string>& value);

Result<void> handle_list_db(const ConfigPath& config_path, const ListDbArgs& args);
Result<void> handle_init(const ConfigPath& config_path, const InitArgs& args);
Result<void> handle_rescan(const ConfigPath& config_path, const ScanArgs& args);
Result<void> handle_update(const ConfigPath& config_path, const ScanArgs& args);
Result<void> handle_playlist(const ConfigPath& config_path, const PlaylistArgs& args);
Result<void> handle_interactive_playlist(const ConfigPath& config_path, const InteractiveArgs& args);

}  // namespace velmix
