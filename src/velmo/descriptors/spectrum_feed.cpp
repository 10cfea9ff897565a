/*
 * Gathers magnitude steps into blocks for another thread, while emptied storage comes back over a
 * second channel. start sets the count that sizes the blocks, push fills and sends them, and
 * finish or fail ends the feed.
 */
#include "velmo/descriptors/spectrum_feed.h"

#include <algorithm>

namespace velmo {

std::pair<SpectrumFeed::Sender, SpectrumFeed::Receiver> SpectrumFeed::make() {
  auto [full_sender, full_receiver] = Channel<Block>::make(2);
  auto [empty_sender, empty_receiver] = Channel<std::vector<float>>::make();
  return {Sender(std::move(full_sender), std::move(empty_receiver)),
          Receiver(std::move(full_receiver), std::move(empty_sender))};
}

void SpectrumFeed::Sender::start(std::size_t frames) { left_ = frames; }

void SpectrumFeed::Sender::push(std::span<const float, BINS> magnitudes) {
  if (current_.magnitudes.empty()) {
    // A block handed back, or a new one the size of what is left to push.
    if (auto storage = empty_.try_recv()) current_.magnitudes = std::move(*storage);
    // With 2500 steps announced, blocks hold 1024, 1024 and 452. The lower bound of 1 keeps a push
    // beyond the announced count valid: it goes out as a one-step block.
    current_.magnitudes.resize(std::clamp<std::size_t>(left_, 1, BLOCK_FRAMES) * BINS);
    current_.frames = 0;
  }
  std::copy(magnitudes.begin(), magnitudes.end(),
            current_.magnitudes.begin() + static_cast<std::ptrdiff_t>(current_.frames * BINS));
  ++current_.frames;
  if (left_ > 0) --left_;
  if (current_.frames * BINS == current_.magnitudes.size()) send();
}

void SpectrumFeed::Sender::finish() {
  current_.last = true;
  send();
  full_.release();
}

void SpectrumFeed::Sender::fail(VelmoError error) {
  // Steps not yet sent are dropped, not delivered with the error.
  current_.magnitudes.clear();
  current_.frames = 0;
  current_.error = std::move(error);
  full_.send(std::move(current_));
  full_.release();
}

void SpectrumFeed::Sender::send() {
  // Drops the unfilled tail when finish sends a partial block.
  current_.magnitudes.resize(current_.frames * BINS);
  // Kept aside because the fresh block below starts with no samples.
  const std::span<const float> read = current_.samples;
  full_.send(std::move(current_));
  current_ = Block{};
  current_.samples = read;
}

}  // namespace velmo
