#pragma once
// The tool's song library: velmo's Library over the tool's Config and the
// FFmpeg decoder, instantiated once in this folder.

#include "velmix/config/config.h"
#include "velmo/analysis/ffmpeg.h"
#include "velmo/library/library.h"

namespace velmix {

using AppLibrary = velmo::Library<Config, velmo::FFmpeg>;

}  // namespace velmix

extern template class velmo::Library<velmix::Config, velmo::FFmpeg>;
