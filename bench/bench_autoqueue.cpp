// `velmix autoqueue` as a process beside a real mpd, over libraries of
// VELMIX_BENCH_SONGS stored songs (default 100,000) and of 1,000,000.
//
// Set-up (not measured): the rows are written by the sqlite3 command line in
// one transaction (tags, 20 pseudo-random features per song); mpd knows every
// song of the 100,000 library as a symbolic link to one ten-minute file beside
// the music folder, and only the current song of the 1,000,000 one.
//
// - player_event: from "next" (the player event) to the service's songs in
//   the queue, seen by a second client waiting in "idle playlist", with 2
//   and with 5,000 songs queued; baseline: the same "next" followed by the
//   bench's own "addid" of one song, seen the same way; `ratio` is the
//   service over the baseline.
// - start_to_topup: from starting the process to its first songs in the
//   queue. At 1,000,000 songs mpd refuses them (it knows only the current
//   one), so the first "addid" in mpd's log marks the top-up instead.
// - resident memory: VmRSS of the service 0.3 s after its first top-up is
//   in (at 1,000,000 songs, 0.3 s after its last "addid", since it tries
//   other songs when mpd refuses one), and its peak (VmHWM) until then.
// - soak (10,000 songs): 2,000 "next" (VELMIX_BENCH_CHANGES) with the queue
//   edited at random every few changes, a stretch in consume mode, and mpd
//   stopped and started 5 times (the last by SIGKILL). After each "next" it
//   watches the queue until three songs follow the current one again: the
//   seconds nothing followed it (apart and right after the user's edits,
//   whose debounce is the user's own), the time to the top-up; then the
//   songs played again within the history window of 200 plays that the
//   bench did not add itself, and the service's VmRSS over the first and
//   the last 500 changes.
//
// A failure of the set-up or of the server ends the benchmark with its
// error (SkipWithError) and the others still run.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.h"
#include "mpd_server.h"
#include "mpd_setup.h"
#include "support.h"
#include "velmix/config/library.h"
#include "velmo/library/history.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string relative(std::size_t i) { return velmix_bench::song_file(i); }

// A failure that ends one benchmark (see guarded()).
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

// Runs a benchmark's body; an exception (a failed set-up, a server that did
// not answer) ends that benchmark with its message rather than the program.
template <class F>
void guarded(benchmark::State& state, F body) {
  try {
    body();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "benchmark failed: %s\n", e.what());
    state.SkipWithError(e.what());
  }
}

// A figure of /proc/PID/status in MiB: "VmRSS" (resident now), "VmHWM" (its peak).
double status_mib(pid_t pid, const std::string& field = "VmRSS") {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field + ":")) return std::strtod(line.c_str() + field.size() + 1, nullptr) / 1024.0;
  }
  return -1.0;
}

// A library of n songs, a server, and the service's runs against them.
class Setup {
 public:
  // Where mpd knows too few songs to take the service's, its log of the
  // commands it was sent shows the service's first try.
  static velmix_test::MpdServerOptions server_options(bool all_in_mpd) {
    velmix_test::MpdServerOptions options;
    options.log_commands = !all_in_mpd;
    return options;
  }

  Setup(std::size_t n, bool all_in_mpd)
      : n_(n), mpd_("velmix-bench-autoqueue-" + std::to_string(n), n, server_options(all_in_mpd)) {
    const auto start = Clock::now();
    // Beside the music folder; every song is a symbolic link to it.
    const fs::path tone = server().root() / "tone.flac";
    velmix_bench::make_silence(tone, 600);
    for (std::size_t i = 1; i <= (all_in_mpd ? n : 1); ++i) {
      fs::path file = mpd_.music() / relative(i);
      fs::create_directories(file.parent_path());
      fs::create_symlink(tone, file);
    }
    velmix_bench::update_mpd(server());
    std::fprintf(stderr, "set up %zu songs in mpd in %.1f s\n", n,
                 std::chrono::duration<double>(Clock::now() - start).count());
  }

