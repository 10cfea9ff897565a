#pragma once
// One logging facility; every record carries the target of the module that
// writes it ("velmo_audio::library", "velmix", ...).

#include <spdlog/spdlog.h>

#include <memory>
#include <string>
#include <string_view>

namespace velmo {

// Sets the filter and the style from VELMIX_LOG (default "warn"; a
// comma-separated list of levels and target=level directives) and
// VELMIX_LOG_STYLE (auto, always, never). Records go to standard error.
void init_logging();
// The same from explicit texts (tests).
void init_logging(std::string_view filter, std::string_view style);

// The logger of a target, created on first use with the filter's level.
spdlog::logger& logger(std::string_view target);

}  // namespace velmo
