/*
 * Turns the text of command-line options into checked numbers: a whole number within an inclusive
 * range, a core count built on that, and a byte size with an optional unit. The two parsers that
 * take an optional value return an empty optional when the option was not given, which keeps "not
 * given" apart from a bad value, an error.
 */
#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <string_view>

#include "velmix/commands/commands.h"
#include "velmix/number.h"
#include "velmo/core/text.h"

namespace velmix {

Result<std::size_t> parse_option_number(std::string_view option, std::string_view value, std::size_t min,
                                        std::size_t max) {
  constexpr auto kNoLimit = std::numeric_limits<std::size_t>::max();
  // Worded once for both messages: 1 and 8 give " from 1 to 8", 1 without a maximum gives " of 1
  // or more", and 0 without a maximum adds nothing.
  std::string range = max != kNoLimit ? fmt::format(" from {} to {}", min, max)
                      : min > 0       ? fmt::format(" of {} or more", min)
                                      : std::string();
  if (value.empty()) return error(fmt::format("The value given to {} is empty: give a whole number{}.", option, range));
  auto number = parse_unsigned<std::size_t>(value);
  if (!number || *number < min || *number > max) {
    return error(fmt::format("{} must be a whole number{}, not '{}'.", option, range, velmo::printable(value)));
  }
  return *number;
}

Result<std::optional<std::size_t>> parse_number_cores(const std::optional<std::string>& value) {
  if (!value) return std::optional<std::size_t>{};
  auto cores = parse_option_number("--number-cores", *value, 1, MAX_CORES);
  if (!cores) return std::unexpected(std::move(cores.error()));
  return std::optional<std::size_t>{*cores};
}

Result<std::optional<uint64_t>> parse_memory_size(const std::optional<std::string>& value) {
  if (!value) return std::optional<uint64_t>{};
  auto invalid = [] {
    return std::unexpected(Error(velmo::VelmoError::provider(
        "Memory size must be a positive number of bytes, optionally followed by K, M, G or T (for example 2G)")));
  };
  std::string_view text = *value;
  // Splits at the first character that is no digit: "2GiB" gives 2 and "GiB". Empty text, a sign
  // or a leading space leaves no digits and is refused.
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  if (digits == 0) return invalid();
  auto number = parse_unsigned<uint64_t>(text.substr(0, digits));
  if (!number || *number == 0) return invalid();
  std::string unit;
  for (char c : text.substr(digits)) unit += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  // Units are powers of 1024, with or without "B" or "iB". K is at index 0 and shifts by 10, G at
  // index 2 by 30, so "2g" becomes 2 << 30 = 2147483648.
  unsigned shift = 0;
  if (!unit.empty() && unit != "B") {
    const std::string_view prefixes = "KMGT";
    const auto at = prefixes.find(unit[0]);
    const std::string_view rest = std::string_view(unit).substr(1);
    if (at == std::string_view::npos || !(rest.empty() || rest == "B" || rest == "IB")) return invalid();
    shift = 10 * static_cast<unsigned>(at + 1);
  }
  // Tested before the shift, which would silently drop the high bits: 16777216T would be 2^64, and
  // the largest count allowed with T is 16777215.
  if (*number > (std::numeric_limits<uint64_t>::max() >> shift)) return invalid();
  return std::optional<uint64_t>{*number << shift};
}

}  // namespace velmix
