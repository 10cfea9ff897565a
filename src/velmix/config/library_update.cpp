// The library update for the tool's Library<Config, FFmpeg>.
#include "velmix/config/library.h"

#include "velmo/library/update_impl.h"

namespace velmo {
using velmix::Config;

template Result<void> Library<Config, FFmpeg>::update_library(const std::vector<std::filesystem::path>& paths,
                                                              bool delete_everything_else, bool show_progress_bar,
                                                              const std::vector<std::optional<double>>& durations);
template Result<void> Library<Config, FFmpeg>::analyze_paths(const std::vector<std::filesystem::path>& paths,
                                                             bool show_progress_bar,
                                                             const std::vector<std::optional<double>>& durations);
template Result<void> Library<Config, FFmpeg>::_analysis_run(const std::vector<std::filesystem::path>& paths,
                                                             bool show_progress_bar,
                                                             const std::vector<std::optional<double>>& durations);

}  // namespace velmo