  velmix_test::MpdServer& server() { return mpd_.server(); }
  std::size_t size() const { return n_; }
  const fs::path& folder() const { return mpd_.folder(); }

  std::unique_ptr<velmix_test::Child> service(std::vector<std::string> args = {}) { return mpd_.autoqueue(args); }

  // The queue back to song i alone, playing.
  void reset(std::size_t i) {
    server().clear_queue();
    server().add(relative(i));
    server().play(0);
  }

  // The "addid" commands mpd has been sent so far (with log_commands).
  std::size_t addids() {
    std::size_t n = 0;
    for (const auto& client : server().commands()) {
      for (const auto& line : client) n += line.starts_with("addid ") ? 1 : 0;
    }
    return n;
  }

  // Starts the service and returns the seconds until mpd is sent its
  // first "addid" (the log is read every few milliseconds).
  double until_first_addid(std::unique_ptr<velmix_test::Child>& service, const std::vector<std::string>& args) {
    const std::size_t before = addids();
    const auto start = Clock::now();
    service = this->service(args);
    while (addids() == before) {
      if (Clock::now() - start > 600s) fail("no addid within 600 s");
      if (!service->running()) fail("the service ended: " + service->wait().err);
      std::this_thread::sleep_for(2ms);
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
  }

  // Returns once mpd has been sent no "addid" for `quiet` (with
  // log_commands): a service whose songs mpd refuses chooses again at once,
  // a few times.
  void until_addids_stop(Clock::duration quiet) {
    std::size_t seen = addids();
    const auto start = Clock::now();
    for (auto since = start; Clock::now() - since < quiet;) {
      if (Clock::now() - start > 60s) fail("the service went on adding for 60 s");
      std::this_thread::sleep_for(10ms);
      if (const std::size_t n = addids(); n != seen) {
        seen = n;
        since = Clock::now();
      }
    }
  }

 private:
  std::size_t n_;
  velmix_bench::MpdSetup mpd_;
};

Setup& setup(std::size_t n, bool all_in_mpd) {
  static std::map<std::size_t, std::unique_ptr<Setup>> setups;
  auto& s = setups[n];
  if (!s) s = std::make_unique<Setup>(n, all_in_mpd);
  return *s;
}

// The songs 1 to n in the queue, in command lists of a thousand.
void queue_songs(Setup& s, std::size_t n) {
  s.server().clear_queue();
  for (std::size_t first = 1; first <= n; first += 1000) {
    std::string list = "command_list_begin";
    for (std::size_t i = first; i < first + 1000 && i <= n; ++i) {
      list += "\nadd " + velmix_test::MpdServer::quote(relative(i));
    }
    s.server().command(list + "\ncommand_list_end");
  }
}

// The history of a listener who skipped `skips` songs and heard as many to
// their end over the last `skips` minutes, spread over the library: what
// the service learns from at every top-up.
void fill_history(Setup& s, std::size_t skips) {
  auto history = velmo::PlayHistory::open(velmo::PlayHistory::path_beside(s.folder() / "songs.db"));
  if (!history) fail(history.error().to_string());
  if (auto ok = history->clear(); !ok) fail(ok.error().to_string());
  const auto now = std::chrono::time_point_cast<std::chrono::seconds>(velmo::HistoryClock::now());
  std::mt19937_64 random(7);
  for (std::size_t i = 0; i < 2 * skips; ++i) {
    const auto when = now - std::chrono::minutes(2 * skips - i);
    auto row = history->record_play(relative(random() % s.size() + 1), when);
    if (!row) fail(row.error().to_string());
    if (i % 2 == 0) {
      if (auto ok = history->mark_skipped(*row); !ok) fail(ok.error().to_string());
    }
  }
}

// The queue holds `queued` songs and the one before the last plays: "next"
// leaves none after the current one, and the service adds one. Every "next"
// is a skip the service learns from, as a listener's would be, after the
// `learnt_skips` skips and as many plays heard out in the history.
void player_event_to_added(benchmark::State& state, std::size_t queued, std::size_t learnt_skips,
                           std::vector<std::string> args) {
  guarded(state, [&] {
    Setup& s = setup(velmix_bench::song_count(), true);
    fill_history(s, learnt_skips);
    queue_songs(s, queued);
    s.server().play(static_cast<unsigned>(queued - 2));
    args.insert(args.end(), {"--ahead", "1", "--history", "0", "--history-songs", "0"});
    auto service = s.service(args);
    // Time to make the pool, and the neighbourhoods of what it learns from.
    std::this_thread::sleep_for(learnt_skips > 0 ? 8s : 3s);
    double best = 1e9, best_base = 1e9, total = 0;
    std::size_t other = queued + 1;
    for (auto _ : state) {
      double t = velmix_bench::until_queue_changes(s.server(), [&] { s.server().command("next"); });
      state.SetIterationTime(t);
      best = std::min(best, t);
      total += t;
      state.PauseTiming();
      // The baseline: the same change, and one addid of the bench's own.
      std::this_thread::sleep_for(100ms);
      service->signal(SIGSTOP);
      double base = velmix_bench::until_queue_changes(s.server(), [&] {
        s.server().command("next");
        s.server().command("addid " + velmix_test::MpdServer::quote(relative(other++ % s.size() + 1)));
      });
      service->signal(SIGCONT);
      best_base = std::min(best_base, base);
      std::this_thread::sleep_for(200ms);
      state.ResumeTiming();
    }
    service->signal(SIGTERM);
    service->wait();
    state.counters["min_ms"] = best * 1000;
    state.counters["mean_ms"] = total * 1000 / static_cast<double>(state.iterations());
    state.counters["baseline_min_ms"] = best_base * 1000;
    state.counters["ratio"] = best / best_base;
  });
}
void BM_PlayerEventToAdded(benchmark::State& state) {
  player_event_to_added(state, static_cast<std::size_t>(state.range(0)), 0, {});
}
BENCHMARK(BM_PlayerEventToAdded)
    ->ArgName("queued")
    ->Arg(2)
    ->Arg(5000)
    ->UseManualTime()
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond);

