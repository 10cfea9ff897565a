// `velmix autoqueue`: reads the configuration, the settings and the rules
// for the service, which then runs until a signal ends it.

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include "velmix/commands/commands.h"
#include "velmix/daemon/service.h"
#include "velmix/daemon/signals.h"
#include "velmix/serve/serve.h"
#include "velmo/core/log.h"

namespace velmix {

Result<void> handle_autoqueue(const ConfigPath& config_path, const AutoqueueArgs& args) {
  // A service's log is its output: what it does shows unless VELMIX_LOG
  // says otherwise.
  if (std::getenv("VELMIX_LOG") == nullptr) {
    const char* style = std::getenv("VELMIX_LOG_STYLE");
    velmo::init_logging(args.http ? "warn,velmix::autoqueue=info,velmix::serve=info" : "warn,velmix::autoqueue=info",
                        style ? style : "auto");
  }
  // Everything is read and checked before any of it replaces what the
  // service runs on: a SIGHUP with a bad file leaves the old setup whole.
  // The configuration file and the database are checked as every command
  // checks them: a missing or damaged one says how to make it.
  auto path = config_file_path(config_path);
  if (!path) return std::unexpected(std::move(path.error()));
  std::error_code ec;
  if (!std::filesystem::exists(*path, ec) && !ec) {
    // Starting again cannot help: the service manager is told so.
    Error e(NO_DATABASE_YET);
    e.exit_status = EXIT_CANNOT_RETRY;
    return std::unexpected(std::move(e));
  }
  if (!args.http && (!args.allow_hosts.empty() || args.token_file)) {
    return error("--allow-host and --token-file set up the web server: give --http ADDRESS too.");
  }
  // With --http, `velmix serve`'s server runs beside the service. Its
  // threads start with the service's signals blocked (the service's loop
  // takes them), and a SIGHUP that reads the service's setup again reads
  // the server's library too; the server follows MPD's database itself.
  std::optional<SignalFd> blocked;
  std::unique_ptr<WebServer> web;
  if (args.http) {
    auto signals = SignalFd::open();
    if (!signals) return std::unexpected(std::move(signals.error()));
    blocked.emplace(std::move(*signals));
    ServeSettings settings{*args.http, args.allow_hosts, args.token_file, args.similarity};
    auto started = WebServer::start(std::move(settings), [path = *path]() { return open_library(path); });
    if (!started) return std::unexpected(std::move(started.error()));
    web = std::move(*started);
  }
  bool first_load = true;
  auto load = [path = *path, args, &web, &first_load]() -> Result<ServiceSetup> {
    if (web && !std::exchange(first_load, false)) {
      if (auto ok = web->reload(); !ok) return std::unexpected(std::move(ok.error()));
    }
    auto library = open_library(path);
    if (!library) return std::unexpected(std::move(library.error()));
    auto settings = resolve_settings(library->config().autoqueue, args);
    if (!settings) return std::unexpected(std::move(settings.error()));
    auto similarity = similarity_in_force(library->config(), args.similarity);
    if (!similarity) return std::unexpected(std::move(similarity.error()));
    settings->similarity = *similarity;
    auto options = parse_rule_options(args.rules);
    if (!options) return std::unexpected(std::move(options.error()));
    auto rules = rules_in_force(library->config(), *options);
    if (!rules) return std::unexpected(std::move(rules.error()));
    // The service leaves disliked songs out by its own default, unless the
    // command line says otherwise for this run.
    if (!options->exclude_disliked && settings->exclude_disliked) rules->exclude_disliked = true;
    return ServiceSetup{std::move(*library), *settings, std::move(*rules)};
  };
  return run_service(std::move(load));
}

}  // namespace velmix
