#include "velmo/descriptors/chroma.h"

#include <fftw3.h>
#include <fmt/format.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <memory>
#include <numbers>
#include <optional>
#include <type_traits>

#include "velmo/core/memory_budget.h"
#include "velmo/core/song.h"
#include "velmo/descriptors/chroma_detail.h"
#include "velmo/descriptors/fftw.h"
#include "velmo/descriptors/stats.h"

namespace velmo {
namespace {

constexpr std::size_t FFT_SIZE = 8192;
constexpr std::size_t N_BINS = FFT_SIZE / 2 + 1;  // 4097
constexpr std::size_t HOP = 2205;
constexpr std::size_t PAD = FFT_SIZE / 2;  // reflected samples on each side
constexpr std::size_t MIN_SIGNAL = PAD + 1;
constexpr std::size_t N_CHROMA = 12;
constexpr double TINY = 2.2250738585072014e-308;  // smallest normal double
constexpr double PEAK_THRESHOLD = 0.1;
constexpr double FMIN = 150.0;
constexpr double FMAX = 4000.0;
// Frames whose power spectra are folded onto pitch classes in one matrix
// product: 4097 x 32 doubles, 1 MB.
constexpr std::size_t BLOCK = 32;
// The blocks from which a second pass is shared with helpers (about 50 s of
// audio). A shorter song's pass is over about as soon as helpers would
// wake, and each helper's buffers (some 1.5 MB) would stay in its thread's
// allocator arena: forty-eight thousand one-second songs on fifteen
// workers peaked 28 MiB higher with every pass shared.
constexpr std::size_t SHARED_PASS_BLOCKS = 16;

// ---- FFTW ownership -------------------------------------------------------

struct FftwFree {
  void operator()(float* p) const noexcept { fftwf_free(p); }
};
struct FftwPlanDestroy {
  void operator()(fftwf_plan p) const noexcept { fftwf_destroy_plan(p); }
};
using FftwBuffer = std::unique_ptr<float[], FftwFree>;
using FftwPlan = std::unique_ptr<std::remove_pointer_t<fftwf_plan>, FftwPlanDestroy>;

Result<FftwBuffer> fftw_buffer(std::size_t floats) {
  auto* p = fftwf_alloc_real(floats);
  if (!p) return analysis_error("in chroma: cannot allocate the FFT buffers");
  return FftwBuffer(p);
}

// ---- Held spectra -----------------------------------------------------------

// Room for a song's spectra between the two passes: the calling thread's
// own, kept from song to song (at most HELD_SPECTRA_MOST bytes) and given
// back on a song too long to hold. Made anew for each song, the room's
// pages cost a four-minute song ten thousand page faults and the kernel's
// zeroing of 40 MiB, as much time as most of the FFTs it saves.
float* held_spectra(std::size_t floats) {
  thread_local std::vector<float> kept;
  if (floats == 0) {
    std::vector<float>().swap(kept);
    return nullptr;
  }
  if (kept.size() < floats) kept.resize(floats);
  return kept.data();
}

// ---- Magnitude spectrogram, one frame at a time ---------------------------

// The FFT of one thread's chroma frames: the plan, its buffers and the
// periodic Hann window, made on the thread's first song and kept for its
// life, so that FFTW's planner (and its lock) is called once per thread.
// FFTW_ESTIMATE plans the same transform for the same aligned buffers, so a
// kept plan gives bit for bit what a new one would.
class FrameFft {
 public:
  static Result<FrameFft*> of_this_thread() {
    thread_local std::unique_ptr<FrameFft> kept;
    if (kept) return kept.get();
    auto in = fftw_buffer(FFT_SIZE);
    if (!in) return std::unexpected(in.error());
    auto re = fftw_buffer(N_BINS);
    if (!re) return std::unexpected(re.error());
    auto im = fftw_buffer(N_BINS);
    if (!im) return std::unexpected(im.error());
    // The output split into real and imaginary arrays, so that the
    // magnitudes are computed on whole vectors.
    fftw_iodim dim{static_cast<int>(FFT_SIZE), 1, 1};
    fftwf_plan raw = fftwf_plan_guru_split_dft_r2c(1, &dim, 0, nullptr, in->get(), re->get(), im->get(), FFTW_ESTIMATE);
    if (!raw) return analysis_error("in chroma: cannot plan the FFT");
    kept.reset(new FrameFft(std::move(*in), std::move(*re), std::move(*im), FftwPlan(raw)));
    return kept.get();
  }

