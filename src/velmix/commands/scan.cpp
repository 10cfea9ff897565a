// init, rescan and update: bring MPD's songs into the library.

#include <fmt/format.h>

#include <cstdio>
#include <filesystem>

#include "velmix/commands/commands.h"
#include "velmix/mpd/mpd_library.h"
#include "velmix/output.h"
#include "velmo/core/log.h"
#include "velmo/core/text.h"

namespace velmix {
namespace {

// A given number of cores replaces the configured one and is written at
// once, so that it holds for later runs too.
Result<void> apply_number_cores(MPDLibrary& library, const std::optional<std::string>& value) {
  auto cores = parse_number_cores(value);
  if (!cores) return std::unexpected(std::move(cores.error()));
  if (!*cores) return {};
  library.library().config_mut().base_mut().number_cores = **cores;
  return lift(library.library().config().write());
}

// Both values are checked before either is written.
Result<void> check_scan_options(const ScanArgs& args) {
  if (auto cores = parse_number_cores(args.number_cores); !cores) return std::unexpected(std::move(cores.error()));
  if (auto bytes = parse_memory_size(args.max_memory); !bytes) return std::unexpected(std::move(bytes.error()));
  return {};
}

// A given memory budget replaces the configured one and is written at once,
// as the number of cores is.
Result<void> apply_max_memory(MPDLibrary& library, const std::optional<std::string>& value) {
  auto bytes = parse_memory_size(value);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (!*bytes) return {};
  library.library().config_mut().base_mut().max_memory = **bytes;
  return lift(library.library().config().write());
}

// The one line a scan ends with, at the default level: what changed, or
// that nothing did; then, when asked, each failed song with its error.
// Where the library's own record that nothing was new is shown (at info
// level), it says so alone: the user reads it once.
void report(const velmo::UpdateSummary& summary, bool show_failures) {
  if (summary.added + summary.changed + summary.removed + summary.failures == 0) {
    const bool shown =
        summary.said_nothing_new && velmo::logger("velmo_audio::library").should_log(spdlog::level::info);
    if (!shown) confirm("No (new) songs found.");
  } else {
    std::string line = fmt::format("{} new, {} changed, {} removed, {} failed", summary.added, summary.changed,
                                   summary.removed, summary.failures);
    if (summary.failures > 0 && !show_failures) line += " (velmix update --show-failures lists them)";
    confirm(line);
  }
  if (!show_failures) return;
  for (const auto& [path, why] : summary.failed) {
    std::fputs(fmt::format("{}: {}\n", velmo::printable(path), velmo::printable(why)).c_str(), stdout);
  }
  std::fflush(stdout);
}

// The music folder must be a folder that can be read, before init writes
// anything.
Result<void> check_music_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  auto status = std::filesystem::status(folder, ec);
  if (!std::filesystem::exists(status)) {
    return error(fmt::format("The music folder '{}' does not exist; give MPD's music_directory.",
                             velmo::path_to_display(folder)));
  }
  std::filesystem::directory_iterator listing(folder, ec);
  if (ec) {
    return error(fmt::format("The music folder '{}' is not a readable directory: {}.", velmo::path_to_display(folder),
                             ec.message()));
  }
  return {};
}

// The music folder MPD reads, as it says over a local socket. Over TCP, or
// from an MPD without one, it does not say: the error asks for the folder.
Result<std::filesystem::path> music_folder_of(MpdClient& client) {
  const auto& address = client.address();
  const std::string shown = velmo::printable(MPDStream::address_text(address.host, address.port));
  const std::string remedy = "give MPD's music_directory: `velmix init /path/to/music`";
  if (client.kind() != MPDStream::Kind::Unix) {
    return error(
        fmt::format("The MPD at {} tells its music folder only over its local socket (MPD_HOST=/run/mpd/socket, as its "
                    "bind_to_address says); {}.",
                    shown, remedy));
  }
  auto folder = client.music_directory();
  if (!folder) {
    return std::unexpected(Error(fmt::format("The MPD at {} did not tell its music folder; {}.", shown, remedy))
                               .caused_by(std::move(folder.error())));
  }
  if (!*folder) return error(fmt::format("The MPD at {} has no music_directory; {}.", shown, remedy));
  return std::filesystem::path(**folder);
}

}  // namespace

