/*
 * Estimates what a song will take in memory and admits songs against a shared budget.
 * analysis_memory_bytes turns a sample count into bytes; acquire adds such an amount to held_ or
 * blocks until it may, and release takes it off and wakes the waiters. Each successful acquire
 * therefore needs one release of the same amount.
 */
#include "velmo/core/memory_budget.h"

#include <fmt/format.h>
#include <unistd.h>

#include <limits>

namespace velmo {
namespace {

uint64_t mebibytes(uint64_t bytes) { return (bytes + (uint64_t{1} << 20) - 1) >> 20; }

}  // namespace

uint64_t physical_memory_bytes() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return 0;
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size);
}

uint64_t default_memory_budget() {
  const uint64_t physical = physical_memory_bytes();
  return physical == 0 ? std::numeric_limits<uint64_t>::max() : physical / 2;
}

uint64_t held_spectra_bytes(uint64_t samples) {
  constexpr uint64_t frame_bytes = 4097 * sizeof(float);
  constexpr uint64_t most_frames = HELD_SPECTRA_MOST / frame_bytes;
  const uint64_t frames = samples / 2205 + 1;
  return frames <= most_frames ? frames * frame_bytes : 0;
}

uint64_t analysis_memory_bytes(uint64_t samples) {
  // The cap keeps the product and the working bytes from wrapping past 64 bits; a count that large
  // has no held spectra, so that term is 0.
  constexpr uint64_t most = (std::numeric_limits<uint64_t>::max() - ANALYSIS_WORKING_BYTES) / sizeof(float);
  return (samples > most ? most : samples) * sizeof(float) + held_spectra_bytes(samples) + ANALYSIS_WORKING_BYTES;
}

MemoryBudget::MemoryBudget(uint64_t budget, uint64_t physical) : budget_(budget), physical_(physical) {}

Result<void> MemoryBudget::acquire(uint64_t bytes) {
  if (physical_ != 0 && bytes > physical_) {
    return decoding_error(
        fmt::format("not analysed: its samples would take {} MiB, more than the {} MiB of memory "
                    "of this machine.",
                    mebibytes(bytes), mebibytes(physical_)));
  }
  std::unique_lock lock(mutex_);
  if (bytes > budget_) {
    // While this count is above 0 no smaller request is let in, so held_ can drain to 0.
    ++waiting_alone_;
    changed_.wait(lock, [&] { return held_ == 0; });
    --waiting_alone_;
  } else {
    changed_.wait(lock, [&] { return waiting_alone_ == 0 && held_ + bytes <= budget_; });
  }
  held_ += bytes;
  return {};
}

void MemoryBudget::release(uint64_t bytes) {
  {
    std::lock_guard lock(mutex_);
    held_ -= bytes;
  }
  // Waiters wait on different conditions, so waking just one might pick one that still cannot go
  // on.
  changed_.notify_all();
}

uint64_t MemoryBudget::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

}  // namespace velmo