  std::array<float, FFT_SIZE> window;
  FftwBuffer in;
  FftwBuffer re;
  FftwBuffer im;
  FftwPlan plan;

 private:
  FrameFft(FftwBuffer in_buffer, FftwBuffer re_buffer, FftwBuffer im_buffer, FftwPlan fft_plan)
      : in(std::move(in_buffer)), re(std::move(re_buffer)), im(std::move(im_buffer)), plan(std::move(fft_plan)) {
    constexpr float pi = std::numbers::pi_v<float>;
    for (std::size_t i = 0; i < FFT_SIZE; ++i) {
      const float fi = static_cast<float>(i);
      window[i] = 0.5f - 0.5f * std::cos((fi + fi) * pi * (1.0f / static_cast<float>(FFT_SIZE)));
    }
  }
};

// The frames of one signal: frame j is the periodic-Hann-windowed stretch of
// 8192 samples centred on sample 2205·j of the signal padded by reflection
// (4096 mirrored samples on each side, the edge sample not repeated).
// Computes one frame's 4097 FFT magnitudes on demand, so the spectrogram is
// never held as a whole, with the calling thread's FrameFft; used on that
// thread only.
class Frames {
 public:
  // The frames of `signal` (for a song still being written, of what is
  // written: the frames lying wholly in it are the song's own).
  Frames(std::span<const float> signal, FrameFft& fft) : signal_(signal), fft_(&fft) {
    const auto counts = chroma_detail::frame_counts(signal.size());
    columns_ = counts.columns;
    windows_ = counts.windows;
  }

  std::size_t columns() const { return columns_; }  // see chroma_detail::frame_counts
  std::size_t windows() const { return windows_; }

  // Frame j's magnitudes √(im² + re²) in single precision into mags
  // (N_BINS values). Requires j < windows().
  void magnitudes(std::size_t j, float* mags) {
    using Floats = Eigen::Map<Eigen::ArrayXf>;
    using ConstFloats = Eigen::Map<const Eigen::ArrayXf>;
    constexpr auto size = static_cast<Eigen::Index>(FFT_SIZE);
    float* in = fft_->in.get();
    const float* window = fft_->window.data();
    const float* s = signal_.data();
    const std::size_t n = signal_.size();
    const std::size_t centre = HOP * j;
    if (centre >= PAD && centre + PAD <= n) {
      Floats(in, size) = ConstFloats(s + (centre - PAD), size) * ConstFloats(window, size);
    } else {
      for (std::size_t i = 0; i < FFT_SIZE; ++i) {
        // Signed index into the signal; outside it, the mirror image.
        const auto q = static_cast<std::ptrdiff_t>(centre + i) - static_cast<std::ptrdiff_t>(PAD);
        const auto last = static_cast<std::ptrdiff_t>(n) - 1;
        const std::ptrdiff_t idx = q < 0 ? -q : (q > last ? 2 * last - q : q);
        in[i] = s[idx] * window[i];
      }
    }
    fftwf_execute(fft_->plan.get());
    const float* re = fft_->re.get();
    const float* im = fft_->im.get();
    std::size_t k = 0;
#if defined(__SSE2__)
    // Four bins at a time with the correctly rounded square root (Eigen's
    // vectorised float sqrt may use the approximate reciprocal instead).
    for (; k + 4 <= N_BINS; k += 4) {
      const __m128 r = _mm_loadu_ps(re + k);
      const __m128 i = _mm_loadu_ps(im + k);
      _mm_storeu_ps(mags + k, _mm_sqrt_ps(_mm_add_ps(_mm_mul_ps(i, i), _mm_mul_ps(r, r))));
    }
#endif
    for (; k < N_BINS; ++k) mags[k] = std::sqrt(im[k] * im[k] + re[k] * re[k]);
  }

