// `velmix init` on songs of real length against the decoding floor: the
// CPU velmix spends per second of audio, beside the wall-time ratio, so
// that the floor's start-up costs (one ffmpeg process per file) do not hide
// velmix's own.
//
// The corpus is made at benchmark time: twelve songs of 3 to 9 minutes,
// stereo at 44.1 kHz, a third each Ogg Vorbis (-q:a 4, about 128 kbit/s),
// MP3 (192 kbit/s) and FLAC, each a chord whose loudness pulses at its own
// tempo over pink noise; all under one real mpd (the tests' harness).
//
// RealLength/cores:N: each iteration runs `velmix init --number-cores N`,
// then the floor: the ffmpeg command line converting the same files to mono
// 22050 Hz float, N processes at once (xargs -P). Both run under
// /usr/bin/time -v for their CPU time (user and system, every thread and
// process) and their context switches (voluntary and involuntary). The
// counters are the minimum over the iterations: `ratio` (velmix's wall
// time over the floor's in the same iteration), `cpu_ms_per_audio_s` and
// `floor_cpu_ms_per_audio_s`, `switches_per_audio_s` and
// `floor_switches_per_audio_s`.
//
// VELMIX_BENCH_BASELINE, when set, names another build of velmix that each
// iteration runs too, right after this build's, on the same corpus and
// under the same load: `baseline_s`, `baseline_cpu_ms_per_audio_s`, and
// `over_baseline`, the minimum over the iterations of this build's wall
// time over the baseline's in the same iteration.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "mpd_server.h"
#include "support.h"
#include "velmo/analysis/ffmpeg.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Format {
  const char* extension;
  std::vector<std::string> codec;
};

struct Corpus {
  velmix_test::MpdServer server;
  velmix_test::TempDir home;
  std::vector<fs::path> files;
  double audio_seconds = 0;
};

Corpus& corpus() {
  static std::unique_ptr<Corpus> made;
  if (made) return *made;
  made = std::make_unique<Corpus>();
  const Format formats[] = {
      {".ogg", {"-c:a", "libvorbis", "-q:a", "4"}},
      {".mp3", {"-c:a", "libmp3lame", "-b:a", "192k"}},
      {".flac", {"-c:a", "flac"}},
  };
  for (int i = 0; i < 12; ++i) {
    const int minutes = 3 + i % 7;  // 3 to 9 minutes
    const double seconds = minutes * 60.0;
    const Format& format = formats[i % 3];
    const double root = 110.0 * (1.0 + 0.07 * i);
    const double pulse = 1.5 + 0.15 * i;  // 90 to 189 beats a minute
    const std::string chord = fmt::format(
        "aevalsrc='(0.25*sin(2*PI*{0}*t)+0.15*sin(2*PI*{1}*t)+0.1*sin(2*PI*{2}*t))*(0.5+0.5*pow(sin(PI*{3}*t),8))"
        "|(0.25*sin(2*PI*{0}*t)+0.15*sin(2*PI*{2}*t)+0.1*sin(2*PI*{1}*t))*(0.5+0.5*pow(sin(PI*{3}*t),8))"
        "':s=44100:d={4}",
        root, root * 1.25, root * 1.5, pulse, seconds);
    const fs::path file = made->server.music_dir() / fmt::format("song{:02}{}", i, format.extension);
    std::vector<std::string> args{"-f",
                                  "lavfi",
                                  "-i",
                                  chord,
                                  "-f",
                                  "lavfi",
                                  "-i",
                                  fmt::format("anoisesrc=c=pink:a=0.05:r=44100:d={}", seconds),
                                  "-filter_complex",
                                  "[1]aformat=channel_layouts=stereo[n];[0][n]amix=inputs=2:normalize=0"};
    args.insert(args.end(), format.codec.begin(), format.codec.end());
    args.push_back(file.string());
    velmix_test::ffmpeg(args);
    made->files.push_back(file);
    made->audio_seconds += seconds;
  }
  made->server.update();
  return *made;
}

struct Measured {
  double seconds = 0;
  double cpu_seconds = 0;
  double switches = 0;
  velmix_test::RunResult result;
};

double field(const std::string& report, const char* name) {
  const std::regex pattern(std::string(name) + R"(: ([0-9.]+))");
  std::smatch m;
  return std::regex_search(report, m, pattern) ? std::stod(m[1]) : 0.0;
}

// Runs argv under /usr/bin/time -v; the wall time is measured here.
Measured measured(const std::vector<std::string>& argv, const velmix_test::RunOptions& options,
                  const fs::path& report) {
  std::vector<std::string> full{"/usr/bin/time", "-v", "-o", report.string()};
  full.insert(full.end(), argv.begin(), argv.end());
  Measured m;
  const auto start = Clock::now();
  m.result = velmix_test::run(full, options);
  m.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const std::string text = velmix_test::read_file(report);
  m.cpu_seconds = field(text, "User time \\(seconds\\)") + field(text, "System time \\(seconds\\)");
  m.switches = field(text, "Voluntary context switches") + field(text, "Involuntary context switches");
  return m;
}

