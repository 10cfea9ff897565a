// The tempo descriptor over aubio's beat tracker.
#include <aubio/aubio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "support.h"
#include "velmo/analysis/ffmpeg.h"
#include "velmo/descriptors/fftw.h"
#include "velmo/descriptors/signals.h"
#include "velmo/descriptors/spectral.h"
#include "velmo/descriptors/spectrum_feed.h"
#include "velmo/descriptors/stats.h"
#include "velmo/descriptors/tempo.h"

namespace {

class Tempo : public ::testing::Test {
 protected:
  void SetUp() override { velmo::init_fft_threads(); }
};

// The descriptor says so and logs nothing: its caller knows the song, and
// warns naming it.
TEST_F(Tempo, SilenceHasNoBeat) {
  velmix_test::LogCapture log("velmo_audio::temporal");
  bool beats_found = true;
  auto value = velmo::tempo_feature(std::vector<float>(5 * velmo::SAMPLE_RATE, 0.0f), &beats_found);
  ASSERT_TRUE(value) << value.error().to_string();
  EXPECT_EQ(*value, -1.0f);
  EXPECT_FALSE(beats_found);
  EXPECT_TRUE(log.records().empty());
}

TEST_F(Tempo, RescaledMedianOfCollectedTempi) {
  struct Case {
    const char* name;
    std::vector<float> tempi;
    float expected;
  };
  const Case cases[] = {
      {"even count: the mean of the middle pair", {120, 130}, 2 * 125 / 206.0f - 1},
      {"outliers do not move it", {90, 120, 300}, 2 * 120 / 206.0f - 1},
      {"the middle of the range", {103}, 0.0f},
      {"the top of the range", {206}, 1.0f},
      {"no clamp above the range", {412}, 3.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FLOAT_EQ(velmo::BPMDesc::rescaled_median(c.tempi), c.expected);
  }
  EXPECT_NEAR(velmo::BPMDesc::rescaled_median(std::vector<float>{120, 130}), 0.2136, 1e-4);
  EXPECT_NEAR(velmo::BPMDesc::rescaled_median(std::vector<float>{90, 120, 300}), 0.1650, 1e-4);
}

TEST_F(Tempo, ClickTrackTempoIsFound) {
  struct Case {
    double bpm;
  };
  for (const Case c : {Case{90}, Case{120}, Case{150}}) {
    SCOPED_TRACE(c.bpm);
    velmix_test::LogCapture log("velmo_audio::temporal");
    const auto signal = velmix_test::click_track(20, c.bpm);
    auto desc = velmo::BPMDesc::create();
    ASSERT_TRUE(desc);
    for (std::size_t start = 0; start + 512 <= signal.size(); start += 256) {
      desc->do_(std::span<const float>(signal).subspan(start, 512));
    }
    ASSERT_FALSE(desc->tempi().empty());
    EXPECT_NEAR(velmo::median(desc->tempi()), c.bpm, 3.0);
    // The thread body walks the same windows.
    auto value = velmo::tempo_feature(signal);
    ASSERT_TRUE(value);
    EXPECT_EQ(*value, desc->get_value());
    EXPECT_NEAR(*value, 2 * c.bpm / 206 - 1, 0.03);
    EXPECT_TRUE(log.records().empty());
  }
}

// aubio's own tempo object over the same windows: the tempo collected at
// every reported beat, as the descriptor did before it took the object apart.
std::vector<float> aubio_tempi(std::span<const float> signal) {
  aubio_tempo_t* tempo = new_aubio_tempo("specflux", 512, 256, velmo::SAMPLE_RATE);
  EXPECT_NE(tempo, nullptr);
  std::vector<float> tempi;
  for (std::size_t start = 0; start + 512 <= signal.size(); start += 256) {
    fvec_t input{512, const_cast<float*>(signal.data() + start)};
    float beat = 0;
    fvec_t output{1, &beat};
    aubio_tempo_do(tempo, &input, &output);
    if (beat > 0) tempi.push_back(aubio_tempo_get_bpm(tempo));
  }
  del_aubio_tempo(tempo);
  return tempi;
}

// Two lists of values equal bit for bit (NaN included), with the first difference shown.
void expect_same_bits(const std::vector<float>& got, const std::vector<float>& expected) {
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(std::bit_cast<uint32_t>(got[i]), std::bit_cast<uint32_t>(expected[i])) << "value " << i;
  }
}

// The analysis's way: the tempo thread reading the spectral thread's
// spectra, each on a thread of its own. The spectral features must be
// those the spectral thread gives on its own.
velmo::Result<float> tempo_from_spectral(std::span<const float> signal, bool* beats_found = nullptr) {
  auto [sender, receiver] = velmo::SpectrumFeed::make();
  std::optional<velmo::Result<std::array<std::vector<float>, 3>>> spectral;
  {
    std::jthread producer(
        [&, sender = std::move(sender)]() mutable { spectral.emplace(velmo::spectral_features(signal, &sender)); });
    auto value = velmo::tempo_feature(signal, std::move(receiver), beats_found);
    producer.join();
    const auto alone = velmo::spectral_features(signal);
    EXPECT_TRUE(*spectral && alone);
    if (*spectral && alone) {
      for (std::size_t i = 0; i < alone->size(); ++i) expect_same_bits((**spectral)[i], (*alone)[i]);
    }
    return value;
  }
}

std::vector<float> decoded(const std::filesystem::path& file) {
  auto song = velmo::FFmpeg::decode(file);
  EXPECT_TRUE(song) << song.error().to_string();
  return song ? std::move(song->sample_array) : std::vector<float>();
}

// Music-like audio made with the ffmpeg command line: a chord whose
// loudness pulses at 128 BPM, with a noise hi-hat on the off-beats, through
// the Vorbis encoder and back; and, when installed, the Ogg music of the
// benchmarks' corpus.
std::vector<std::pair<std::string, std::vector<float>>> music() {
  std::vector<std::pair<std::string, std::vector<float>>> pieces;
  velmix_test::TempDir dir;
  const auto file = dir / "pulse.ogg";
  velmix_test::ffmpeg({"-f", "lavfi", "-i",
                       "aevalsrc='(0.3*sin(2*PI*220*t)+0.2*sin(2*PI*277*t)+0.2*sin(2*PI*330*t))*"
                       "exp(-8*mod(t,60/128))+0.1*(random(0)-0.5)*exp(-30*mod(t+30/128,60/128))':s=44100:d=40",
                       "-ac", "2", "-c:a", "libvorbis", file.string()});
  pieces.emplace_back("pulsing chord through Vorbis", decoded(file));
  std::error_code ec;
  std::vector<std::filesystem::path> corpus;
  for (const auto& entry : std::filesystem::directory_iterator("/usr/share/games/etr/music", ec)) {
    if (entry.path().extension() == ".ogg") corpus.push_back(entry.path());
  }
  std::sort(corpus.begin(), corpus.end());
  if (corpus.size() > 3) corpus.resize(3);
  for (const auto& path : corpus) pieces.emplace_back(path.filename().string(), decoded(path));
  return pieces;
}

TEST_F(Tempo, TempiAreBitForBitThoseOfAubiosTempoObject) {
  velmix_test::LogCapture log("velmo_audio::temporal");
  std::vector<std::pair<std::string, std::vector<float>>> cases = {
      {"silence", std::vector<float>(5 * velmo::SAMPLE_RATE, 0.0f)},
      {"shorter than one window", std::vector<float>(511, 0.5f)},
      {"exactly one window", velmix_test::noise(512, 3)},
      {"noise", velmix_test::noise(20 * velmo::SAMPLE_RATE, 11)},
      {"clicks at 90 BPM", velmix_test::click_track(20, 90)},
      {"quiet clicks at 150 BPM", velmix_test::click_track(20, 150)},
      {"full-scale square wave", velmix_test::sine(10 * velmo::SAMPLE_RATE, 2.0, 1.0f)},
  };
  for (float& x : cases[5].second) x *= 1e-4f;  // below the silence level of a beat
  for (float& x : cases[6].second) x = x > 0 ? 1.0f : -1.0f;
  // Clicks that stop: beats predicted into the silence after them.
  auto stopping = velmix_test::click_track(30, 120);
  std::fill(stopping.begin() + 15 * velmo::SAMPLE_RATE, stopping.end(), 0.0f);
  cases.emplace_back("clicks that stop half way", std::move(stopping));
  for (auto& piece : music()) cases.push_back(std::move(piece));

  // One descriptor reset between the signals, as a worker's thread keeps it.
  auto desc = velmo::BPMDesc::create();
  ASSERT_TRUE(desc);
  for (const auto& [name, signal] : cases) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(desc->reset());
    for (std::size_t start = 0; start + 512 <= signal.size(); start += 256) {
      desc->do_(std::span<const float>(signal).subspan(start, 512));
    }
    const auto expected = aubio_tempi(signal);
    expect_same_bits(desc->tempi(), expected);
    if (name.find("clicks at") == 0 || name.find("pulsing") == 0) {
      EXPECT_GT(expected.size(), 10u);
    }
    // The thread body, whose descriptor lives on from signal to signal,
    // with its own vocoder and on the spectral thread's spectra.
    const uint32_t expected_bits = std::bit_cast<uint32_t>(velmo::BPMDesc::rescaled_median(expected));
    auto value = velmo::tempo_feature(signal);
    ASSERT_TRUE(value);
    EXPECT_EQ(std::bit_cast<uint32_t>(*value), expected_bits);
    bool beats_found = false;
    auto fed = tempo_from_spectral(signal, &beats_found);
    ASSERT_TRUE(fed) << fed.error().to_string();
    EXPECT_EQ(std::bit_cast<uint32_t>(*fed), expected_bits);
    EXPECT_EQ(beats_found, !expected.empty());
  }
}