 private:
  std::span<const float> signal_;
  FrameFft* fft_;
  std::size_t columns_ = 0;
  std::size_t windows_ = 0;
};

// ---- Tuning estimate ------------------------------------------------------

// Bins whose magnitude may be a tuning peak: b + 1 to e − 3 of the mask
// fmin ≤ f_k < fmax (57 to 1483 at 22050 Hz). Fails when the mask is empty.
struct PeakBins {
  std::size_t first;
  std::size_t last;  // inclusive; first > last means no candidate
};

Result<PeakBins> peak_bins(uint32_t sample_rate) {
  const double sr = sample_rate;
  const double fmax = std::min(sr / 2.0, FMAX);
  const double step = (sr * 0.5) / static_cast<double>(N_BINS - 1);
  std::ptrdiff_t b = -1, e = -1;
  for (std::size_t k = 0; k < N_BINS; ++k) {
    const double f = 0.0 + step * static_cast<double>(k);
    if (f >= FMIN && f < fmax) {
      if (b < 0) b = static_cast<std::ptrdiff_t>(k);
      e = static_cast<std::ptrdiff_t>(k);
    }
  }
  if (b < 0) return analysis_error("in chroma");
  if (e - 3 < b + 1) return PeakBins{1, 0};
  return PeakBins{static_cast<std::size_t>(b + 1), static_cast<std::size_t>(e - 3)};
}

// Feeds the tuning peaks of one frame's magnitudes (N_BINS values) to the
// selector: local maxima above a tenth of the frame's largest magnitude,
// with their pitch and magnitude refined by a parabola through the
// neighbouring bins.
void add_frame_peaks(const float* mags, PeakBins bins, double sr, chroma_detail::TuningSelector& selector) {
  const float max = *std::max_element(mags, mags + N_BINS);
  const double ref = static_cast<double>(max) * PEAK_THRESHOLD;
  for (std::size_t k = bins.first; k <= bins.last; ++k) {
    const double x = mags[k];
    const double before = mags[k - 1];
    const double after = mags[k + 1];
    if (!(x > before && x >= after && x > ref)) continue;
    double d = 2.0 * x - after - before;
    if (std::abs(d) < TINY) d += 1.0;
    const double avg = (after - before) * 0.5;
    const double shift = avg / d;
    const double pitch = (sr * (shift + static_cast<double>(k))) / static_cast<double>(FFT_SIZE);
    if (!(pitch > 0.0)) continue;
    selector.add(x + (avg * 0.5) * shift, static_cast<uint8_t>(chroma_detail::deviation_counter(pitch)));
  }
}

// ---- Pitch-class filter bank ----------------------------------------------

// 12 rows (pitch classes from C) by 4097 columns (spectrogram bins).
using FilterBank = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// Gaussian bumps on the octave-folded log-frequency axis, one per pitch
// class, shifted by `tuning` semitones; columns normalised to unit length,
// then weighted by a Gaussian over octaves centred on octave 5.
FilterBank filter_bank(uint32_t sample_rate, double tuning) {
  // Positions q_i and widths are needed for columns 0..4096; q_4097 gives the
  // last width.
  constexpr std::size_t n_q = N_BINS + 1;
  const double factor = static_cast<double>(sample_rate) * (1.0 / static_cast<double>(FFT_SIZE));
  const double a = std::pow(2.0, tuning / 12.0) * 440.0 * 0.0625;
  std::vector<double> q(n_q);
  for (std::size_t i = 0; i < n_q; ++i) {
    const double f = 0.0 + factor * static_cast<double>(i);
    q[i] = 12.0 * std::log2(f / a);
  }
  q[0] = q[1] - 18.0;  // one and a half octaves below bin 1

  FilterBank old(N_CHROMA, N_BINS);
  for (std::size_t i = 0; i < N_BINS; ++i) {
    const double width = std::max(q[i + 1] - q[i], 1.0);
    double norm2 = 0.0;
    for (std::size_t c = 0; c < N_CHROMA; ++c) {
      double d = q[i] - static_cast<double>(c);
      d = std::fmod(12.0 * 10.0 + (6.0 + d), 12.0) - 6.0;
      d = d / width;
      const double w = std::exp((2.0 * d) * ((2.0 * d) * -0.5));
      old(c, i) = w;
      norm2 += w * w;
    }
    double norm = std::sqrt(norm2);
    if (norm < TINY) norm = 1.0;
    const double x = (q[i] / 12.0 - 5.0) * 0.5;
    const double octave_weight = std::exp(x * x * -0.5);
    for (std::size_t c = 0; c < N_CHROMA; ++c) old(c, i) = old(c, i) / norm * octave_weight;
  }
  // The rows above count pitch classes from A; row 0 of the result is C.
  FilterBank w(N_CHROMA, N_BINS);
  for (std::size_t c = 0; c < N_CHROMA; ++c) w.row(c) = old.row((c + 3) % N_CHROMA);
  return w;
}

// Ends a song's second pass, however the chroma thread leaves it.
struct PassClosing {
  ChromaPass* pass;
  ~PassClosing() {
    if (pass) pass->close();
  }
};

}  // namespace

// What the second pass over one song reads and writes, shared by every
// thread that takes its blocks.
struct ChromaPass::Work {
  std::span<const float> signal;
  const FilterBank* w = nullptr;
  const float* held = nullptr;  // the frames' magnitudes; none: transformed again
  Chromagram* chromagram = nullptr;
  std::size_t first = 0;  // the song's first column
  std::size_t windows = 0;
  std::atomic<std::size_t> next{0};  // the next block to take
  std::atomic<bool> failed{false};   // a helper stopped half way through a block
};

namespace {

// Takes blocks of the pass until none is left, with the calling thread's
// FFT: block k is frames 32k to 32k + 31, its columns computed alike
// whichever thread takes it.
Result<void> take_blocks(ChromaPass::Work& work) {
  std::size_t j0 = work.next.fetch_add(1) * BLOCK;
  // Nothing is allocated by a thread that comes too late for a block.
  if (j0 >= work.windows) return {};
  std::optional<Frames> frames;
  if (!work.held) {
    auto fft = FrameFft::of_this_thread();
    if (!fft) {
      work.failed = true;
      return std::unexpected(fft.error());
    }
    frames.emplace(work.signal, **fft);
  }
  Eigen::MatrixXd power(N_BINS, BLOCK);
  Eigen::MatrixXd block(N_CHROMA, BLOCK);
  std::vector<float> mags(work.held ? 0 : N_BINS * BLOCK);
  for (; j0 < work.windows; j0 = work.next.fetch_add(1) * BLOCK) {
    const std::size_t count = std::min(BLOCK, work.windows - j0);
    for (std::size_t b = 0; b < count; ++b) {
      const float* m = work.held ? work.held + (j0 + b) * N_BINS : mags.data() + b * N_BINS;
      if (!work.held) frames->magnitudes(j0 + b, mags.data() + b * N_BINS);
      // Exact: the square of a float fits a double's mantissa.
      power.col(static_cast<Eigen::Index>(b)) =
          Eigen::Map<const Eigen::ArrayXf>(m, static_cast<Eigen::Index>(N_BINS)).cast<double>().square().matrix();
    }
    const auto n = static_cast<Eigen::Index>(count);
    block.leftCols(n).noalias() = *work.w * power.leftCols(n);
    for (Eigen::Index b = 0; b < n; ++b) {
      double sum = block.col(b).cwiseAbs().sum();
      if (sum < TINY) sum = 1.0;
      work.chromagram->col(static_cast<Eigen::Index>(work.first + j0) + b) = block.col(b) / sum;
    }
  }
  return {};
}

}  // namespace

void ChromaPass::help() {
  Work* work = nullptr;
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return state_ != State::Waiting; });
    if (state_ == State::Closed) return;
    work = work_;
    ++inside_;
  }
  try {
    // A block taken and not computed (no FFT, no memory) fails the song.
    (void)take_blocks(*work);
  } catch (...) {
    work->failed = true;
  }
  {
    std::lock_guard lock(mutex_);
    --inside_;
  }
  changed_.notify_all();
}

