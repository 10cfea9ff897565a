// The library update for the tool's Library<Config, FFmpeg>.
#include "velmix/config/library.h"

#include "velmo/library/update_impl.h"

namespace velmo {
using velmix::Config;

// Explicitly instantiates three members of velmo's Library for the pair Config and FFmpeg, so that
// their code is emitted in this translation unit and other units can link to it without
// instantiating the templates themselves. Each signature must match the member's declaration in
// the template, or the build fails.
template Result<void> Library<Config, FFmpeg>::update_library(std::vector<std::filesystem::path> paths,
                                                              bool delete_everything_else, bool show_progress_bar,
                                                              std::vector<std::optional<double>> durations);
template Result<void> Library<Config, FFmpeg>::analyze_paths(std::vector<std::filesystem::path> paths,
                                                             bool show_progress_bar,
                                                             std::vector<std::optional<double>> durations);
template Result<void> Library<Config, FFmpeg>::_analysis_run(std::vector<std::filesystem::path> paths,
                                                             bool show_progress_bar,
                                                             std::vector<std::optional<double>> durations);

}  // namespace velmo
