#pragma once
// The spectra the spectral and the tempo descriptor share. Both take aubio's
// phase vocoder over 512-sample windows with the same window and FFT, the
// spectral descriptor every 128 samples and the tempo descriptor every 256,
// so the frame of every second spectral step (the 2nd, 4th, ...) is the
// frame of a tempo step: the spectral thread hands those steps' magnitudes
// to the tempo thread, which then runs no vocoder of its own.
//
// The magnitudes travel in blocks of up to BLOCK_FRAMES steps through a
// channel that holds two blocks (one wake-up of the tempo thread per block,
// not per step); the tempo thread hands each block's storage back to be
// filled again, so that a song needs at most four blocks (4 MiB) whatever
// its length.

#include <cstddef>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "velmo/core/channel.h"
#include "velmo/core/error.h"
#include "velmo/descriptors/windows.h"

namespace velmo {

class SpectrumFeed {
 public:
  // Bins of one shared step: 0 to 256 of a 512-point FFT, as aubio's
  // phase vocoder gives them (the last one at half the sample rate).
  static constexpr std::size_t BINS = 257;
  static constexpr std::size_t BLOCK_FRAMES = 1024;
  // The tempo descriptor's windows.
  static constexpr std::size_t WINDOW_SIZE = 512;
  static constexpr std::size_t HOP_SIZE = 256;

  // The tempo windows of `samples` samples, each a step to hand over.
  static constexpr std::size_t frames(std::size_t samples) { return window_count(samples, WINDOW_SIZE, HOP_SIZE); }

  struct Block {
    std::vector<float> magnitudes;  // `frames` steps of BINS values, in signal order
    std::size_t frames = 0;
    // On the last block only, when the spectral thread failed: its error.
    std::optional<VelmoError> error;
    // The samples the spectral thread had read when it sent the block:
    // every window of the block's steps lies in them. Whole on the last
    // block (`last`), which may hold no step.
    std::span<const float> samples;
    bool last = false;
  };

  // The spectral thread's end. Used by that thread only; handing on stops
  // quietly once the tempo thread is gone.
  class Sender {
   public:
    // `frames`: how many steps will be pushed in all, or at most (sizes
    // the blocks).
    void start(std::size_t frames);
    // The samples read so far (the whole song by the last push); the
    // blocks sent from now on carry them.
    void samples(std::span<const float> read) { current_.samples = read; }
    // Copies one step's magnitudes into the current block, sending it on
    // once full.
    void push(std::span<const float, BINS> magnitudes);
    // Sends what is left as the last block; the last push has been made.
    void finish();
    // Tells the tempo thread that no more steps will come, and why.
    void fail(VelmoError error);

   private:
    friend class SpectrumFeed;
    Sender(Channel<Block>::Sender full, Channel<std::vector<float>>::Receiver empty)
        : full_(std::move(full)), empty_(std::move(empty)) {}
    void send();

    Channel<Block>::Sender full_;
    Channel<std::vector<float>>::Receiver empty_;
    Block current_;
    std::size_t left_ = 0;  // steps not yet pushed
  };

  // The tempo thread's end. Used by that thread only.
  class Receiver {
   public:
    // The next block; nothing once the spectral thread has finished (or
    // is gone without finishing).
    std::optional<Block> next() { return full_.recv(); }
    // Hands a read block's storage back.
    void give_back(std::vector<float> storage) { empty_.send(std::move(storage)); }

   private:
    friend class SpectrumFeed;
    Receiver(Channel<Block>::Receiver full, Channel<std::vector<float>>::Sender empty)
        : full_(std::move(full)), empty_(std::move(empty)) {}

    Channel<Block>::Receiver full_;
    Channel<std::vector<float>>::Sender empty_;
  };

  // A connected pair, for one song.
  static std::pair<Sender, Receiver> make();
};

}  // namespace velmo
