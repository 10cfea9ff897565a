#include "velmix/commands/commands.h"
#include "velmix/number.h"

namespace velmix {

Result<std::optional<std::size_t>> parse_number_cores(const std::optional<std::string>& value) {
  if (!value) return std::optional<std::size_t>{};
  auto cores = parse_unsigned<std::size_t>(*value);
  if (!cores || *cores == 0) {
    return std::unexpected(Error(velmo::VelmoError::provider("Number of cores must be positive")));
  }
  return std::optional<std::size_t>{*cores};
}

}  // namespace velmix