// A queue of two after 500 skips and 500 plays heard out in the history.
void BM_PlayerEventToAddedLearnt(benchmark::State& state) { player_event_to_added(state, 2, 500, {}); }
BENCHMARK(BM_PlayerEventToAddedLearnt)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
// And with learning off, the same history aside.
void BM_PlayerEventToAddedNoLearn(benchmark::State& state) { player_event_to_added(state, 2, 500, {"--no-learn"}); }
BENCHMARK(BM_PlayerEventToAddedNoLearn)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

void start_to_top_up(benchmark::State& state, std::size_t n, bool all_in_mpd, std::size_t learnt_skips = 0) {
  guarded(state, [&] {
    Setup& s = setup(n, all_in_mpd);
    fill_history(s, learnt_skips);
    double best = 1e9, rss = 0, peak = 0;
    const std::vector<std::string> args{"--ahead", "3", "--force"};
    for (auto _ : state) {
      s.reset(1);
      std::unique_ptr<velmix_test::Child> service;
      double t = all_in_mpd ? velmix_bench::until_queue_changes(s.server(), [&] { service = s.service(args); })
                            : s.until_first_addid(service, args);
      state.SetIterationTime(t);
      best = std::min(best, t);
      // Where mpd refuses the songs, the service tries again with others
      // at once: what it holds is read once it has stopped.
      if (all_in_mpd) {
        std::this_thread::sleep_for(300ms);
      } else {
        s.until_addids_stop(300ms);
      }
      rss = std::max(rss, status_mib(service->pid()));
      peak = std::max(peak, status_mib(service->pid(), "VmHWM"));
      service->signal(SIGTERM);
      service->wait();
    }
    state.counters["min_s"] = best;
    state.counters["rss_MiB"] = rss;
    state.counters["peak_MiB"] = peak;
  });
}

