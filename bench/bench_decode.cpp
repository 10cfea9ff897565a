// CPU cost of FFmpeg::decode against the ffmpeg command line doing the same
// conversion (`ffmpeg -i F -ac 1 -ar 22050 -c:a pcm_f32le -f null -`, output thrown away),
// measured in the same run; and the peak memory of decoding an hour.
//
// Fixtures are made at start with the ffmpeg command line in a temporary
// folder (one minute of two tones per format); the real corpus is the
// folder VELMIX_BENCH_CORPUS (default: the Ogg music of Debian's
// extremetuxracer-data, which bench/run.sh installs). Our CPU time is the
// whole process's (every thread, FFmpeg's frame threads included) around the
// call; the command line's is that of its process, from wait4.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_common.h"
#include "velmo/analysis/ffmpeg.h"
#include "velmo/core/song.h"

namespace fs = std::filesystem;

namespace {

using velmix_bench::ChildResult;
using velmix_bench::corpus_dir;
using velmix_bench::corpus_files;
using velmix_bench::process_cpu_seconds;
using velmix_bench::run_child;

bool make_file(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"ffmpeg", "-nostdin", "-y", "-loglevel", "error"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_child(argv).status == 0;
}

// Two tones, one per channel (the second copied to every further channel),
// generated quickly.
std::vector<std::string> tones(double seconds, int rate, int channels) {
  std::string d = std::to_string(seconds), r = std::to_string(rate);
  std::string layout = channels == 6 ? "5.1" : channels == 1 ? "mono" : "stereo";
  return {"-f",
          "lavfi",
          "-i",
          "sine=f=440:r=" + r + ":d=" + d,
          "-f",
          "lavfi",
          "-i",
          "sine=f=660:r=" + r + ":d=" + d,
          "-filter_complex",
          "[0][1]amerge=inputs=2,pan=" + layout + (channels == 1 ? "|c0=0.5*c0+0.5*c1" : "") +
              (channels == 2 ? "|c0=c0|c1=c1" : "") + (channels == 6 ? "|c0=c0|c1=c1|c2=c0|c3=c1|c4=c0|c5=c1" : "")};
}

class Workspace {
 public:
  Workspace() {
    std::string tmpl = (fs::temp_directory_path() / "velmix-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data())) dir_ = tmpl;
  }
  ~Workspace() {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
};

Workspace& workspace() {
  static Workspace w;
  return w;
}

struct Fixture {
  std::string name;
  std::string file;
  int rate, channels;
  std::vector<std::string> encode;
};

const std::vector<Fixture>& fixtures() {
  static const std::vector<Fixture> f{
      {"wav_stereo_44k", "a.wav", 44100, 2, {}},
      {"wav_51_48k", "b.wav", 48000, 6, {}},
      {"flac_stereo_44k", "c.flac", 44100, 2, {}},
      {"flac_stereo_96k", "d.flac", 96000, 2, {"-sample_fmt", "s32"}},
      {"mp3_stereo_44k", "e.mp3", 44100, 2, {"-b:a", "192k"}},
      {"vorbis_stereo_44k", "f.ogg", 44100, 2, {"-c:a", "libvorbis"}},
      {"opus_stereo_48k", "g.opus", 48000, 2, {"-c:a", "libopus"}},
      {"aac_m4a_stereo_44k", "h.m4a", 44100, 2, {"-c:a", "aac"}},
      {"wav_mono_8k", "i.wav", 8000, 1, {}},
  };
  return f;
}

constexpr double FIXTURE_SECONDS = 60.0;

fs::path fixture_path(const Fixture& f) {
  fs::path path = workspace().dir() / f.file;
  if (!fs::exists(path)) {
    auto args = tones(FIXTURE_SECONDS, f.rate, f.channels);
    args.insert(args.end(), f.encode.begin(), f.encode.end());
    args.push_back(path.string());
    if (!make_file(args)) return {};
  }
  return path;
}

// Decodes each file with FFmpeg::decode and with the command line, the two
// timed apart in every iteration.
void decode_against_command_line(benchmark::State& state, const std::vector<fs::path>& files) {
  double ours = 0, theirs = 0, audio = 0;
  for (auto _ : state) {
    for (const auto& file : files) {
      const double t0 = process_cpu_seconds();
      auto song = velmo::FFmpeg::decode(file);
      const double t1 = process_cpu_seconds();
      if (!song) return state.SkipWithError(song.error().to_string().c_str());
      audio += static_cast<double>(song->sample_array.size()) / velmo::SAMPLE_RATE;
      benchmark::DoNotOptimize(song->sample_array.data());
      ours += t1 - t0;

      auto cli = run_child({"ffmpeg", "-nostdin", "-loglevel", "quiet", "-i", file.string(), "-ac", "1", "-ar", "22050",
                            "-c:a", "pcm_f32le", "-f", "null", "-"});
      if (cli.status != 0) return state.SkipWithError("the ffmpeg command line failed");
      theirs += cli.cpu_seconds;
    }
  }
  state.counters["ours_cpu_ms_per_audio_s"] = 1000 * ours / audio;
  state.counters["cli_cpu_ms_per_audio_s"] = 1000 * theirs / audio;
  state.counters["cpu_ratio"] = ours / theirs;
}

void BM_DecodeFixture(benchmark::State& state, const Fixture* fixture) {
  fs::path path = fixture_path(*fixture);
  if (path.empty()) return state.SkipWithError("could not make the fixture");
  decode_against_command_line(state, {path});
}

void BM_DecodeCorpus(benchmark::State& state) {
  auto files = corpus_files();
  if (files.empty()) {
    std::string error = "no audio files in " + corpus_dir().string() + " (bench/run.sh installs extremetuxracer-data)";
    return state.SkipWithError(error.c_str());
  }
  decode_against_command_line(state, files);
  state.counters["files"] = static_cast<double>(files.size());
}
BENCHMARK(BM_DecodeCorpus)->Unit(benchmark::kMillisecond)->Iterations(3);

// Peak memory of decoding 60 minutes of stereo 44.1 kHz FLAC, in a process
// of its own (this program started again with --decode-only FILE), against
// the 22050 Hz mono sample array the call returns. Budget: the array plus
// 100 MB (`within_budget` = 1). The same process started with no file gives
// the resident size of the program itself.
void BM_PeakMemorySixtyMinutes(benchmark::State& state) {
  fs::path file = workspace().dir() / "hour.flac";
  if (!fs::exists(file)) {
    auto args = tones(3600, 44100, 2);
    args.push_back(file.string());
    if (!make_file(args)) return state.SkipWithError("could not make the hour-long file");
  }
  std::string self = fs::read_symlink("/proc/self/exe").string();
  ChildResult idle, decoding;
  for (auto _ : state) {
    idle = run_child({self, "--decode-only"});
    decoding = run_child({self, "--decode-only", file.string()});
    if (idle.status != 0 || decoding.status != 0) return state.SkipWithError("the decoding process failed");
  }
  const double array_mib = 3600.0 * velmo::SAMPLE_RATE * sizeof(float) / (1024.0 * 1024.0);
  const double peak_mib = static_cast<double>(decoding.max_rss_kib) / 1024.0;
  state.counters["array_MiB"] = array_mib;
  state.counters["peak_MiB"] = peak_mib;
  state.counters["program_MiB"] = static_cast<double>(idle.max_rss_kib) / 1024.0;
  state.counters["peak_over_array_MiB"] = peak_mib - array_mib;
  state.counters["peak_over_array"] = peak_mib / array_mib;
  state.counters["within_budget"] = peak_mib <= array_mib + 100.0 * 1000 * 1000 / (1024.0 * 1024.0) ? 1 : 0;
}
BENCHMARK(BM_PeakMemorySixtyMinutes)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  // The child of the memory benchmark: decode one file (or nothing) and leave.
  if (argc >= 2 && std::strcmp(argv[1], "--decode-only") == 0) {
    if (argc < 3) return 0;
    auto song = velmo::FFmpeg::decode(argv[2]);
    if (!song) {
      std::fprintf(stderr, "%s\n", song.error().to_string().c_str());
      return 1;
    }
    return song->sample_array.empty() ? 1 : 0;
  }
  for (const auto& f : fixtures()) {
    benchmark::RegisterBenchmark(("BM_DecodeFixture/" + f.name).c_str(), BM_DecodeFixture, &f)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(3);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
