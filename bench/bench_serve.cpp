// `velmix serve` as a process beside a real mpd, over a library of
// VELMIX_BENCH_SONGS stored songs (default 100,000; the songs of
// mpd_setup.h, written by the sqlite3 command line).
//
// - Similar: each iteration asks the running server for /api/similar?n=20
//   (from the song playing) and, as the baseline of the same iteration,
//   runs `velmix playlist 20 --dry-run`, the same playlist from a process
//   of its own. `ratio` = server / command line; target at most 1.
// - MapPaint: headless Chromium (bench/map_paint.py, Debian's chromium
//   through chromedriver) loads the page and reports when the map was
//   first painted, in ms from the start of the navigation (the map's
//   download and unpacking included). Target at most 2000 ms at 100,000
//   songs. Skipped without chromium.
// - Memory: the server's resident memory (VmRSS) once it has loaded the
//   library, and its high-water mark (VmHWM) after the other benchmarks'
//   requests (playlists and maps). Targets: at most 120 MB at 100,000
//   songs, 600 MB at 1,000,000.

#include <benchmark/benchmark.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "bench_common.h"
#include "mpd_server.h"
#include "mpd_setup.h"
#include "support.h"

// After the project's headers: glibc's resolver header, which httplib.h
// includes, makes "_res" a macro that Eigen's headers trip over.
#include <httplib.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velmix_bench::setup_failed;
using velmix_bench::song_count;

// A field of /proc/PID/status in MiB ("VmRSS", "VmHWM").
double status_mib(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field + ":")) return std::stod(line.substr(field.size() + 1)) / 1024.0;  // kB
  }
  return -1.0;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class Bench : public velmix_bench::Shared<Bench> {
 public:

  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(300, 0);
    return c;
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  pid_t pid() const { return server_->pid(); }
  double rss_after_load() const { return rss_after_load_; }
  double start_seconds() const { return start_seconds_; }
  const fs::path& folder() const { return mpd_.folder(); }

  // `velmix playlist 20 --dry-run`: its wall time in seconds.
  double cli_dry_run() const {
    velmix_test::RunOptions options;
    options.env = mpd_.server().env_socket();
    options.timeout = 600s;
    const auto start = std::chrono::steady_clock::now();
    auto r = velmix_test::run_velmix({"-q", "-c", mpd_.config().string(), "playlist", "20", "--dry-run"}, options);
    const double took = seconds_since(start);
    if (r.status != 0) setup_failed("velmix playlist: " + r.err);
    return took;
  }

  ~Bench() {
    if (server_) server_->signal(SIGTERM);
  }

 private:
  friend Shared<Bench>;
  Bench() : mpd_("serve", song_count()) {
    // The song playing: mpd knows its file, and the library stores it.
    velmix_bench::make_silence(mpd_.music() / velmix_bench::song_file(1), 600);
    mpd_.server().update();
    mpd_.server().add(velmix_bench::song_file(1));
    mpd_.server().play(0);
    port_ = velmix_test::free_port();
    fs::create_directories(mpd_.folder() / "run");
    velmix_test::RunOptions options;
    options.env = mpd_.server().env_socket();
    options.env["XDG_RUNTIME_DIR"] = (mpd_.folder() / "run").string();
    options.env["VELMIX_LOG"] = "warn";
    options.timeout = 3600s;
    const auto start = std::chrono::steady_clock::now();
    server_ = velmix_test::start_velmix(
        {"-c", mpd_.config().string(), "serve", "--listen", "127.0.0.1:" + std::to_string(port_)}, options);
    for (;;) {
      auto c = client();
      if (auto r = c.Get("/api/status"); r && r->status == 200) break;
      if (!server_->running()) setup_failed("velmix serve ended: " + server_->wait().err);
      std::this_thread::sleep_for(20ms);
    }
    start_seconds_ = seconds_since(start);
    rss_after_load_ = status_mib(server_->pid(), "VmRSS");
  }

  velmix_bench::MpdSetup mpd_;
  uint16_t port_ = 0;
  std::unique_ptr<velmix_test::Child> server_;
  double start_seconds_ = 0.0;
  double rss_after_load_ = 0.0;
};

double rss_after_similar = 0.0;

void BM_Similar(benchmark::State& state) {
  Bench& bench = Bench::get();
  double served_total = 0.0, cli_total = 0.0, best_ratio = 1e9;
  for (auto _ : state) {
    auto c = bench.client();
    const auto start = std::chrono::steady_clock::now();
    auto r = c.Get("/api/similar?n=20");
    const double served = seconds_since(start);
    if (!r || r->status != 200) setup_failed("/api/similar: " + (r ? r->body : std::string("no answer")));
    const double cli = bench.cli_dry_run();
    served_total += served;
    cli_total += cli;
    best_ratio = std::min(best_ratio, served / cli);
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["songs"] = static_cast<double>(song_count());
  state.counters["served_ms"] = served_total * 1000.0 / n;
  state.counters["cli_ms"] = cli_total * 1000.0 / n;
  state.counters["ratio"] = served_total / cli_total;
  state.counters["best_ratio"] = best_ratio;
  rss_after_similar = status_mib(bench.pid(), "VmRSS");
  state.counters["rss_after_MiB"] = rss_after_similar;
  state.counters["anon_MiB"] = status_mib(bench.pid(), "RssAnon");
  state.counters["file_MiB"] = status_mib(bench.pid(), "RssFile");
  state.counters["hwm_MiB"] = status_mib(bench.pid(), "VmHWM");
}
BENCHMARK(BM_Similar)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MapPaint(benchmark::State& state) {
  Bench& bench = Bench::get();
  if (!fs::exists("/usr/bin/chromium") || !fs::exists("/usr/bin/chromedriver")) {
    state.SkipWithError("chromium and chromium-driver are not installed");
    return;
  }
  double total = 0.0, best = 1e9;
  for (auto _ : state) {
    velmix_test::RunOptions options;
    options.timeout = 600s;
    options.env["HOME"] = bench.folder().string();
    auto r = velmix_test::run({"/usr/bin/python3", std::string(VELMIX_SOURCE_DIR) + "/bench/map_paint.py", bench.url(),
                               (bench.folder() / "browser").string()},
                              options);
    if (r.status != 0) setup_failed("map_paint.py: " + r.err);
    const double ms = std::stod(r.out);
    total += ms;
    best = std::min(best, ms);
  }
  state.counters["songs"] = static_cast<double>(song_count());
  state.counters["first_paint_ms"] = total / static_cast<double>(state.iterations());
  state.counters["best_first_paint_ms"] = best;
}
BENCHMARK(BM_MapPaint)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// Last: the high-water mark after the other benchmarks' requests, and a
// few more maps, packed and gzipped.
void BM_Memory(benchmark::State& state) {
  Bench& bench = Bench::get();
  for (auto _ : state) {
    for (const char* encoding : {"identity", "gzip"}) {
      auto c = bench.client();
      c.set_decompress(false);
      auto r = c.Get("/api/map", {{"Accept-Encoding", encoding}});
      if (!r || r->status != 200) setup_failed("/api/map failed");
      state.counters[std::string("map_") + encoding + "_MiB"] = static_cast<double>(r->body.size()) / (1 << 20);
    }
  }
  state.counters["songs"] = static_cast<double>(song_count());
  state.counters["start_s"] = bench.start_seconds();
  state.counters["rss_loaded_MiB"] = bench.rss_after_load();
  state.counters["rss_now_MiB"] = status_mib(bench.pid(), "VmRSS");
  state.counters["hwm_MiB"] = status_mib(bench.pid(), "VmHWM");
}
BENCHMARK(BM_Memory)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