void BM_StartToFirstTopUp(benchmark::State& state) { start_to_top_up(state, velmix_bench::song_count(), true); }
BENCHMARK(BM_StartToFirstTopUp)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
// The same with 500 skips and 500 plays heard out to learn from: their
// neighbourhoods are measured before the first top-up.
void BM_StartToFirstTopUpLearnt(benchmark::State& state) {
  start_to_top_up(state, velmix_bench::song_count(), true, 500);
}
BENCHMARK(BM_StartToFirstTopUpLearnt)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// At 1,000,000 songs mpd knows only the current one: the service's adds are
// refused, which changes nothing of what it holds in memory; its first
// "addid" marks the top-up.
void BM_StartToFirstTopUp1M(benchmark::State& state) { start_to_top_up(state, 1000000, false); }
BENCHMARK(BM_StartToFirstTopUp1M)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

std::vector<std::string> queue_files(velmix_test::MpdServer& server) {
  std::vector<std::string> out;
  for (const auto& e : server.queue()) out.push_back(e.file);
  return out;
}

std::size_t following(velmix_test::MpdServer& server) {
  std::optional<unsigned> pos;
  std::size_t length = 0;
  for (const auto& line : server.command("status")) {
    if (line.starts_with("song: ")) pos = static_cast<unsigned>(std::stoul(line.substr(6)));
    if (line.starts_with("playlistlength: ")) length = std::stoul(line.substr(16));
  }
  std::size_t current = pos ? *pos + 1 : 0;
  return length > current ? length - current : 0;
}

// The number of song changes of the soak: VELMIX_BENCH_CHANGES, or 2,000.
int soak_changes() {
  const char* text = std::getenv("VELMIX_BENCH_CHANGES");
  return text ? std::max(4, std::atoi(text)) : 2000;
}

double percentile(std::vector<double> values, double share) {
  if (values.empty()) return 0;
  std::ranges::sort(values);
  return values[std::min(values.size() - 1, static_cast<std::size_t>(share * static_cast<double>(values.size())))];
}

// What the soak counts of each song change.
struct SoakFigures {
  double dry_s = 0;                // nothing after the current song, the change not after an edit of the user's
  double dry_edit_s = 0;           // the same right after an edit of the user's (its debounce)
  std::vector<double> latency_ms;  // from "next" to the songs ahead topped up, not after an edit or a restart
  std::vector<double> rss_mib;
};

// Five restarts of mpd over 2,000 changes, the last one by SIGKILL (mpd
// keeps no state then: the queue may come back as it was long ago, or
// empty, and is given a song to go on from).
void restart(Setup& s, int restarts, std::mt19937& random) {
  if (restarts == 4) {
    s.server().kill();
  } else {
    s.server().stop();
  }
  std::this_thread::sleep_for(200ms);
  s.server().start();
  if (s.server().queue().empty()) s.server().add(relative(random() % s.size() + 1));
  s.server().command("play");
}

