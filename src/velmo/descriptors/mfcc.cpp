/*
 * Reduces a song to the mean and covariance of its frames' mel cepstral coefficients.
 * TimbreFrames::take() windows each new frame into the calling thread's FFT buffer, runs the plan,
 * gathers the bins into mel bands through the shared tables and adds the resulting coefficients to
 * running sums. TimbreFrames::model() takes the frames still left and turns the sums into the
 * result. Position and sums persist between calls, so each prefix must extend the one before.
 */
#include "velmo/descriptors/mfcc.h"

#include <fftw3.h>

#include <array>
#include <cmath>
#include <memory>
#include <numbers>
#include <type_traits>
#include <vector>

#include "velmo/core/song.h"
#include "velmo/descriptors/fftw.h"
#include "velmo/descriptors/windows.h"

namespace velmo {
namespace {

constexpr std::size_t N = TIMBRE_COEFFICIENTS;

// Memory from FFTW's own allocators has to go back through fftwf_free, not delete.
struct FftwFree {
  void operator()(float* p) const noexcept { fftwf_free(p); }
  void operator()(fftwf_complex* p) const noexcept { fftwf_free(p); }
};
struct FftwPlanDestroy {
  void operator()(fftwf_plan p) const noexcept { fftwf_destroy_plan(p); }
};
using FftwPlan = std::unique_ptr<std::remove_pointer_t<fftwf_plan>, FftwPlanDestroy>;

float hz_to_mel(float hz) { return 2595.0f * std::log10(1.0f + hz / 700.0f); }
float mel_to_hz(float mel) { return 700.0f * (std::pow(10.0f, mel / 2595.0f) - 1.0f); }

// The fixed tables of the transform, made once for the program.
struct Tables {
  std::array<float, MfccDesc::FRAME_SIZE> window{};
  // Per band, its first bin and its weights from there.
  std::array<std::size_t, MfccDesc::MEL_BANDS> first{};
  std::array<std::vector<float>, MfccDesc::MEL_BANDS> weights;
  // dct[k][b]: the orthonormal DCT-II basis of coefficient k.
  std::array<std::array<float, MfccDesc::MEL_BANDS>, N> dct{};

  Tables() {
    constexpr auto size = static_cast<double>(MfccDesc::FRAME_SIZE);
    // Dividing by the frame size, not by one less, makes the window periodic: 0 at sample 0, 1 at
    // sample 512, and not quite 0 at the last sample.
    for (std::size_t i = 0; i < MfccDesc::FRAME_SIZE; ++i)
      window[i] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / size));

    const float top = hz_to_mel(static_cast<float>(SAMPLE_RATE) / 2.0f);
    // Band b rises from edge b to edge b + 1 and falls to edge b + 2, so 40 bands need 42 edges.
    std::array<float, MfccDesc::MEL_BANDS + 2> edges{};
    for (std::size_t e = 0; e < edges.size(); ++e)
      edges[e] = mel_to_hz(top * static_cast<float>(e) / static_cast<float>(MfccDesc::MEL_BANDS + 1));
    const float bin_hz = static_cast<float>(SAMPLE_RATE) / static_cast<float>(MfccDesc::FRAME_SIZE);
    for (std::size_t b = 0; b < MfccDesc::MEL_BANDS; ++b) {
      const float lo = edges[b], mid = edges[b + 1], hi = edges[b + 2];
      bool started = false;
      for (std::size_t k = 0; k < MfccDesc::BINS; ++k) {
        const float f = static_cast<float>(k) * bin_hz;
        float w = 0.0f;
        if (f > lo && f <= mid) {
          w = (f - lo) / (mid - lo);
        } else if (f > mid && f < hi) {
          w = (hi - f) / (hi - mid);
        }
        if (w <= 0.0f) {
          // A triangle covers one run of bins, so the first zero weight after a positive one ends
          // the band.
          if (started) break;
          continue;
        }
        if (!started) first[b] = k;
        started = true;
        weights[b].push_back(w);
      }
      // The lowest bands are narrower than a bin: they take the nearest bin.
      if (!started) {
        // A centre at 1.4 bins gives bin 1 with weight 1; without this the band would have no
        // weights and stay at the log floor in each frame.
        first[b] = static_cast<std::size_t>(std::lround(mid / bin_hz));
        weights[b].push_back(1.0f);
      }
    }

