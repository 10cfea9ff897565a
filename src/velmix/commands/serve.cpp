// `velmix serve`: the map of the library in the browser, and the HTTP API,
// until a signal ends it.

#include <cstdlib>
#include <filesystem>

#include "velmix/commands/commands.h"
#include "velmix/serve/serve.h"
#include "velmo/core/log.h"

namespace velmix {

Result<void> handle_serve(const ConfigPath& config_path, const ServeArgs& args) {
  // A server's log is its output: where it listens and what it reads show
  // unless VELMIX_LOG says otherwise.
  if (std::getenv("VELMIX_LOG") == nullptr) {
    const char* style = std::getenv("VELMIX_LOG_STYLE");
    velmo::init_logging("warn,velmix::serve=info", style ? style : "auto");
  }
  auto path = config_file_path(config_path);
  if (!path) return std::unexpected(std::move(path.error()));
  ServeSettings settings;
  if (args.listen) settings.listen = *args.listen;
  settings.allow_hosts = args.allow_hosts;
  settings.token_file = args.token_file;
  settings.similarity = args.similarity;
  return run_serve(std::move(settings), [path = *path]() { return open_library(path); });
}

}  // namespace velmix