void ChromaPass::open(Work& work) {
  {
    std::lock_guard lock(mutex_);
    if (state_ != State::Waiting) return;
    work_ = &work;
    state_ = State::Open;
  }
  changed_.notify_all();
}

void ChromaPass::close() {
  std::unique_lock lock(mutex_);
  state_ = State::Closed;
  changed_.notify_all();
  changed_.wait(lock, [&] { return inside_ == 0; });
}

chroma_detail::FrameCounts chroma_detail::frame_counts(std::size_t n) {
  const auto columns = static_cast<std::size_t>(std::ceil(static_cast<float>(n) / static_cast<float>(HOP)));
  return {columns, std::min(columns, n / HOP + 1)};
}

ChromaDesc::ChromaDesc(uint32_t sample_rate, std::size_t held_peaks)
    : sample_rate_(sample_rate), held_peaks_(held_peaks), chromagram_(N_CHROMA, 0) {}

Result<ChromaDesc> ChromaDesc::create(uint32_t sample_rate, uint32_t n_chroma, std::size_t held_peaks) {
  if (n_chroma != N_CHROMA) {
    return analysis_error(fmt::format("in chroma: {} chroma bins asked for, only 12 are supported", n_chroma));
  }
  return ChromaDesc(sample_rate, held_peaks);
}