    constexpr auto bands = static_cast<double>(MfccDesc::MEL_BANDS);
    // Row 0 is scaled by sqrt(1/40) and the others by sqrt(2/40), which gives each row unit
    // length.
    for (std::size_t k = 0; k < N; ++k)
      for (std::size_t b = 0; b < MfccDesc::MEL_BANDS; ++b)
        dct[k][b] = static_cast<float>(
            std::sqrt((k == 0 ? 1.0 : 2.0) / bands) *
            std::cos(std::numbers::pi * static_cast<double>(k) * (static_cast<double>(b) + 0.5) / bands));
  }
};

const Tables& tables() {
  static const Tables t;
  return t;
}

// One thread's FFT: its aligned buffers and plan, made on the thread's first
// song and kept for its life, so that FFTW's planner is called once per thread.
struct FrameFft {
  // Members are destroyed in reverse order, so the plan goes before the buffers it was made for.
  std::unique_ptr<float, FftwFree> in;
  std::unique_ptr<fftwf_complex, FftwFree> out;
  FftwPlan plan;

  static FrameFft* of_thread() {
    thread_local std::unique_ptr<FrameFft> kept;
    if (kept) return kept.get();
    std::unique_ptr<float, FftwFree> in(fftwf_alloc_real(MfccDesc::FRAME_SIZE));
    std::unique_ptr<fftwf_complex, FftwFree> out(fftwf_alloc_complex(MfccDesc::BINS));
    // On failure nothing is kept, so the thread's next call tries again.
    if (!in || !out) return nullptr;
    fftwf_plan raw = fftwf_plan_dft_r2c_1d(static_cast<int>(MfccDesc::FRAME_SIZE), in.get(), out.get(), FFTW_ESTIMATE);
    if (raw == nullptr) return nullptr;
    kept.reset(new FrameFft{std::move(in), std::move(out), FftwPlan(raw)});
    return kept.get();
  }
};

// Running sums of the coefficients and of their products, in double, taken
// about the first frame's coefficients: the sums stay small, and frames that
// are all alike (silence) give a covariance of exactly zero.
struct Moments {
  std::size_t frames = 0;
  std::array<double, N> origin{};
  std::array<double, N> sum{};
  std::array<double, TIMBRE_TRIANGLE> products{};

  void add(const std::array<float, N>& c) {
    // The first frame becomes the origin, so its own differences are all zero.
    if (frames++ == 0)
      for (std::size_t i = 0; i < N; ++i) origin[i] = c[i];
    std::array<double, N> x{};
    for (std::size_t i = 0; i < N; ++i) x[i] = c[i] - origin[i];
    // The products fill the upper triangle row by row, (0,0), (0,1) and so on, then (1,1); model()
    // must walk it in the same order.
    std::size_t t = 0;
    for (std::size_t i = 0; i < N; ++i) {
      sum[i] += x[i];
      for (std::size_t j = i; j < N; ++j) products[t++] += x[i] * x[j];
    }
  }

  // Needs at least one frame, as the mean divides by n. For one coefficient with values 5, 7, 9
  // the origin is 5, the sum 6 and the product sum 20: mean 5 + 6/3 = 7, covariance (20 - 36/3)/2
  // = 4.
  TimbreModel model() const {
    TimbreModel m;
    const auto n = static_cast<double>(frames);
    for (std::size_t i = 0; i < N; ++i) m.mean[i] = static_cast<float>(origin[i] + sum[i] / n);
    std::size_t t = 0;
    for (std::size_t i = 0; i < N; ++i)
      for (std::size_t j = i; j < N; ++j, ++t)
        m.covariance[t] = frames > 1 ? static_cast<float>((products[t] - sum[i] * sum[j] / n) / (n - 1.0)) : 0.0f;
    return m;
  }
};

}  // namespace

