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

// The line a progress bar keeps on a terminal, which records written to
// standard error never land on: while it is shown, each record clears it
// first and draws it again after. Any thread; the record and the line are
// written under one lock.
//
// Shows `text` as the line on descriptor `fd` (written at once, from the
// line's start, the rest of the line cleared).
void show_terminal_line(int fd, std::string_view text);
// Clears the line shown on `fd` and forgets it; with `end`, leaves it as
// it is and ends it with a newline instead.
void drop_terminal_line(int fd, bool end);

}  // namespace velmo