Result<void> ChromaDesc::do_(std::span<const float> signal) {
  SampleStream whole;
  whole.complete(signal);
  return do_(whole);
}

Result<void> ChromaDesc::do_(SampleStream& stream, ChromaPass* pass) {
  // The pass ends on every path; helpers that come later return at once.
  ChromaPass::Work work;
  PassClosing closing{pass};
  const auto stopped = [] { return analysis_error("in chroma: the song's samples stopped before their end"); };
  auto prefix = stream.wait(0);
  if (!prefix) return stopped();
  const auto too_few = [](std::size_t n) {
    return analysis_error(fmt::format("in chroma: {} samples are too few, at least {} are needed", n, MIN_SIGNAL));
  };
  if (prefix->complete && prefix->samples.size() < MIN_SIGNAL) return too_few(prefix->samples.size());
  auto bins = peak_bins(sample_rate_);
  if (!bins) return std::unexpected(bins.error());
  init_fft_threads();
  auto fft = FrameFft::of_this_thread();
  if (!fft) return std::unexpected(fft.error());

  // The frames' magnitudes, kept from the first pass to the second (and
  // for the tuning's further scans) when the memory counted for the song
  // allows; otherwise each pass transforms the frames again. A song read
  // as it is decoded is counted for the most its array holds.
  const std::size_t counted = prefix->complete ? prefix->samples.size() : stream.capacity();
  const std::size_t most_windows = chroma_detail::frame_counts(counted).windows;
  float* const held = held_spectra(held_spectra_bytes(counted) != 0 ? most_windows * N_BINS : 0);
  std::vector<float> mags(held ? 0 : N_BINS * BLOCK);
  // Frame j's magnitudes: from the held spectra once computed, else
  // computed into `scratch` (N_BINS values).
  auto frame = [&](Frames& frames, std::size_t j, float* scratch, bool computed) -> const float* {
    if (!held) {
      frames.magnitudes(j, scratch);
      return scratch;
    }
    float* m = held + j * N_BINS;
    if (!computed) frames.magnitudes(j, m);
    return m;
  };

  // First pass: the tuning, from the spectral peaks of every frame. While
  // the song is being written, the frames that lie wholly in what is
  // written are scanned as they come (each is one of the song's frames,
  // whatever its length); the others once it is complete. The peaks are
  // not kept; when there are too many to hold, the selector asks for the
  // frames again.
  chroma_detail::TuningSelector selector(held_peaks_);
  std::size_t scanned = 0;
  while (!prefix->complete) {
    const std::span<const float> written = prefix->samples;
    Frames frames(written, **fft);
    for (; HOP * scanned + PAD <= written.size(); ++scanned) {
      add_frame_peaks(frame(frames, scanned, mags.data(), false), *bins, sample_rate_, selector);
    }
    prefix = stream.wait(written.size());
    if (!prefix) return stopped();
  }
  const std::span<const float> signal = prefix->samples;
  if (signal.size() < MIN_SIGNAL) return too_few(signal.size());
  Frames frames(signal, **fft);
  const std::size_t windows = frames.windows();
  if (scanned > windows) {
    // More frames scanned than the song has (its length rounded in single
    // precision): the first scan again, from the start.
    selector = chroma_detail::TuningSelector(held_peaks_);
    scanned = 0;
  }
  for (; scanned < windows; ++scanned) {
    add_frame_peaks(frame(frames, scanned, mags.data(), false), *bins, sample_rate_, selector);
  }
  selector.end_scan();
  while (selector.needs_scan()) {
    for (std::size_t j = 0; j < windows; ++j)
      add_frame_peaks(frame(frames, j, mags.data(), true), *bins, sample_rate_, selector);
    selector.end_scan();
  }
  tuning_ = selector.tuning();

  // Second pass: each frame's spectrum squared and folded onto the pitch
  // classes a block of frames at a time, then normalised to sum 1; the
  // blocks shared with the threads that help.
  const FilterBank w = filter_bank(sample_rate_, tuning_);
  const std::size_t first = static_cast<std::size_t>(chromagram_.cols());
  const std::size_t columns = frames.columns();
  chromagram_.conservativeResize(Eigen::NoChange, static_cast<Eigen::Index>(first + columns));
  chromagram_.rightCols(static_cast<Eigen::Index>(columns)).setZero();
  work.signal = signal;
  work.w = &w;
  work.held = held;
  work.chromagram = &chromagram_;
  work.first = first;
  work.windows = windows;
  if (pass && windows >= SHARED_PASS_BLOCKS * BLOCK) pass->open(work);
  // Declared after all the helpers read: they are done before it goes.
  PassClosing closing_after{pass};
  if (auto taken = take_blocks(work); !taken) return taken;
  if (pass) pass->close();
  if (work.failed.load()) return analysis_error("in chroma: a thread helping with the second pass failed");
  return {};
}

std::vector<float> ChromaDesc::get_value() const { return chroma_interval_features(chromagram_); }

Result<std::vector<float>> chroma_features(std::span<const float> samples) {
  SampleStream whole;
  whole.complete(samples);
  return chroma_features(whole);
}

Result<std::vector<float>> chroma_features(SampleStream& stream, ChromaPass* pass) {
  auto desc = ChromaDesc::create(SAMPLE_RATE, 12);
  if (!desc) {
    if (pass) pass->close();
    return std::unexpected(desc.error());
  }
  if (auto done = desc->do_(stream, pass); !done) return std::unexpected(done.error());
  return desc->get_value();
}

}  // namespace velmo