// What the frames of a song have added up to so far.
struct TimbreFrames::State {
  Moments loud;
  Moments all;
  std::size_t next = 0;  // the first sample of the next frame
  // Once set, take() does nothing more and model() returns the error.
  bool no_fft = false;
};

TimbreFrames::TimbreFrames() : state_(std::make_unique<State>()) {}
// The moves and the destructor are defined here because State is incomplete in the header. A
// moved-from object has no state and may only be assigned to or destroyed.
TimbreFrames::TimbreFrames(TimbreFrames&&) noexcept = default;
TimbreFrames& TimbreFrames::operator=(TimbreFrames&&) noexcept = default;
TimbreFrames::~TimbreFrames() = default;

void TimbreFrames::take(std::span<const float> prefix) {
  State& st = *state_;
  if (st.no_fft || st.next + MfccDesc::FRAME_SIZE > prefix.size()) return;
  // Has to come before of_thread(), which calls the planner, possibly on several threads at once.
  init_fft_threads();
  FrameFft* fft = FrameFft::of_thread();
  if (fft == nullptr) {
    st.no_fft = true;
    return;
  }
  const Tables& t = tables();
  std::array<float, MfccDesc::MEL_BANDS> bands{};
  std::array<float, N> coefficients{};
  // With 1500 samples only the frame at 0 fits and next becomes 512; a later prefix of 2048 adds
  // those at 512 and 1024. A tail shorter than a frame is left out.
  for (; st.next + MfccDesc::FRAME_SIZE <= prefix.size(); st.next += MfccDesc::FRAME_HOP) {
    const auto frame = prefix.subspan(st.next, MfccDesc::FRAME_SIZE);
    // Window, transform, power.
    float* in = fft->in.get();
    double energy = 0.0;
    for (std::size_t i = 0; i < MfccDesc::FRAME_SIZE; ++i) {
      in[i] = frame[i] * t.window[i];
      // Silence is judged on the samples before windowing.
      energy += double{frame[i]} * double{frame[i]};
    }
    fftwf_execute(fft->plan.get());
    const fftwf_complex* out = fft->out.get();
    // Mel bands, their logarithms, the cosine transform.
    for (std::size_t b = 0; b < MfccDesc::MEL_BANDS; ++b) {
      float e = 0.0f;
      const std::vector<float>& w = t.weights[b];
      for (std::size_t k = 0; k < w.size(); ++k) {
        const fftwf_complex& x = out[t.first[b] + k];
        e += w[k] * (x[0] * x[0] + x[1] * x[1]);
      }
      // The floor keeps the logarithm finite: an empty band gives about -23.
      bands[b] = std::log(e + MfccDesc::LOG_FLOOR);
    }
    for (std::size_t k = 0; k < N; ++k) {
      float c = 0.0f;
      for (std::size_t b = 0; b < MfccDesc::MEL_BANDS; ++b) c += t.dct[k][b] * bands[b];
      coefficients[k] = c;
    }
    // Whether the whole song is quiet is known only at its end, so both sums are kept.
    st.all.add(coefficients);
    if (energy / static_cast<double>(MfccDesc::FRAME_SIZE) >= double{MfccDesc::SILENCE_POWER}) {
      st.loud.add(coefficients);
    }
  }
}

Result<TimbreModel> TimbreFrames::model(std::span<const float> samples) {
  // This check guarantees at least one frame, so the sums in model() are never divided by zero
  // frames.
  if (samples.size() < MfccDesc::FRAME_SIZE) return analysis_error("too short for a timbre model.");
  take(samples);
  const State& st = *state_;
  if (st.no_fft) return analysis_error("could not make the FFT of the timbre model.");
  return st.loud.frames > 0 ? st.loud.model() : st.all.model();
}

Result<TimbreModel> MfccDesc::model(std::span<const float> samples) { return TimbreFrames().model(samples); }

Result<TimbreModel> timbre_model(std::span<const float> samples) { return MfccDesc::model(samples); }

}  // namespace velmo
