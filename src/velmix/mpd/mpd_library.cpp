/*
 * Works out from the environment which MPD server to use and builds an MPDLibrary around a
 * connection to it. from_config_path opens the library first, then calls get_mpd_conn, which takes
 * the address from mpd_address_from_env and hands it to MpdClient::connect. The first step to fail
 * ends the chain, and its error goes back to the caller.
 */
#include "velmix/mpd/mpd_library.h"

#include <cstdlib>

#include "velmix/mpd/stream.h"
#include "velmix/number.h"
#include "velmo/core/log.h"
#include "velmo/core/song.h"
#include "velmo/core/text.h"

namespace velmix {
namespace {

// An environment variable's value; none when unset or not valid UTF-8.
std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !velmo::is_valid_utf8(value)) return std::nullopt;
  // Copied at once, because a later change to the environment may invalidate getenv's pointer.
  return std::string(value);
}

}  // namespace

HostAndPassword parse_mpd_host(std::string_view value) {
  auto at = value.find('@');
  // "pw@box@x" gives the password "pw" and the host "box@x"; "@mpd" has its "@" at 0 and stays
  // whole as the host.
  if (at == std::string_view::npos || at == 0) return {std::string(value), std::nullopt};
  return {std::string(value.substr(at + 1)), std::string(value.substr(0, at))};
}

Result<uint16_t> parse_mpd_port(std::string_view value) {
  auto port = parse_unsigned<uint16_t>(value);
  if (!port) return std::unexpected(Error("while trying to coerce MPD_PORT to an integer").caused_by(port.error()));
  return *port;
}

Result<MpdAddress> mpd_address_from_env() {
  MpdAddress address;
  const auto host = env_text("MPD_HOST");
  const auto port = env_text("MPD_PORT");
  if (host) {
    auto parsed = parse_mpd_host(*host);
    address.host = std::move(parsed.host);
    address.password = std::move(parsed.password);
  } else {
    address.host = "127.0.0.1";
  }
  if (port) {
    auto parsed = parse_mpd_port(*port);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    address.port = *parsed;
  } else {
    address.port = 6600;
  }
  // A socket has no port: only a default that is used is worth a line, and
  // the defaults are MPD's own, nothing to warn about.
  const bool socket = address.host.starts_with('/') || address.host.starts_with('~') || address.host.starts_with('@');
  // Both unset is tested first, so each later branch means one missing variable; a host of
  // /run/mpd/socket without a port falls through to null and logs nothing.
  const char* unset = !host && !port     ? "MPD_HOST and MPD_PORT are not set"
                      : !host            ? "MPD_HOST is not set"
                      : !port && !socket ? "MPD_PORT is not set"
                                         : nullptr;
  if (unset) {
    // Only host and port go into the line, so a password from MPD_HOST stays out of the log.
    velmo::logger("velmix").info("{}: connecting to MPD at {}.", unset,
                                 velmo::printable(MPDStream::address_text(address.host, address.port)));
  }
  return address;
}

Result<MpdClient> MPDLibrary::get_mpd_conn() {
  auto address = mpd_address_from_env();
  if (!address) return std::unexpected(std::move(address.error()));
  return MpdClient::connect(std::move(*address));
}

Result<MPDLibrary> MPDLibrary::from_config_path(const std::optional<std::filesystem::path>& config_path) {
  auto library = open_library(config_path);
  if (!library) return std::unexpected(std::move(library.error()));
  auto client = get_mpd_conn();
  if (!client) return std::unexpected(std::move(client.error()));
  return MPDLibrary(std::move(*library), std::move(*client));
}

}  // namespace velmix