Result<void> handle_init(const ConfigPath& config_path, const InitArgs& args) {
  // The number of cores and the memory size are checked before anything is created.
  auto cores = parse_number_cores(args.number_cores);
  if (!cores) return std::unexpected(std::move(cores.error()));
  auto max_memory = parse_memory_size(args.max_memory);
  if (!max_memory) return std::unexpected(std::move(max_memory.error()));
  auto path = config_file_path(config_path);
  if (!path) return std::unexpected(std::move(path.error()));
  auto base = lift(velmo::BaseConfig::create(*path, args.database_path, *cores));
  if (!base) return std::unexpected(std::move(base.error()));
  base->max_memory = *max_memory;
  // Without a folder given, MPD is asked first, and nothing is written when it does not say.
  std::optional<MpdClient> client;
  std::filesystem::path folder;
  if (args.mpd_base_path) {
    folder = *args.mpd_base_path;
  } else {
    auto connected = MPDLibrary::get_mpd_conn();
    if (!connected) return std::unexpected(std::move(connected.error()));
    client.emplace(std::move(*connected));
    auto told = music_folder_of(*client);
    if (!told) return std::unexpected(std::move(told.error()));
    folder = std::move(*told);
  }
  auto mpd_base_path = lift(velmo::absolute_path(folder));
  if (!mpd_base_path) return std::unexpected(std::move(mpd_base_path.error()));
  if (auto ok = check_music_folder(*mpd_base_path); !ok) return ok;
  velmix::Config config{.library_config = std::move(*base), .mpd_base_path = std::move(*mpd_base_path)};

  // Creates the folder, the database and its tables, and writes the configuration.
  const std::filesystem::path database = config.base().database_path;
  auto library = VelmoLibrary::create(std::move(config));
  if (!library) {
    return std::unexpected(
        Error(fmt::format("The database '{}' cannot be set up. If it is damaged or not a velmix database, move it "
                          "away and run `velmix init` again, or give another database with -d.",
                          velmo::path_to_display(database)))
            .caused_by(Error(library.error().message())));
  }
  if (!client) {
    auto connected = MPDLibrary::get_mpd_conn();
    if (!connected) return std::unexpected(std::move(connected.error()));
    client.emplace(std::move(*connected));
  }
  MPDLibrary mpd_library(std::move(*library), std::move(*client));
  auto run = mpd_library.full_rescan(true);
  if (!run) return std::unexpected(std::move(run.error()));
  report(*run, false);
  return {};
}

Result<void> handle_rescan(const ConfigPath& config_path, const ScanArgs& args) {
  auto library = MPDLibrary::from_config_path(config_path);
  if (!library) return std::unexpected(std::move(library.error()));
  if (auto ok = check_scan_options(args); !ok) return ok;
  if (auto ok = apply_number_cores(*library, args.number_cores); !ok) return ok;
  if (auto ok = apply_max_memory(*library, args.max_memory); !ok) return ok;
  auto run = library->full_rescan();
  if (!run) return std::unexpected(std::move(run.error()));
  report(*run, args.show_failures);
  return {};
}

Result<void> handle_update(const ConfigPath& config_path, const ScanArgs& args) {
  auto library = MPDLibrary::from_config_path(config_path);
  if (!library) return std::unexpected(std::move(library.error()));
  if (auto ok = check_scan_options(args); !ok) return ok;
  if (auto ok = apply_number_cores(*library, args.number_cores); !ok) return ok;
  if (auto ok = apply_max_memory(*library, args.max_memory); !ok) return ok;
  auto run = library->update();
  if (!run) return std::unexpected(std::move(run.error()));
  report(*run, args.show_failures);
  if (!args.timbre) return {};
  if (auto added = library->library().add_timbre_models(); !added) return std::unexpected(from_velmo(added.error()));
  return {};
}

}  // namespace velmix
