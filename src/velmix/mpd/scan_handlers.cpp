#include "velmix/mpd/commands.h"

namespace velmix {

Result<void> handle_init(const ConfigPath&, const InitArgs& args) {
  if (auto cores = parse_number_cores(args.number_cores); !cores) return std::unexpected(cores.error());
  return error("the init subcommand is not available yet");
}
Result<void> handle_rescan(const ConfigPath&, const ScanArgs&) {
  return error("the rescan subcommand is not available yet");
}
Result<void> handle_update(const ConfigPath&, const ScanArgs&) {
  return error("the update subcommand is not available yet");
}

}  // namespace velmix
