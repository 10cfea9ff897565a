#include <charconv>

#include "velmix/commands/commands.h"

namespace velmix {

Result<std::optional<std::size_t>> parse_number_cores(const std::optional<std::string>& value) {
  if (!value) return std::optional<std::size_t>{};
  std::string_view text = *value;
  if (text.starts_with('+')) text.remove_prefix(1);
  std::size_t cores = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), cores);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || cores == 0) {
    return std::unexpected(Error(velmo::VelmoError::provider("Number of cores must be positive")));
  }
  return std::optional<std::size_t>{cores};
}

}  // namespace velmix