TEST_F(Tempo, EveryLengthHasItsLastWindowsSpectrum) {
  // Past a whole number of tempo hops, the last tempo window's frame ends
  // a spectral step after the last whole spectral window (0 to 127 samples
  // over), or with it (128 to 255 over).
  const auto long_enough = velmix_test::click_track(3, 120);
  for (std::size_t length : {512, 639, 640, 767, 768, 895, 20000, 20095, 20096, 20224}) {
    SCOPED_TRACE(length);
    const std::span<const float> signal = std::span<const float>(long_enough).first(length);
    auto desc = velmo::BPMDesc::create();
    ASSERT_TRUE(desc);
    for (std::size_t start = 0; start + 512 <= signal.size(); start += 256) desc->do_(signal.subspan(start, 512));
    auto fed = tempo_from_spectral(signal);
    ASSERT_TRUE(fed) << fed.error().to_string();
    EXPECT_EQ(std::bit_cast<uint32_t>(*fed), std::bit_cast<uint32_t>(desc->get_value()));
  }
}

TEST_F(Tempo, SpectraThatDoNotComeAreAnError) {
  const auto signal = velmix_test::click_track(4, 120);
  const auto failed = velmo::VelmoError::analysis("error while loading aubio pvoc object: creation error");
  struct Case {
    const char* name;
    std::function<void(velmo::SpectrumFeed::Sender&)> spectral;
    velmo::VelmoError expected;
  };
  const Case cases[] = {
      {"the spectral thread failed: its error", [&](auto& s) { s.fail(failed); }, failed},
      {"it stopped half way",
       [&](auto& s) {
         s.start(velmo::SpectrumFeed::frames(signal.size()));
         for (int i = 0; i < 100; ++i) s.push(std::array<float, velmo::SpectrumFeed::BINS>{});
         s.finish();
       },
       velmo::VelmoError::analysis("the spectral descriptor stopped before the tempo's last window")},
      {"it went without a word", [](auto&) {},
       velmo::VelmoError::analysis("the spectral descriptor stopped before the tempo's last window")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [sender, receiver] = velmo::SpectrumFeed::make();
    std::jthread producer([&, sender = std::move(sender)]() mutable { c.spectral(sender); });
    auto value = velmo::tempo_feature(signal, std::move(receiver));
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error(), c.expected);
  }
}