void BM_RealLength(benchmark::State& state) {
  if (!fs::exists("/usr/bin/time")) {
    state.SkipWithError("/usr/bin/time is missing (bench/run.sh installs Debian's time package)");
    return;
  }
  Corpus& c = corpus();
  const std::size_t wanted = state.range(0) == 0 ? std::numeric_limits<std::size_t>::max() : state.range(0);
  const std::string cores = std::to_string(velmo::available_cores(wanted));
  const fs::path& home = c.home.path();
  velmix_test::RunOptions options;
  options.env = c.server.env_socket();
  options.env["VELMIX_LOG"] = std::nullopt;
  options.env["VELMIX_LOG_STYLE"] = "never";
  std::string list;
  for (const auto& f : c.files) list += f.string() + '\0';
  velmix_test::write_file(home / "files.list", list);
  // The floor converts to 32-bit float and hands the samples to the null
  // muxer, so that it writes nothing anywhere.
  const std::vector<std::string> floor = {"xargs",  "-0",       "-a",        (home / "files.list").string(),
                                          "-P",     cores,      "-I",        "{}",
                                          "ffmpeg", "-nostdin", "-loglevel", "error",
                                          "-i",     "{}",       "-ac",       "1",
                                          "-ar",    "22050",    "-c:a",      "pcm_f32le",
                                          "-f",     "null",     "-"};
  const auto init_with = [&](const std::string& binary) {
    return std::vector<std::string>{binary,           "-c",  (home / "config.json").string(),
                                    "init",           "-d",  (home / "songs.db").string(),
                                    "--number-cores", cores, c.server.music_dir().string()};
  };
  const std::vector<std::string> init = init_with(VELMIX_BINARY);
  const char* baseline_binary = std::getenv("VELMIX_BENCH_BASELINE");
  const bool with_baseline = baseline_binary && *baseline_binary;
  const std::vector<std::string> baseline_init = init_with(with_baseline ? baseline_binary : "");
  const std::string expected = fmt::format("Analyzed {} song(s) successfully. 0 Failure(s).", c.files.size());

  // One `velmix init` from an empty database.
  const auto run_init = [&](const std::vector<std::string>& argv) -> std::optional<Measured> {
    std::error_code ec;
    fs::remove(home / "songs.db", ec);
    fs::remove(home / "config.json", ec);
    Measured v = measured(argv, options, home / "time-velmix.txt");
    if (v.result.status != 0 || v.result.err.find(expected) == std::string::npos) {
      state.SkipWithError(("velmix init failed: " + v.result.err).c_str());
      return std::nullopt;
    }
    return v;
  };

  double ratio = 1e9, cpu = 1e9, floor_cpu = 1e9, switches = 1e9, floor_switches = 1e9, wall = 1e9, floor_wall = 1e9;
  double baseline_wall = 1e9, baseline_cpu = 1e9, over_baseline = 1e9;
  for (auto _ : state) {
    const auto ran = run_init(init);
    if (!ran) return;
    const Measured& v = *ran;
    if (with_baseline) {
      const auto base = run_init(baseline_init);
      if (!base) return;
      baseline_wall = std::min(baseline_wall, base->seconds);
      baseline_cpu = std::min(baseline_cpu, base->cpu_seconds * 1000 / c.audio_seconds);
      over_baseline = std::min(over_baseline, v.seconds / base->seconds);
    }
    Measured f = measured(floor, {}, home / "time-ffmpeg.txt");
    if (f.result.status != 0) {
      state.SkipWithError(("ffmpeg failed: " + f.result.err).c_str());
      return;
    }
    state.SetIterationTime(v.seconds);
    ratio = std::min(ratio, v.seconds / f.seconds);
    wall = std::min(wall, v.seconds);
    floor_wall = std::min(floor_wall, f.seconds);
    cpu = std::min(cpu, v.cpu_seconds * 1000 / c.audio_seconds);
    floor_cpu = std::min(floor_cpu, f.cpu_seconds * 1000 / c.audio_seconds);
    switches = std::min(switches, v.switches / c.audio_seconds);
    floor_switches = std::min(floor_switches, f.switches / c.audio_seconds);
  }
  state.counters["cores"] = std::stod(cores);
  state.counters["audio_min"] = c.audio_seconds / 60;
  state.counters["velmix_s"] = wall;
  state.counters["floor_s"] = floor_wall;
  state.counters["ratio"] = ratio;
  state.counters["cpu_ms_per_audio_s"] = cpu;
  state.counters["floor_cpu_ms_per_audio_s"] = floor_cpu;
  state.counters["switches_per_audio_s"] = switches;
  state.counters["floor_switches_per_audio_s"] = floor_switches;
  if (with_baseline) {
    state.counters["baseline_s"] = baseline_wall;
    state.counters["baseline_cpu_ms_per_audio_s"] = baseline_cpu;
    state.counters["over_baseline"] = over_baseline;
  }
}

// 0: every core.
BENCHMARK(BM_RealLength)
    ->ArgName("cores")
    ->Arg(2)
    ->Arg(4)
    ->Arg(0)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
