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
// - TimbreMap: a second server whose map projects the timbre models
//   (`serve --similarity timbre`; every song has one of 256 models), and
//   as the baseline of the same iteration a server of the plain map: the
//   start-up of each until the API answers, their ratio, the time the
//   server's log gives for placing the songs, its resident memory and
//   high-water mark, and the first paint of its page.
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

// A `velmix serve` process on a port of its own, once its API answers.
struct Running {
  std::unique_ptr<velmix_test::Child> child;
  uint16_t port = 0;
  double start_seconds = 0.0;  // from the start until /api/status answers

  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(300, 0);
    return c;
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/"; }
};

class Bench : public velmix_bench::Shared<Bench> {
 public:
  httplib::Client client() const { return server_.client(); }
  std::string url() const { return server_.url(); }
  pid_t pid() const { return server_.child->pid(); }
  double rss_after_load() const { return rss_after_load_; }
  double start_seconds() const { return server_.start_seconds; }
  const fs::path& folder() const { return mpd_.folder(); }

  // Starts another server over the same library, with these options and
  // the log filter VELMIX_LOG.
  Running start(const std::vector<std::string>& extra, const std::string& log) const {
    Running running;
    running.port = velmix_test::free_port();
    velmix_test::RunOptions options;
    options.env = mpd_.server().env_socket();
    options.env["XDG_RUNTIME_DIR"] = (mpd_.folder() / "run").string();
    options.env["VELMIX_LOG"] = log;
    options.timeout = 3600s;
    std::vector<std::string> argv{"-c", mpd_.config().string(), "serve", "--listen",
                                  "127.0.0.1:" + std::to_string(running.port)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    const auto start = std::chrono::steady_clock::now();
    running.child = velmix_test::start_velmix(argv, options);
    for (;;) {
      auto c = running.client();
      if (auto r = c.Get("/api/status"); r && r->status == 200) break;
      if (!running.child->running()) setup_failed("velmix serve ended: " + running.child->wait().err);
      std::this_thread::sleep_for(20ms);
    }
    running.start_seconds = seconds_since(start);
    return running;
  }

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
    if (server_.child) server_.child->signal(SIGTERM);
  }

 private:
  friend Shared<Bench>;
  Bench() : mpd_("serve", song_count()) {
    // The song playing: mpd knows its file, and the library stores it.
    velmix_bench::make_silence(mpd_.music() / velmix_bench::song_file(1), 600);
    mpd_.server().update();
    mpd_.server().add(velmix_bench::song_file(1));
    mpd_.server().play(0);
    // Every song has a timbre model, for the map by timbre.
    mpd_.store_timbre_models(256);
    fs::create_directories(mpd_.folder() / "run");
    server_ = start({}, "warn");
    rss_after_load_ = status_mib(pid(), "VmRSS");
  }

  velmix_bench::MpdSetup mpd_;
  Running server_;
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

// The first paint of the page in headless Chromium, in ms.
double first_paint_ms(const std::string& url) {
  velmix_test::RunOptions options;
  options.timeout = 600s;
  options.env["HOME"] = Bench::get().folder().string();
  auto r = velmix_test::run({"/usr/bin/python3", std::string(VELMIX_SOURCE_DIR) + "/bench/map_paint.py", url,
                             (Bench::get().folder() / "browser").string()},
                            options);
  if (r.status != 0) setup_failed("map_paint.py: " + r.err);
  return std::stod(r.out);
}

bool has_chromium() { return fs::exists("/usr/bin/chromium") && fs::exists("/usr/bin/chromedriver"); }

void BM_MapPaint(benchmark::State& state) {
  Bench& bench = Bench::get();
  if (!has_chromium()) {
    state.SkipWithError("chromium and chromium-driver are not installed");
    return;
  }
  double total = 0.0, best = 1e9;
  for (auto _ : state) {
    const double ms = first_paint_ms(bench.url());
    total += ms;
    best = std::min(best, ms);
  }
  state.counters["songs"] = static_cast<double>(song_count());
  state.counters["first_paint_ms"] = total / static_cast<double>(state.iterations());
  state.counters["best_first_paint_ms"] = best;
}
BENCHMARK(BM_MapPaint)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// The seconds the server's log gives for placing the songs by timbre.
double placing_seconds(const std::string& log) {
  const std::string mark = " songs placed by timbre in ";
  const auto at = log.rfind(mark);
  if (at == std::string::npos) setup_failed("the server never said how long the map by timbre took:\n" + log);
  return std::stod(log.substr(at + mark.size()));
}

// A server whose map projects the timbre models (every song has one)
// against a server of the plain map started in the same iteration.
void BM_TimbreMap(benchmark::State& state) {
  Bench& bench = Bench::get();
  double timbre_total = 0.0, features_total = 0.0, placing_total = 0.0;
  double best_placing = 1e9, best_ratio = 1e9, paint_total = 0.0, rss = 0.0, hwm = 0.0;
  for (auto _ : state) {
    Running timbre = bench.start({"--similarity", "timbre"}, "warn,velmix::serve=info");
    rss = std::max(rss, status_mib(timbre.child->pid(), "VmRSS"));
    if (has_chromium()) paint_total += first_paint_ms(timbre.url());
    hwm = std::max(hwm, status_mib(timbre.child->pid(), "VmHWM"));
    timbre.child->signal(SIGTERM);
    const double placing = placing_seconds(timbre.child->wait().err);
    Running features = bench.start({}, "warn");
    features.child->signal(SIGTERM);
    features.child->wait();
    timbre_total += timbre.start_seconds;
    features_total += features.start_seconds;
    placing_total += placing;
    best_placing = std::min(best_placing, placing);
    best_ratio = std::min(best_ratio, timbre.start_seconds / features.start_seconds);
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["songs"] = static_cast<double>(song_count());
  state.counters["timbre_start_s"] = timbre_total / n;
  state.counters["features_start_s"] = features_total / n;
  state.counters["start_ratio"] = timbre_total / features_total;
  state.counters["best_start_ratio"] = best_ratio;
  state.counters["placing_s"] = placing_total / n;
  state.counters["best_placing_s"] = best_placing;
  state.counters["rss_loaded_MiB"] = rss;
  state.counters["hwm_MiB"] = hwm;
  if (has_chromium()) state.counters["first_paint_ms"] = paint_total / n;
}
BENCHMARK(BM_TimbreMap)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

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
