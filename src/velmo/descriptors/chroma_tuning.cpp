#include "velmo/descriptors/chroma_detail.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

namespace velmo::chroma_detail {
namespace {

constexpr unsigned DIGIT_BITS = 16;
constexpr std::size_t N_DIGITS = std::size_t{1} << DIGIT_BITS;

// Tuning magnitudes are positive, so their bit patterns order as they do.
uint64_t key_of(double magnitude) { return std::bit_cast<uint64_t>(magnitude); }

}  // namespace

std::size_t deviation_counter(double pitch) {
  double r = std::fmod(12.0 * std::log2(pitch / 27.5), 1.0);
  if (r >= 0.5) r -= 1.0;
  const double slot = (r - (-0.5)) / 0.01;
  if (!(slot >= 0.0)) return 0;  // below 27.5 Hz or NaN; peak frequencies are above 150 Hz
  return std::min(static_cast<std::size_t>(slot), N_COUNTERS - 1);
}

TuningSelector::TuningSelector(std::size_t cap) : cap_(cap), digits_(N_DIGITS, 0) {}

void TuningSelector::add(double magnitude, uint8_t counter) {
  ++seen_;
  const uint64_t key = key_of(magnitude);
  if (prefix_bits_ > 0) {
    const uint64_t p = key >> (64 - prefix_bits_);
    if (p < prefix_) return;
    if (p > prefix_) {
      ++above_histogram_[counter];
      if (!any_above_ || magnitude < above_min_) above_min_ = magnitude;
      any_above_ = true;
      return;
    }
  }
  ++bucket_histogram_[counter];
  if (prefix_bits_ < 64) ++digits_[(key >> (64 - DIGIT_BITS - prefix_bits_)) & (N_DIGITS - 1)];
  if (!hold_) return;
  if (held_magnitudes_.size() < cap_) {
    held_magnitudes_.push_back(magnitude);
    held_counters_.push_back(counter);
  } else {
    // Too many to hold: later scans narrow the bucket down instead.
    hold_ = false;
    std::vector<double>().swap(held_magnitudes_);
    std::vector<uint8_t>().swap(held_counters_);
  }
}

void TuningSelector::end_scan() {
  if (done_) return;
  ++scans_;
  if (scans_ == 1) {
    total_ = seen_;
    if (total_ == 0) {
      tuning_ = 0.0;
      done_ = true;
      return;
    }
    lo_rank_ = (total_ - 1) / 2;
    hi_rank_ = total_ / 2;
    rank_ = lo_rank_;
    in_bucket_ = total_;
  }
  seen_ = 0;

  if (hold_) {
    finish_from_held();
    return;
  }
  if (prefix_bits_ == 64) {
    // Every peak of the bucket has the one magnitude the bit pattern spells.
    const double lower = std::bit_cast<double>(prefix_);
    const uint64_t hi_in_bucket = rank_ + (hi_rank_ - lo_rank_);
    const double higher = in_bucket_ > hi_in_bucket ? lower : above_min_;
    const double threshold = lower + (higher - lower) * 0.5;
    auto histogram = above_histogram_;
    if (threshold <= lower) {
      for (std::size_t i = 0; i < N_COUNTERS; ++i) histogram[i] += bucket_histogram_[i];
    }
    finish(histogram);
    return;
  }

  // Narrow the bucket to the 16-bit digit that holds the lower statistic.
  uint64_t below = 0;
  for (std::size_t d = 0; d < N_DIGITS; ++d) {
    if (rank_ < below + digits_[d]) {
      rank_ -= below;
      in_bucket_ = digits_[d];
      prefix_ = (prefix_ << DIGIT_BITS) | d;
      prefix_bits_ += DIGIT_BITS;
      break;
    }
    below += digits_[d];
  }
  hold_ = in_bucket_ <= cap_;
  std::fill(digits_.begin(), digits_.end(), 0);
  bucket_histogram_.fill(0);
  above_histogram_.fill(0);
  any_above_ = false;
}

void TuningSelector::finish_from_held() {
  // The lower statistic by selection on a copy, then one pass over the
  // held pairs for what lies at and above it.
  std::vector<double> sorted = held_magnitudes_;
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(rank_), sorted.end());
  const double lower = sorted[rank_];
  std::vector<double>().swap(sorted);

  std::array<uint64_t, N_COUNTERS> equal{};
  std::array<uint64_t, N_COUNTERS> greater{};
  uint64_t at_most = 0;
  double greater_min = std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < held_magnitudes_.size(); ++i) {
    const double m = held_magnitudes_[i];
    if (m > lower) {
      ++greater[held_counters_[i]];
      greater_min = std::min(greater_min, m);
    } else {
      ++at_most;
      if (m == lower) ++equal[held_counters_[i]];
    }
  }
  if (any_above_) greater_min = std::min(greater_min, above_min_);
  const uint64_t hi_in_bucket = rank_ + (hi_rank_ - lo_rank_);
  const double higher = at_most > hi_in_bucket ? lower : greater_min;
  const double threshold = lower + (higher - lower) * 0.5;

  // Everything above the lower statistic is at least `higher`, hence at
  // least the threshold; the lower statistic itself counts only when the
  // threshold equals it.
  auto histogram = above_histogram_;
  for (std::size_t i = 0; i < N_COUNTERS; ++i) {
    histogram[i] += greater[i];
    if (threshold <= lower) histogram[i] += equal[i];
  }
  std::vector<double>().swap(held_magnitudes_);
  std::vector<uint8_t>().swap(held_counters_);
  finish(histogram);
}

void TuningSelector::finish(const std::array<uint64_t, N_COUNTERS>& histogram) {
  done_ = true;
  const auto best = std::max_element(histogram.begin(), histogram.end());
  tuning_ = *best == 0 ? 0.0 : (static_cast<double>(best - histogram.begin()) - 50.0) / 100.0;
}

}  // namespace velmo::chroma_detail