void BM_Soak(benchmark::State& state) {
  guarded(state, [&] {
    Setup& s = setup(10000, true);
    std::mt19937 random(7);
    constexpr std::size_t kAhead = 3;
    constexpr std::size_t kWindow = 200;  // --history-songs: the window is 200 plays here
    for (auto _ : state) {
      s.reset(1);
      for (const char* name : {"history.db", "history.db-wal", "history.db-shm"}) {
        std::error_code ec;
        fs::remove(s.folder() / name, ec);
      }
      auto service =
          s.service({"--ahead", std::to_string(kAhead), "--history-songs", std::to_string(kWindow), "--force"});
      std::this_thread::sleep_for(1s);
      SoakFigures figures;
      std::set<std::string> users;  // the songs the bench added itself
      const int changes = soak_changes();
      int restarts = 0;
      for (int change = 0; change < changes; ++change) {
        bool restarted = false;
        if (change % 400 == 200) {
          restart(s, restarts++, random);
          restarted = true;
        }
        // Consume mode for a stretch: MPD removes each song that ends.
        if (change == changes / 2) s.server().command("consume 1");
        if (change == changes / 2 + changes / 10) s.server().command("consume 0");
        bool edited = false;
        if (change % 7 == 3) {
          // The user: adds a song, deletes the last one, or moves it one up;
          // never the song playing.
          const std::size_t q = queue_files(s.server()).size();
          const std::size_t ahead = following(s.server());
          switch (random() % 3) {
            case 0: {
              std::string file = relative(random() % s.size() + 1);
              s.server().add(file);
              users.insert(std::move(file));
              break;
            }
            case 1:
              if (ahead >= 1) s.server().command("delete " + std::to_string(q - 1));
              break;
            default:
              if (ahead >= 2) s.server().command("move " + std::to_string(q - 1) + " " + std::to_string(q - 2));
          }
          edited = true;
        }
        s.server().command("next");
        const auto next = Clock::now();
        // Until the songs ahead are topped up again (2 s at most): the time
        // nothing followed the current song, and the time to the top-up.
        std::optional<Clock::time_point> dry_since;
        double dry = 0;
        std::optional<double> topped_up;
        while (Clock::now() - next < 2s) {
          const std::size_t ahead = following(s.server());
          const auto now = Clock::now();
          if (ahead == 0 && !dry_since) dry_since = now;
          if (ahead > 0 && dry_since) {
            dry += std::chrono::duration<double>(now - *dry_since).count();
            dry_since.reset();
          }
          if (ahead >= kAhead) {
            topped_up = std::chrono::duration<double, std::milli>(now - next).count();
            break;
          }
          std::this_thread::sleep_for(1ms);
        }
        if (dry_since) dry += std::chrono::duration<double>(Clock::now() - *dry_since).count();
        (edited ? figures.dry_edit_s : figures.dry_s) += dry;
        if (topped_up && !edited && !restarted) figures.latency_ms.push_back(*topped_up);
        figures.rss_mib.push_back(status_mib(service->pid()));
      }
      service->signal(SIGTERM);
      auto out = service->wait();
      if (out.status != 0) fail("the service ended with " + std::to_string(out.status) + ": " + out.err);
      // Repeats: a song played again within the window (fewer than kWindow
      // plays since its last one; every play is within the 8 hours), those
      // the bench queued itself aside.
      auto history = velmo::PlayHistory::open(s.folder() / "history.db");
      if (!history) fail(history.error().to_string());
      auto plays = history->recent(1000000);
      if (!plays) fail(plays.error().to_string());
      std::map<std::string, std::size_t> last;  // path -> the index of its last play, oldest first
      std::size_t repeats = 0, twice = 0;
      for (std::size_t k = 0; k < plays->size(); ++k) {
        const auto& p = (*plays)[plays->size() - 1 - k];  // recent() is newest first
        if (users.contains(p.path)) continue;
        if (auto it = last.find(p.path); it != last.end()) {
          ++twice;
          if (k - it->second < kWindow) ++repeats;
        }
        last[p.path] = k;
      }
      const auto window = static_cast<std::size_t>(std::min(500, changes / 4));
      double first = 0, end = 0;
      for (std::size_t i = 0; i < window; ++i) {
        first += figures.rss_mib[i];
        end += figures.rss_mib[figures.rss_mib.size() - window + i];
      }
      double mean = 0;
      for (double l : figures.latency_ms) mean += l;
      mean /= std::max<double>(1.0, static_cast<double>(figures.latency_ms.size()));
      state.counters["dry_s"] = figures.dry_s;
      state.counters["dry_after_edit_s"] = figures.dry_edit_s;
      state.counters["topup_mean_ms"] = mean;
      state.counters["topup_p99_ms"] = percentile(figures.latency_ms, 0.99);
      state.counters["topup_max_ms"] = percentile(figures.latency_ms, 1.0);
      state.counters["plays"] = static_cast<double>(plays->size());
      state.counters["repeats_in_window"] = static_cast<double>(repeats);
      state.counters["played_twice"] = static_cast<double>(twice);
      state.counters["restarts"] = restarts;
      state.counters["rss_first500_MiB"] = first / static_cast<double>(window);
      state.counters["rss_last500_MiB"] = end / static_cast<double>(window);
      state.counters["rss_drift_pct"] = (end - first) / first * 100;
    }
  });
}
BENCHMARK(BM_Soak)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
