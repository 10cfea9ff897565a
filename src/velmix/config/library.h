#pragma once
// The tool's song library: velmo's Library over the tool's Config and the
// FFmpeg decoder, instantiated once in this folder.

#include <filesystem>
#include <optional>

#include "velmix/config/config.h"
#include "velmix/error.h"
#include "velmo/analysis/ffmpeg.h"
#include "velmo/library/library.h"

namespace velmix {

using AppLibrary = velmo::Library<Config, velmo::FFmpeg>;

// The configuration file's path: the given one, or the default. A folder is
// refused with an error that names it.
Result<std::filesystem::path> config_file_path(const std::optional<std::filesystem::path>& config_path);

// The library of the configuration at that path (the default one when
// none), for a subcommand that uses an existing library. Creates nothing. A
// configuration path that is a folder, and a database that is missing,
// a folder, empty, damaged or of another program, are errors that name the
// path and say how to recover.
Result<AppLibrary> open_library(const std::optional<std::filesystem::path>& config_path);

}  // namespace velmix

extern template class velmo::Library<velmix::Config, velmo::FFmpeg>;