TEST_F(Tempo, SpectralGoesOnWhenTheTempoThreadIsGone) {
  const auto signal = velmix_test::click_track(60, 120);
  auto [sender, receiver] = velmo::SpectrumFeed::make();
  { auto gone = std::move(receiver); }
  auto features = velmo::spectral_features(signal, &sender);
  const auto alone = velmo::spectral_features(signal);
  ASSERT_TRUE(features && alone);
  for (std::size_t i = 0; i < alone->size(); ++i) expect_same_bits((*features)[i], (*alone)[i]);
}

TEST_F(Tempo, EachThreadKeepsItsOwnDescriptor) {
  // Songs analysed side by side on several threads, each thread going
  // through them in its own order, give every song the value it has alone.
  std::vector<std::vector<float>> songs = {velmix_test::click_track(12, 95), velmix_test::noise(12 * 22050, 5),
                                           velmix_test::click_track(12, 140)};
  std::vector<float> alone;
  for (const auto& song : songs) alone.push_back(velmo::BPMDesc::rescaled_median(aubio_tempi(song)));
  std::vector<std::vector<float>> got(4, std::vector<float>(songs.size()));
  {
    std::vector<std::jthread> threads;
    for (std::size_t t = 0; t < got.size(); ++t) {
      threads.emplace_back([&, t] {
        for (std::size_t k = 0; k < songs.size(); ++k) {
          const std::size_t i = (k + t) % songs.size();
          auto value = velmo::tempo_feature(songs[i]);
          got[t][i] = value ? *value : 99.0f;
        }
      });
    }
  }
  for (const auto& values : got) EXPECT_EQ(values, alone);
}

}  // namespace
