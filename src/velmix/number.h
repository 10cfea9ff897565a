#pragma once
// Strict decimal parsing of unsigned integers for texts the user gives
// (command-line numbers, environment variables, track numbers in MPD paths):
// an optional leading "+", then digits only. The error texts say what was wrong.

#include <concepts>
#include <limits>
#include <string_view>

#include "velmix/error.h"

namespace velmix {

template <std::unsigned_integral T>
Result<T> parse_unsigned(std::string_view text) {
  if (text.empty()) return error("cannot parse integer from empty string");
  if (text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return error("invalid digit found in string");
  T value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return error("invalid digit found in string");
    auto digit = static_cast<T>(c - '0');
    if (value > (std::numeric_limits<T>::max() - digit) / 10) return error("number too large to fit in target type");
    value = static_cast<T>(value * 10 + digit);
  }
  return value;
}

}  // namespace velmix
