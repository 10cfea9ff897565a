#pragma once
// Internal to the chroma descriptor (and its tests): the frame counts, and
// the tuning estimate's threshold and histogram computed exactly in bounded
// memory.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace velmo::chroma_detail {

inline constexpr std::size_t N_COUNTERS = 100;

struct FrameCounts {
  // Columns of the chromagram: ⌈n / 2205⌉ in single precision, which for
  // songs of tens of minutes may be one more or one less than exact.
  std::size_t columns;
  // Columns that have a window (the window's centre 2205·j is at most n);
  // a column beyond them stays all 0.
  std::size_t windows;
};
FrameCounts frame_counts(std::size_t n);

// The histogram counter of a peak frequency in Hz: its deviation from the
// equal-tempered grid on A = 440 Hz in hundredths of a semitone, counted
// from −0.5 and truncated (0 to 99). A deviation that rounding pushes to
// 100 is counted in 99.
std::size_t deviation_counter(double pitch);

// Turns the tuning peaks of a song (interpolated magnitude, deviation
// counter) into the tuning: the fullest counter (the lowest on ties) among
// the peaks whose magnitude is at least the median magnitude, as
// (counter − 50) / 100 semitones, or 0 without peaks.
//
// The peaks are not kept: the caller replays them. It feeds every peak
// through add() in one scan, calls end_scan(), and scans again, with the
// same peaks in the same order, while needs_scan() says so. Up to `cap`
// peaks are held; when a song has more, further scans narrow the median
// down by 16 bits of its magnitude at a time (at most five scans in all;
// one or two in practice). Memory: about 17 bytes per held peak plus 1 MB.
class TuningSelector {
 public:
  explicit TuningSelector(std::size_t cap = std::size_t{1} << 20);

  void add(double magnitude, uint8_t counter);
  void end_scan();
  bool needs_scan() const { return !done_; }
  // Valid once needs_scan() is false.
  double tuning() const { return tuning_; }
  std::size_t scans() const { return scans_; }

 private:
  void finish(const std::array<uint64_t, N_COUNTERS>& histogram);
  void finish_from_held();

  std::size_t cap_;
  std::size_t scans_ = 0;
  bool done_ = false;
  double tuning_ = 0.0;

  // After the first scan: the number of peaks and the ranks of the two
  // order statistics whose midpoint is the median.
  uint64_t total_ = 0;
  uint64_t lo_rank_ = 0;
  uint64_t hi_rank_ = 0;

  // The bucket known to hold the lower order statistic: peaks whose
  // magnitude's bit pattern starts with the prefix_bits_ bits of prefix_,
  // rank_ being the statistic's rank among them.
  uint64_t prefix_ = 0;
  unsigned prefix_bits_ = 0;
  uint64_t rank_ = 0;
  uint64_t in_bucket_ = 0;  // peaks in the bucket (unknown before the first scan)
  bool hold_ = true;        // whether this scan holds the bucket's peaks

  // Gathered during a scan.
  uint64_t seen_ = 0;
  std::vector<uint64_t> digits_;  // bucket peaks by their next 16 bits
  std::vector<double> held_magnitudes_;
  std::vector<uint8_t> held_counters_;
  std::array<uint64_t, N_COUNTERS> bucket_histogram_{};
  std::array<uint64_t, N_COUNTERS> above_histogram_{};  // peaks above the bucket
  double above_min_ = 0.0;
  bool any_above_ = false;
};

}  // namespace velmo::chroma_detail
