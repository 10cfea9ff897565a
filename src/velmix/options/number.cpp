/*
 * Turns option texts into numbers, or into errors worded for the option at hand. Whole numbers go
 * through `parse_unsigned` and then a range test, while durations go through `seconds_value`,
 * which reports no reason so that each caller can word its own. For optional arguments an absent
 * text is a success holding no value, which callers must keep apart from a failure.
 */
#include "velmix/options/number.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "velmo/core/text.h"

namespace velmix {

Result<std::size_t> parse_option_number(std::string_view option, std::string_view value, std::size_t min,
                                        std::size_t max) {
  // The largest `size_t` as `max` means no upper limit, and the message then leaves it out: 1 and
  // 16 give " from 1 to 16", a minimum of 2 alone " of 2 or more".
  constexpr auto kNoLimit = std::numeric_limits<std::size_t>::max();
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

Result<std::optional<std::uint64_t>> parse_count(std::string_view option, const std::optional<std::string>& text,
                                                 std::uint64_t min, std::string_view what) {
  if (!text) return std::nullopt;
  auto value = parse_unsigned<std::uint64_t>(*text);
  // `min` does not appear in the message by itself, so `what` has to state the same limit.
  if (!value || *value < min) return error(fmt::format("{} must be {}, not '{}'.", option, what, *text));
  return *value;
}

std::optional<double> seconds_value(std::string_view text) {
  // `from_chars` takes no leading plus, so it is removed first.
  if (text.starts_with('+')) text.remove_prefix(1);
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
  // The whole text must be consumed: "1e3" stops at the "e" in fixed format and gives none. The
  // finite test drops "inf" and "nan", which `from_chars` accepts. The minus sign is tested in the
  // text because "-0" reads as -0.0, which is not below 0.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value) || value < 0 ||
      text.starts_with('-')) {
    return std::nullopt;
  }
  return value;
}

Result<std::optional<double>> parse_seconds(std::string_view option, const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto value = seconds_value(*text);
  if (!value) return error(fmt::format("{} must be a number of seconds from 0 on, not '{}'.", option, *text));
  return *value;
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
    return provider_failure(
        "Memory size must be a positive number of bytes, optionally followed by K, M, G or T (for example 2G)");
  };
  std::string_view text = *value;
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  // The text must begin with a digit, so a sign or a space in front is refused.
  if (digits == 0) return invalid();
  auto number = parse_unsigned<uint64_t>(text.substr(0, digits));
  if (!number || *number == 0) return invalid();
  std::string unit;
  // Only ASCII letters are raised, so one comparison covers "mib", "MiB" and "MIB".
  for (char c : text.substr(digits)) unit += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  unsigned shift = 0;
  if (!unit.empty() && unit != "B") {
    const std::string_view prefixes = "KMGT";
    const auto at = prefixes.find(unit[0]);
    const std::string_view rest = std::string_view(unit).substr(1);
    if (at == std::string_view::npos || !(rest.empty() || rest == "B" || rest == "IB")) return invalid();
    // Each prefix adds ten bits: in "512MiB", M is at position 1, the shift is 20 and the result
    // is 536870912. No unit, or "B" alone, keeps a shift of 0.
    shift = 10 * static_cast<unsigned>(at + 1);
  }
  // Compared before shifting, since the shift would silently drop high bits. For T the largest
  // number accepted is 16777215.
  if (*number > (std::numeric_limits<uint64_t>::max() >> shift)) return invalid();
  return std::optional<uint64_t>{*number << shift};
}

Result<std::size_t> parse_number_choices(std::string_view value, std::size_t max) {
  // One digit key picks each proposal: a number out of range is said as such.
  auto parsed = parse_unsigned<std::size_t>(value);
  // This call parses the same text again and fails in the same way; it is made for its error.
  if (!parsed) return parse_option_number("--number-choices", value, 1, max);
  if (*parsed == 0 || *parsed > max) {
    return error(fmt::format("The number of choices must be between 1 and {}, not {}.", max, *parsed));
  }
  return *parsed;
}

Result<std::size_t> parse_history_last(const std::string& value, std::string_view option) {
  auto n = parse_unsigned<std::size_t>(value);
  // Zero is refused along with texts that are no number, under one message.
  if (!n || *n == 0) {
    return error(fmt::format("invalid value for {}: '{}', expected a whole number from 1", option, value));
  }
  return *n;
}

}  // namespace velmix
