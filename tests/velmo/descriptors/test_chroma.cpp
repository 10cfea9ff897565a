// The chromagram, its tuning estimate and the ten chroma interval features.
//
// The library computes the chromagram frame by frame in bounded memory. The
// reference below computes it the straightforward way, with the whole
// padded signal and the whole spectrogram in memory, step by step as the
// algorithm is defined; the two must agree to rounding.
#include <fftw3.h>
#include <gtest/gtest.h>

#include <Eigen/Core>
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <numbers>
#include <ostream>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "velmo/descriptors/chroma.h"
#include "velmo/descriptors/chroma_detail.h"
#include "velmo/descriptors/fftw.h"
#include "velmo/descriptors/stats.h"

namespace {

constexpr double SR = 22050.0;
constexpr std::size_t FFT = 8192;
constexpr std::size_t BINS = 4097;

// ---- Signals ----------------------------------------------------------------

std::vector<float> sines(std::size_t n, const std::vector<std::pair<double, double>>& tones) {
  std::vector<float> s(n);
  for (std::size_t i = 0; i < n; ++i) {
    double v = 0.0;
    for (auto [frequency, amplitude] : tones) v += amplitude * std::sin(2.0 * std::numbers::pi * frequency * i / SR);
    s[i] = static_cast<float>(v);
  }
  return s;
}

std::vector<float> sine(std::size_t n, double frequency, double amplitude = 0.5) {
  return sines(n, {{frequency, amplitude}});
}

std::vector<float> noise(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> s(n);
  for (auto& x : s) x = d(rng);
  return s;
}

// The frequency at the centre of spectrogram bin k.
double bin_frequency(std::size_t k) { return static_cast<double>(k) * SR / FFT; }
// A4 moved by `semitones`.
double a4(double semitones) { return 440.0 * std::pow(2.0, semitones / 12.0); }

// ---- The straightforward chromagram -------------------------------------------

struct FftwFree {
  void operator()(void* p) const noexcept { fftwf_free(p); }
};
struct FftwPlanDestroy {
  void operator()(fftwf_plan p) const noexcept { fftwf_destroy_plan(p); }
};
using Plan = std::unique_ptr<std::remove_pointer_t<fftwf_plan>, FftwPlanDestroy>;

enum class Fft {
  Complex,  // a complex transform of the frame with zero imaginary parts, as defined
  Split,    // the library's real-input transform, for signals whose tuning hangs on rounding
};

// S: 4097 rows (bins) by N columns (frames), magnitudes in single precision
// stored as doubles.
Eigen::MatrixXd reference_spectrogram(const std::vector<float>& s, Fft fft) {
  const std::size_t n = s.size();
  std::vector<float> padded;
  for (std::size_t i = 4096; i >= 1; --i) padded.push_back(s[i]);
  padded.insert(padded.end(), s.begin(), s.end());
  for (std::size_t i = 2; i <= 4097; ++i) padded.push_back(s[n - i]);

  const auto columns = static_cast<std::size_t>(std::ceil(static_cast<float>(n) / 2205.0f));
  std::vector<float> w(FFT);
  const float pi = std::numbers::pi_v<float>;
  for (std::size_t i = 0; i < FFT; ++i) {
    const float fi = static_cast<float>(i);
    w[i] = 0.5f - 0.5f * std::cos((fi + fi) * pi * (1.0f / 8192.0f));
  }

  Eigen::MatrixXd S = Eigen::MatrixXd::Zero(BINS, static_cast<Eigen::Index>(columns));
  std::unique_ptr<float[], FftwFree> in(fftwf_alloc_real(2 * FFT));
  std::unique_ptr<float[], FftwFree> out(fftwf_alloc_real(2 * FFT));
  std::unique_ptr<float[], FftwFree> im(fftwf_alloc_real(FFT));
  Plan plan;
  if (fft == Fft::Complex) {
    plan.reset(fftwf_plan_dft_1d(static_cast<int>(FFT), reinterpret_cast<fftwf_complex*>(in.get()),
                                 reinterpret_cast<fftwf_complex*>(out.get()), FFTW_FORWARD, FFTW_ESTIMATE));
  } else {
    fftw_iodim dim{static_cast<int>(FFT), 1, 1};
    plan.reset(fftwf_plan_guru_split_dft_r2c(1, &dim, 0, nullptr, in.get(), out.get(), im.get(), FFTW_ESTIMATE));
  }
  for (std::size_t j = 0; j < columns && 2205 * j <= n; ++j) {
    for (std::size_t i = 0; i < FFT; ++i) {
      const float x = padded[2205 * j + i] * w[i];
      if (fft == Fft::Complex) {
        in[2 * i] = x;
        in[2 * i + 1] = 0.0f;
      } else {
        in[i] = x;
      }
    }
    fftwf_execute(plan.get());
    for (std::size_t k = 0; k < BINS; ++k) {
      const float re = fft == Fft::Complex ? out[2 * k] : out[k];
      const float imag = fft == Fft::Complex ? out[2 * k + 1] : im[k];
      S(static_cast<Eigen::Index>(k), static_cast<Eigen::Index>(j)) = std::sqrt(imag * imag + re * re);
    }
  }
  return S;
}

double reference_tuning(const Eigen::MatrixXd& S) {
  std::vector<double> f(BINS);
  for (std::size_t k = 0; k < BINS; ++k) f[k] = 0.0 + ((SR * 0.5) / 4096.0) * static_cast<double>(k);
  std::size_t b = BINS, e = 0;
  for (std::size_t k = 0; k < BINS; ++k) {
    if (f[k] >= 150.0 && f[k] < std::min(SR / 2.0, 4000.0)) {
      b = std::min(b, k);
      e = k;
    }
  }
  std::vector<double> pitches, magnitudes;
  for (Eigen::Index j = 0; j < S.cols(); ++j) {
    const double ref = S.col(j).maxCoeff() * 0.1;
    for (std::size_t k = b + 1; k <= e - 3; ++k) {
      const auto r = static_cast<Eigen::Index>(k);
      const double x = S(r, j), before = S(r - 1, j), after = S(r + 1, j);
      if (x > before && x >= after && x > ref) {
        double d = 2.0 * x - after - before;
        if (std::abs(d) < 2.2250738585072014e-308) d = d + 1.0;
        const double avg = (after - before) * 0.5;
        const double shift = avg / d;
        pitches.push_back((SR * (shift + static_cast<double>(k))) / 8192.0);
        magnitudes.push_back(x + (avg * 0.5) * shift);
      }
    }
  }
  std::vector<double> kept_pitches, kept_magnitudes;
  for (std::size_t i = 0; i < pitches.size(); ++i) {
    if (pitches[i] > 0.0) {
      kept_pitches.push_back(pitches[i]);
      kept_magnitudes.push_back(magnitudes[i]);
    }
  }
  if (kept_pitches.empty()) return 0.0;
  std::vector<double> sorted = kept_magnitudes;
  std::sort(sorted.begin(), sorted.end());
  const double pos = 0.5 * static_cast<double>(sorted.size() - 1);
  const double lower = sorted[static_cast<std::size_t>(std::floor(pos))];
  const double higher = sorted[static_cast<std::size_t>(std::ceil(pos))];
  const double threshold = lower + (higher - lower) * 0.5;
  std::array<int, 100> histogram{};
  for (std::size_t i = 0; i < kept_pitches.size(); ++i) {
    if (kept_magnitudes[i] < threshold) continue;
    double r = std::fmod(12.0 * std::log2(kept_pitches[i] / 27.5), 1.0);
    if (r >= 0.5) r = r - 1.0;
    ++histogram[std::min<std::size_t>(static_cast<std::size_t>((r - (-0.5)) / 0.01), 99)];
  }
  const auto best = std::max_element(histogram.begin(), histogram.end()) - histogram.begin();
  return (static_cast<double>(best) - 50.0) / 100.0;
}

Eigen::MatrixXd reference_filter_bank(double tuning) {
  constexpr std::size_t cols = FFT + 1;
  const double factor = SR * (1.0 / 8192.0);
  const double a = std::pow(2.0, tuning / 12.0) * 440.0 * 0.0625;
  std::vector<double> q(cols), width(cols);
  for (std::size_t i = 0; i < cols; ++i) q[i] = 12.0 * std::log2((0.0 + factor * static_cast<double>(i)) / a);
  q[0] = q[1] - 18.0;
  for (std::size_t i = 0; i + 1 < cols; ++i) width[i] = std::max(q[i + 1] - q[i], 1.0);
  width[cols - 1] = 1.0;
  Eigen::MatrixXd W(12, cols);
  for (std::size_t c = 0; c < 12; ++c) {
    for (std::size_t i = 0; i < cols; ++i) {
      double D = q[i] - static_cast<double>(c);
      D = std::fmod(12.0 * 10.0 + (6.0 + D), 12.0) - 6.0;
      D = D / width[i];
      W(static_cast<Eigen::Index>(c), static_cast<Eigen::Index>(i)) = std::exp((2.0 * D) * ((2.0 * D) * -0.5));
    }
  }
  for (Eigen::Index i = 0; i < W.cols(); ++i) {
    double norm = W.col(i).norm();
    if (norm < 2.2250738585072014e-308) norm = 1.0;
    W.col(i) /= norm;
  }
  for (Eigen::Index i = 0; i < W.cols(); ++i) {
    const double x = (q[static_cast<std::size_t>(i)] / 12.0 - 5.0) * 0.5;
    W.col(i) *= std::exp(x * x * -0.5);
  }
  Eigen::MatrixXd rotated(12, cols);
  for (Eigen::Index c = 0; c < 12; ++c) rotated.row(c) = W.row((c + 3) % 12);
  return rotated.leftCols(BINS);
}

Eigen::MatrixXd reference_chroma_stft(Eigen::MatrixXd& S, double tuning) {
  S = S.array().square().matrix();
  Eigen::MatrixXd C = reference_filter_bank(tuning) * S;
  for (Eigen::Index j = 0; j < C.cols(); ++j) {
    double s = C.col(j).cwiseAbs().sum();
    if (s < 2.2250738585072014e-308) s = 1.0;
    C.col(j) /= s;
  }
  return C;
}

// The template table as stored row by row: row = pitch-class offset,
// column = Chroma1..Chroma10.
constexpr int TABLE[12][10] = {
    {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, {1, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {0, 1, 0, 0, 0, 0, 0, 0, 0, 0},
    {0, 0, 1, 0, 0, 0, 0, 1, 1, 0}, {0, 0, 0, 1, 0, 0, 1, 0, 0, 1}, {0, 0, 0, 0, 1, 0, 0, 0, 0, 0},
    {0, 0, 0, 0, 0, 1, 0, 0, 1, 0}, {0, 0, 0, 0, 0, 0, 1, 1, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
};

std::vector<float> reference_features(Eigen::MatrixXd X) {
  X = X.unaryExpr([](double x) { return std::exp(x * 15.0); });
  for (Eigen::Index j = 0; j < X.cols(); ++j) {
    double s = X.col(j).cwiseAbs().sum();
    if (s < 0.0001) s = 1.0;
    X.col(j) /= s;
  }
  std::vector<float> out;
  for (int t = 0; t < 10; ++t) {
    double sum = 0.0;
    for (Eigen::Index j = 0; j < X.cols(); ++j) {
      double score = 0.0;
      for (int shift = 0; shift < 12; ++shift) {
        int rotated[12];
        for (int c = 0; c < 12; ++c) rotated[c] = TABLE[((c - shift) % 12 + 12) % 12][t];
        double product = 1.0;
        for (int c = 0; c < 12; ++c) product *= std::pow(X(c, j), rotated[c]);
        score += product;
      }
      sum += score;
    }
    const auto m = static_cast<float>(sum / static_cast<double>(X.cols()));
    out.push_back(2.0f * (m - 0.0f) / (0.12f - 0.0f) - 1.0f);
  }
  return out;
}

struct Reference {
  double tuning;
  Eigen::MatrixXd chromagram;
  std::vector<float> features;
};

Reference reference(const std::vector<float>& s, Fft fft = Fft::Complex) {
  velmo::init_fft_threads();
  Eigen::MatrixXd S = reference_spectrogram(s, fft);
  const double tuning = reference_tuning(S);
  Eigen::MatrixXd C = reference_chroma_stft(S, tuning);
  return {tuning, C, reference_features(C)};
}

// ---- The library ----------------------------------------------------------------

velmo::ChromaDesc analysed(const std::vector<float>& s, std::size_t held_peaks = velmo::ChromaDesc::HELD_PEAKS) {
  velmo::init_fft_threads();
  auto desc = velmo::ChromaDesc::create(22050, 12, held_peaks);
  EXPECT_TRUE(desc.has_value());
  auto done = desc->do_(s);
  EXPECT_TRUE(done.has_value()) << done.error().message();
  return std::move(*desc);
}

// ---- Bounded memory against the straightforward form ----------------------------

struct AgreementCase {
  std::string name;
  std::vector<float> signal;
  Fft fft;
  std::size_t held_peaks = velmo::ChromaDesc::HELD_PEAKS;
};

void PrintTo(const AgreementCase& c, std::ostream* os) { *os << c.name; }

class Agreement : public ::testing::TestWithParam<AgreementCase> {};

TEST_P(Agreement, ChromagramTuningAndFeaturesMatchTheStraightforwardForm) {
  const auto& c = GetParam();
  const Reference want = reference(c.signal, c.fft);
  const auto got = analysed(c.signal, c.held_peaks);
  EXPECT_EQ(got.tuning(), want.tuning);
  ASSERT_EQ(got.chromagram().rows(), 12);
  ASSERT_EQ(got.chromagram().cols(), want.chromagram.cols());
  const double tolerance = c.fft == Fft::Split ? 1e-12 : 1e-5;
  EXPECT_LE((got.chromagram() - want.chromagram).cwiseAbs().maxCoeff(), tolerance);
  const auto features = got.get_value();
  ASSERT_EQ(features.size(), 10u);
  for (std::size_t t = 0; t < 10; ++t) EXPECT_NEAR(features[t], want.features[t], 2e-5f) << "Chroma" << t + 1;
}

INSTANTIATE_TEST_SUITE_P(
    Signals, Agreement,
    ::testing::Values(
        AgreementCase{"sine_3s", sine(3 * 22050, 440.0), Fft::Complex},
        AgreementCase{"c_major_chord_odd_length", sines(2 * 22050 + 1234, {{261.63, 0.3}, {329.63, 0.3}, {392.0, 0.3}}),
                      Fft::Complex},
        AgreementCase{"detuned_tone_and_harmonic", sines(40001, {{a4(0.27), 0.4}, {2 * a4(0.27), 0.2}}), Fft::Complex},
        AgreementCase{"shortest_signal", sine(4097, 300.0), Fft::Complex},
        AgreementCase{"minimum_song_length", sine(8192, 523.25), Fft::Complex},
        AgreementCase{"multiple_of_the_hop", sine(22050, 349.23), Fft::Complex},
        AgreementCase{"noise_odd_length", noise(30001, 7), Fft::Split},
        // Over a million tuning peaks: more than are held at once, so the
        // peaks are replayed from the frames to find the median; the song
        // is too long for its spectra to be held, so the frames are
        // transformed again for each scan and for the chromagram.
        AgreementCase{"noise_beyond_the_held_peaks", noise(3000 * 2205, 11), Fft::Split},
        // The same replayed from the held spectra of a shorter song.
        AgreementCase{"noise_beyond_the_held_peaks_with_held_spectra", noise(300 * 2205, 13), Fft::Split, 20000}),
    [](const auto& info) { return info.param.name; });

// ---- Frames ---------------------------------------------------------------------

TEST(ChromaFrames, OneColumnPerHopRoundedUpAndCentredOnItsSample) {
  struct Case {
    const char* name;
    std::size_t n;
    std::size_t impulse;
    std::vector<Eigen::Index> lit;  // the columns whose window holds the impulse
    Eigen::Index columns;
  };
  const Case cases[] = {
      // 8192 samples: frames centred on 0, 2205, 4410 and 6615.
      {"minimum song, impulse at 4410", 8192, 4410, {1, 2, 3}, 4},
      // 22050 samples: ten columns; the window centred on 22050 is not used.
      {"one second, impulse in the middle", 22050, 11025, {4, 5, 6}, 10},
      {"one second, impulse at the first sample", 22050, 0, {0, 1}, 10},
      {"one second, impulse at the last sample", 22050, 22049, {9}, 10},
      {"one sample past a hop multiple", 22051, 22050, {9, 10}, 11},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> s(c.n, 0.0f);
    s[c.impulse] = 1.0f;
    const auto desc = analysed(s);
    const auto& chroma = desc.chromagram();
    ASSERT_EQ(chroma.cols(), c.columns);
    for (Eigen::Index j = 0; j < chroma.cols(); ++j) {
      const bool lit = std::find(c.lit.begin(), c.lit.end(), j) != c.lit.end();
      // A frame with energy sums to 1; one without is all 0.
      EXPECT_NEAR(chroma.col(j).sum(), lit ? 1.0 : 0.0, 1e-9) << "column " << j;
    }
  }
}

TEST(ChromaFrames, CountsInSinglePrecision) {
  struct Case {
    std::size_t n;
    std::size_t columns;
    std::size_t windows;
  };
  const Case cases[] = {
      {4097, 2, 2},
      {8192, 4, 4},
      {22050, 10, 10},  // the window centred on sample 22050 is left out
      {22051, 11, 11},
      // n rounds down to a multiple of 2205 as a float: a column less than exact.
      {16784461, 7612, 7612},
      // The quotient rounds up past 30449: the last column has no window.
      {67140044, 30450, 30449},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    const auto counts = velmo::chroma_detail::frame_counts(c.n);
    EXPECT_EQ(counts.columns, c.columns);
    EXPECT_EQ(counts.windows, c.windows);
  }
}

// ---- Tuning -------------------------------------------------------------------------

TEST(ChromaTuning, SilenceHasNoPeaksAndGivesTheFixedFeatures) {
  const std::vector<float> silence(8192 * 3, 0.0f);
  const auto desc = analysed(silence);
  EXPECT_EQ(desc.tuning(), 0.0);
  EXPECT_EQ(desc.chromagram().cwiseAbs().maxCoeff(), 0.0);
  const auto features = desc.get_value();
  ASSERT_EQ(features.size(), 10u);
  for (std::size_t t = 0; t < 6; ++t) EXPECT_NEAR(features[t], 0.3888890f, 1e-6f) << "Chroma" << t + 1;
  for (std::size_t t = 6; t < 10; ++t) EXPECT_NEAR(features[t], -0.8842592f, 1e-6f) << "Chroma" << t + 1;
}

TEST(ChromaTuning, SteadySineIsJustBelowA440AndLandsInRowA) {
  const auto desc = analysed(sine(3 * 22050, 440.0));
  // The parabolic estimates come out a little low; truncation puts them in
  // the counter below 0.
  EXPECT_EQ(desc.tuning(), -0.01);
  const auto& chroma = desc.chromagram();
  for (Eigen::Index j = 0; j < chroma.cols(); ++j) {
    Eigen::Index row = 0;
    chroma.col(j).maxCoeff(&row);
    EXPECT_EQ(row, 9) << "column " << j;
  }
}

TEST(ChromaTuning, ChordPutsItsNotesInTheirRows) {
  const auto desc = analysed(sines(2 * 22050, {{261.63, 0.3}, {329.63, 0.3}, {392.0, 0.3}}));
  const auto& chroma = desc.chromagram();
  for (Eigen::Index j = 0; j < chroma.cols(); ++j) {
    std::vector<std::pair<double, int>> rows;
    for (int r = 0; r < 12; ++r) rows.push_back({chroma(r, j), r});
    std::sort(rows.rbegin(), rows.rend());
    std::vector<int> top = {rows[0].second, rows[1].second, rows[2].second};
    std::sort(top.begin(), top.end());
    EXPECT_EQ(top, (std::vector<int>{0, 4, 7})) << "column " << j;  // C, E, G
  }
}

TEST(ChromaTuning, DeviationsAreTruncatedIntoTheirCounter) {
  // A tone on a bin centre is estimated exactly (its two neighbours are
  // equal); its deviation in hundredths of a semitone from -0.5 has a
  // fractional part above one half, so rounding would land one counter up.
  struct Case {
    const char* name;
    double frequency;
    double tuning;
  };
  const Case cases[] = {
      {"A4, estimated about 0.002 low: 49.8", 440.0, -0.01}, {"bin 154: 46.70", bin_frequency(154), -0.04},
      {"bin 164: 55.62", bin_frequency(164), 0.05},          {"bin 184: 54.83", bin_frequency(184), 0.04},
      {"bin 113: 10.77", bin_frequency(113), -0.40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(analysed(sine(3 * 22050, c.frequency)).tuning(), c.tuning, 1e-12);
  }
}

TEST(ChromaTuning, OnlyBins57To1483AreCandidatePeaks) {
  // A loud tone centred on bin k beside a softer A4. When bin k is a
  // candidate its peaks are the louder half and alone decide the tuning;
  // otherwise the A4 decides (-0.01).
  struct Case {
    std::size_t bin;
    double tuning;
  };
  const Case cases[] = {
      {56, -0.01},    // 150.7 Hz: first bin of the frequency range, not a candidate
      {57, -0.24},    // 153.4 Hz: the first candidate, 0.24 semitone below the grid
      {1483, 0.17},   // 3991.7 Hz: the last candidate
      {1484, -0.01},  // the last three bins of the range are not candidates
      {1485, -0.01}, {1486, -0.01},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bin);
    const auto s = sines(3 * 22050, {{bin_frequency(c.bin), 0.6}, {440.0, 0.3}});
    EXPECT_NEAR(analysed(s).tuning(), c.tuning, 1e-12);
  }
}

TEST(ChromaTuning, CounterOfAPitch) {
  struct Case {
    double pitch;
    std::size_t counter;
  };
  const Case cases[] = {
      {440.0, 50},        // on the grid
      {27.5 * 8, 50},     // another A
      {a4(-0.004), 49},   // 49.6, truncated
      {a4(0.004), 50},    // 50.4
      {a4(0.006), 50},    // 50.6, truncated
      {a4(-0.4999), 0},   // lowest counter
      {a4(0.4999), 99},   // highest counter
      {a4(0.5), 0},       // half a semitone up is half a semitone down from the next note
      {a4(-0.0999), 40},  // 40.01
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pitch);
    EXPECT_EQ(velmo::chroma_detail::deviation_counter(c.pitch), c.counter);
  }
}

// ---- The selector of the median-thresholded histogram ------------------------------

struct Peak {
  double magnitude;
  uint8_t counter;
};

double straightforward_tuning(std::vector<Peak> peaks) {
  if (peaks.empty()) return 0.0;
  std::vector<double> m;
  for (const auto& p : peaks) m.push_back(p.magnitude);
  std::sort(m.begin(), m.end());
  const std::size_t n = m.size();
  const double lower = m[(n - 1) / 2];
  const double higher = m[n / 2];
  const double threshold = lower + (higher - lower) * 0.5;
  std::array<int, 100> histogram{};
  for (const auto& p : peaks) {
    if (p.magnitude >= threshold) ++histogram[p.counter];
  }
  const auto best = std::max_element(histogram.begin(), histogram.end()) - histogram.begin();
  return (static_cast<double>(best) - 50.0) / 100.0;
}

velmo::chroma_detail::TuningSelector select(const std::vector<Peak>& peaks, std::size_t cap) {
  velmo::chroma_detail::TuningSelector selector(cap);
  while (selector.needs_scan()) {
    for (const auto& p : peaks) selector.add(p.magnitude, p.counter);
    selector.end_scan();
  }
  return selector;
}

TEST(ChromaTuningSelector, MatchesSortingWhateverItHolds) {
  // Magnitude families that stress each narrowing level: far apart (the
  // first 16 bits decide), close together (the last bits decide), and few
  // distinct values (the bucket ends as one value, with many copies).
  struct Family {
    const char* name;
    double (*magnitude)(std::mt19937&);
  };
  const Family families[] = {
      {"wide", [](std::mt19937& g) { return std::exp(std::uniform_real_distribution<double>(-20, 20)(g)); }},
      {"close", [](std::mt19937& g) { return 1.0 + std::ldexp(std::uniform_int_distribution<int>(0, 200)(g), -50); }},
      {"few values", [](std::mt19937& g) { return 1.0 + std::uniform_int_distribution<int>(0, 3)(g); }},
      {"one value", [](std::mt19937&) { return 0.75; }},
      {"two far values", [](std::mt19937& g) { return std::uniform_int_distribution<int>(0, 1)(g) ? 1e-30 : 1e30; }},
  };
  std::mt19937 rng(2024);
  for (const auto& family : families) {
    for (int trial = 0; trial < 60; ++trial) {
      const auto n = std::uniform_int_distribution<std::size_t>(1, 60)(rng);
      std::vector<Peak> peaks;
      // Few counters, so that a peak more or less above the threshold can
      // change which one wins.
      for (std::size_t i = 0; i < n; ++i) {
        peaks.push_back({family.magnitude(rng), static_cast<uint8_t>(std::uniform_int_distribution<int>(48, 51)(rng))});
      }
      const double want = straightforward_tuning(peaks);
      for (std::size_t cap : {std::size_t{0}, std::size_t{1}, std::size_t{3}, n - 1, n}) {
        SCOPED_TRACE(std::string(family.name) + ", " + std::to_string(n) + " peaks, cap " + std::to_string(cap));
        const auto selector = select(peaks, cap);
        EXPECT_EQ(selector.tuning(), want);
        EXPECT_LE(selector.scans(), 5u);
        if (cap >= n) {
          EXPECT_EQ(selector.scans(), 1u);  // all held: no replay
        }
      }
    }
  }
}

TEST(ChromaTuningSelector, NoPeaksMeanNoDeviation) {
  const auto selector = select({}, 4);
  EXPECT_EQ(selector.tuning(), 0.0);
  EXPECT_EQ(selector.scans(), 1u);
}

// ---- Features -------------------------------------------------------------------------

velmo::Chromagram columns(const std::vector<std::array<double, 12>>& cols) {
  velmo::Chromagram X(12, static_cast<Eigen::Index>(cols.size()));
  for (std::size_t j = 0; j < cols.size(); ++j) {
    for (int c = 0; c < 12; ++c) X(c, static_cast<Eigen::Index>(j)) = cols[j][static_cast<std::size_t>(c)];
  }
  return X;
}

TEST(ChromaFeatures, ScoresOfKnownColumns) {
  const double e15 = std::exp(15.0);
  const double hot = e15 / (e15 + 11.0), cold = 1.0 / (e15 + 11.0);
  std::array<double, 12> one_hot{};
  one_hot[9] = 1.0;
  std::array<double, 12> semitone{};
  semitone[2] = semitone[3] = 0.5;
  const std::array<double, 12> zero{};
  std::array<double, 12> uniform;
  uniform.fill(1.0 / 12.0);
  struct Case {
    const char* name;
    velmo::Chromagram X;
    std::vector<float> expected;  // empty: only the straightforward form
  };
  // One pitch class: two transpositions of an interval hold it, ten do not.
  const float interval = 2.0f * static_cast<float>(2 * hot * cold + 10 * cold * cold) / 0.12f - 1.0f;
  const Case cases[] = {
      {"one-hot column scores close to 0",
       columns({one_hot}),
       {interval, interval, interval, interval, interval, interval, -1.0f, -1.0f, -1.0f, -1.0f}},
      {"all-zero column",
       columns({zero}),
       {0.3888890f, 0.3888890f, 0.3888890f, 0.3888890f, 0.3888890f, 0.3888890f, -0.8842592f, -0.8842592f, -0.8842592f,
        -0.8842592f}},
      {"uniform column is the same as silence",
       columns({uniform}),
       {0.3888890f, 0.3888890f, 0.3888890f, 0.3888890f, 0.3888890f, 0.3888890f, -0.8842592f, -0.8842592f, -0.8842592f,
        -0.8842592f}},
      {"mean over frames in signal order", columns({one_hot, uniform, semitone, one_hot}), {}},
      {"a semitone dyad scores above the range", columns({semitone}), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = velmo::chroma_interval_features(c.X);
    const auto want = reference_features(c.X);
    ASSERT_EQ(got.size(), 10u);
    for (std::size_t t = 0; t < 10; ++t) {
      EXPECT_NEAR(got[t], want[t], 1e-6f) << "Chroma" << t + 1;
      if (!c.expected.empty()) {
        EXPECT_NEAR(got[t], c.expected[t], 1e-6f) << "Chroma" << t + 1;
      }
    }
  }
  // Not clamped: the semitone dyad's mean score is about 0.24, twice the
  // nominal top of the range.
  EXPECT_GT(velmo::chroma_interval_features(columns({semitone}))[0], 1.0f);
}

TEST(ChromaFeatures, FeaturesOfASongAreThoseOfItsChromagram) {
  const auto s = sines(8192, {{261.63, 0.3}, {311.13, 0.3}});
  const auto desc = analysed(s);
  ASSERT_EQ(desc.chromagram().cols(), 4);  // the mean runs over 4 frames
  const auto features = velmo::chroma_features(s);
  ASSERT_TRUE(features.has_value());
  EXPECT_EQ(*features, desc.get_value());
  EXPECT_EQ(*features, velmo::chroma_interval_features(desc.chromagram()));
}

// ---- Accumulation and errors ----------------------------------------------------------

TEST(ChromaDesc, EachCallAppendsItsColumns) {
  const auto first = sine(22050, 440.0);
  const auto second = noise(9000, 3);
  auto desc = analysed(first);
  const velmo::Chromagram before = desc.chromagram();
  ASSERT_TRUE(desc.do_(second).has_value());
  const auto& after = desc.chromagram();
  ASSERT_EQ(after.cols(), 10 + 5);
  EXPECT_EQ(after.leftCols(10), before);
  EXPECT_EQ(after.rightCols(5), analysed(second).chromagram());
}

TEST(ChromaDesc, Refusals) {
  struct Case {
    const char* name;
    uint32_t sample_rate;
    uint32_t n_chroma;
    std::size_t samples;
    std::string message;
  };
  const Case cases[] = {
      {"no bin between 150 and 4000 Hz", 200, 12, 8192, "in chroma"},
      {"no sample rate", 0, 12, 8192, "in chroma"},
      {"too short to pad", 22050, 12, 4096, "in chroma: 4096 samples are too few, at least 4097 are needed"},
      {"empty", 22050, 12, 0, "in chroma: 0 samples are too few, at least 4097 are needed"},
      {"other than twelve bins", 22050, 24, 8192, "in chroma: 24 chroma bins asked for, only 12 are supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto desc = velmo::ChromaDesc::create(c.sample_rate, c.n_chroma);
    velmo::Result<void> result;
    if (desc) {
      result = desc->do_(sine(c.samples, 440.0));
      if (!result) {
        EXPECT_EQ(desc->chromagram().cols(), 0);
      }
    } else {
      result = std::unexpected(desc.error());
    }
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), velmo::VelmoError::Kind::AnalysisError);
    EXPECT_EQ(result.error().message(), c.message);
  }
  const auto features = velmo::chroma_features(sine(4000, 440.0));
  ASSERT_FALSE(features.has_value());
  EXPECT_EQ(features.error().kind(), velmo::VelmoError::Kind::AnalysisError);
}

}  // namespace
