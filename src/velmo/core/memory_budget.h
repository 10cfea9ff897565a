#pragma once
// The memory the sample arrays of the songs analysed at once may take, and
// the admission a decoder is lent and asks before it allocates a song's
// samples (the batch workers lend one; other callers decode at once).

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "velmo/core/error.h"

namespace velmo {

// The machine's physical memory in bytes; 0 when unknown.
uint64_t physical_memory_bytes();

// Half the physical memory; no bound (the largest value) when unknown.
uint64_t default_memory_budget();

// The chroma descriptor's spectra of a song of `samples` samples, which it
// keeps from its first pass over the song's frames to its second when they
// take at most HELD_SPECTRA_MOST bytes (songs up to about four minutes and
// a quarter): 4097 magnitudes of 4 bytes for every 2205 samples and one
// frame more. 0 for a longer song, whose frames are transformed again.
inline constexpr uint64_t HELD_SPECTRA_MOST = uint64_t{40} << 20;
uint64_t held_spectra_bytes(uint64_t samples);

// What a song of `samples` samples is counted for while it is analysed: its
// sample array (4 bytes a sample), the chroma's held spectra, and
// ANALYSIS_WORKING_BYTES of decoder and descriptor memory besides (the
// chroma's buffers and tuning peaks, the descriptors' lists, FFmpeg's
// frames: about 50 MiB were measured beside an hour's samples).
inline constexpr uint64_t ANALYSIS_WORKING_BYTES = uint64_t{64} << 20;
uint64_t analysis_memory_bytes(uint64_t samples);

// Bytes held by the songs under way, within a budget. Any thread.
class MemoryBudget {
 public:
  // `physical` 0 means unknown: nothing is refused for its size.
  MemoryBudget(uint64_t budget, uint64_t physical);

  // Waits until `bytes` fit beside what is held: within the budget, or, for
  // more than the budget, with nothing else held (and, while it waits,
  // nothing else starts). An error, at once, for more bytes than the
  // physical memory: such a song could only end in the kernel killing us.
  Result<void> acquire(uint64_t bytes);
  void release(uint64_t bytes);

  uint64_t budget() const { return budget_; }
  uint64_t held() const;

 private:
  const uint64_t budget_;
  const uint64_t physical_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t held_ = 0;
  std::size_t waiting_alone_ = 0;
};

// What a decoder asks before it allocates a song's samples.
class SampleAdmission {
 public:
  virtual ~SampleAdmission() = default;
  // Blocks until a song of about `samples` samples (0 when its length is
  // unknown) may be decoded; an error means it must not be, and is the
  // song's error.
  virtual Result<void> admit(uint64_t samples) = 0;
};

}  // namespace velmo
