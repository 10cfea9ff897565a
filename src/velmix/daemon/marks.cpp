// The listener's marks the service's rules read: from MPD's stickers, at
// each connection and whenever MPD says its stickers changed.

#include "velmix/daemon/loop.h"
#include "velmix/compose/marks.h"

namespace velmix::service {

Result<void> Service::read_marks() {
  if (!rules_.uses_marks()) {
    marks_.reset();
    pool_.apply_marks(nullptr, rules_);
    return {};
  }
  auto marks = marks_for_rules(*mpd_, base_, rules_, no_stickers_said_);
  if (!marks) return std::unexpected(std::move(marks.error()));
  if (!*marks) no_stickers_said_ = true;
  const std::size_t before = pool_.ruled_out();
  marks_ = std::move(*marks);
  pool_.apply_marks(marks_, rules_);
  if (marks_ && pool_.ruled_out() != before) {
    log().info("{} rated or liked songs read from MPD's stickers; {} of {} analysed songs now left out by the rules",
               marks_->size(), pool_.ruled_out(), pool_.size());
  }
  return {};
}

}  // namespace velmix::service
