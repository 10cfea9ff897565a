#pragma once
// The numbers the user writes on the command line, one parser per kind of
// value: whole numbers (counts, lengths, cores), durations in seconds, and
// memory sizes. All read whole numbers through parse_unsigned (an optional
// "+", then digits only); each error names the option and says what it
// takes, in the wording that option has always used.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "velmix/config/config.h"
#include "velmix/error.h"
#include "velmix/number.h"

namespace velmix {

// The most cores an analysis may be given: more than any machine has.
inline constexpr std::size_t MAX_CORES = MAX_NUMBER_CORES;

// A whole number the user gave for `option` (its name as the user writes
// it, "--number-cores" or "PLAYLIST_LENGTH"), from `min` to `max`; else an
// error that names the option and the value, or says the value is empty.
Result<std::size_t> parse_option_number(std::string_view option, std::string_view value, std::size_t min,
                                        std::size_t max);

// A whole number of `option` from `min` on, absent when not given; else
// "{option} must be {what}, not '{text}'." (what: "a whole number of songs
// from 0 on", say).
Result<std::optional<std::uint64_t>> parse_count(std::string_view option, const std::optional<std::string>& text,
                                                 std::uint64_t min, std::string_view what);

// A number of seconds from 0 on for `option`, absent when not given: an
// optional "+", digits, and a decimal part or not (no exponent, no
// spaces); else "{option} must be a number of seconds from 0 on, not
// '{text}'."
Result<std::optional<double>> parse_seconds(std::string_view option, const std::optional<std::string>& text);

// A number of seconds (or hours) from 0 on as parse_seconds reads it,
// without the wording: none when the text is not one.
std::optional<double> seconds_value(std::string_view text);

// The number-cores value of a subcommand: none when absent, the value when
// it is a whole number from 1 to MAX_CORES, else parse_option_number's error.
Result<std::optional<std::size_t>> parse_number_cores(const std::optional<std::string>& value);

// The max-memory value of a subcommand in bytes: none when absent; the value
// when it is a positive whole number of bytes, optionally followed by K, M,
// G or T (powers of 1024, upper or lower case, "B" or "iB" allowed after
// them: 2G, 512MiB, 1500000000); else the provider error "Memory size must
// be a positive number of bytes, optionally followed by K, M, G or T (for
// example 2G)".
Result<std::optional<uint64_t>> parse_memory_size(const std::optional<std::string>& value);

// The dialogue's --number-choices, from 1 to `max`: a text that is no
// number gets parse_option_number's error, a number out of range "The
// number of choices must be between 1 and {max}, not {n}."
Result<std::size_t> parse_number_choices(std::string_view value, std::size_t max);

// history's --last (or --top, named by `option`): a whole number from 1 on,
// else "invalid value for --last: '{text}', expected a whole number from 1".
Result<std::size_t> parse_history_last(const std::string& value, std::string_view option = "--last");

}  // namespace velmix
