#pragma once
// Helpers of the end-to-end tests: a velmix configuration and database in a
// temporary folder whose music directory is a real mpd's, and runs of the
// velmix binary against that server.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "mpd_server.h"
#include "support.h"
#include "velmix/config/config.h"
#include "velmix/mpd/mpd_library.h"

namespace integration {

// The configuration velmix would write for this folder and server.
inline velmix::Config make_config(const velmix_test::TempDir& dir, const velmix_test::MpdServer& server) {
  velmix::Config config;
  config.library_config.config_path = dir / "config.json";
  config.library_config.database_path = dir / "songs.db";
  config.library_config.features_version = velmo::FEATURES_VERSION;
  config.library_config.number_cores = 2;
  config.mpd_base_path = server.music_dir();
  return config;
}

// The environment of a velmix run: the server's variables on top of a
// clean logging set-up (default filter, plain records).
inline velmix_test::Env velmix_env(velmix_test::Env mpd) {
  mpd["VELMIX_LOG"] = std::nullopt;
  mpd["VELMIX_LOG_STYLE"] = "never";
  return mpd;
}

inline velmix_test::RunResult run_velmix(const velmix_test::TempDir& dir, const std::vector<std::string>& args,
                                         const velmix_test::Env& mpd, std::optional<std::filesystem::path> cwd = {}) {
  std::vector<std::string> argv{"-c", (dir / "config.json").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  velmix_test::RunOptions options;
  options.env = velmix_env(mpd);
  options.cwd = std::move(cwd);
  return velmix_test::run_velmix(argv, options);
}

// Starts `velmix autoqueue` with the arguments as a process, with the
// configuration in `dir`, on the server `mpd`, logging at `log` (by default
// the service's own records at info level).
inline std::unique_ptr<velmix_test::Child> start_autoqueue(const velmix_test::TempDir& dir,
                                                           const std::vector<std::string>& args,
                                                           const velmix_test::Env& mpd,
                                                           const std::string& log = "warn,velmix::autoqueue=info") {
  std::vector<std::string> argv{"-c", (dir / "config.json").string(), "autoqueue"};
  argv.insert(argv.end(), args.begin(), args.end());
  velmix_test::RunOptions options;
  options.env = velmix_env(mpd);
  options.env["VELMIX_LOG"] = log;
  options.timeout = std::chrono::seconds(60);
  return velmix_test::start_velmix(argv, options);
}

}  // namespace integration
