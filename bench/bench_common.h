#pragma once
// What the benchmarks share: the music corpus, the process's CPU clock and
// peak memory, a scratch folder, a child process's CPU time, and the one
// set-up a benchmark binary keeps for all its benchmarks.

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

extern "C" char** environ;

namespace velmix_bench {

// A benchmark binary's set-up (its library, its servers), made by the first
// benchmark that asks for it and kept to the end of the run, so that each
// benchmark measures and none builds. A set-up class derives from
// Shared<itself> and befriends it, keeping its constructor private.
template <class T>
class Shared {
 public:
  static T& get() {
    static T instance;
    return instance;
  }
};

struct ChildResult {
  int status = -1;
  double cpu_seconds = 0;  // user + system
  long max_rss_kib = 0;
};

// Runs a program (found on PATH) with its input and output on /dev/null and
// waits for it: its exit status, CPU time and peak memory from wait4.
inline ChildResult run_child(const std::vector<std::string>& argv) {
  auto seconds_of = [](const timeval& tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6;
  };
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  ChildResult result;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) == 0) {
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) == pid) {
      result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      result.cpu_seconds = seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime);
      result.max_rss_kib = usage.ru_maxrss;
    }
  }
  posix_spawn_file_actions_destroy(&actions);
  return result;
}

// CPU time of the whole process (every thread), in seconds.
inline double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The real music corpus: VELMIX_BENCH_CORPUS, or the Ogg music of Debian's
// extremetuxracer-data, which bench/run.sh installs.
inline std::filesystem::path corpus_dir() {
  const char* dir = std::getenv("VELMIX_BENCH_CORPUS");
  return dir ? std::filesystem::path(dir) : std::filesystem::path("/usr/share/games/etr/music");
}

// The corpus's audio files, sorted; empty when the folder is missing.
inline std::vector<std::filesystem::path> corpus_files() {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(corpus_dir(), ec)) {
    const auto ext = entry.path().extension();
    if (entry.is_regular_file() && (ext == ".ogg" || ext == ".flac" || ext == ".mp3" || ext == ".wav")) {
      files.push_back(entry.path());
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

// The size of the benchmark libraries: VELMIX_BENCH_SONGS, 100,000 songs by
// default.
inline std::size_t song_count() {
  const char* text = std::getenv("VELMIX_BENCH_SONGS");
  return text ? std::strtoull(text, nullptr, 10) : 100000;
}

// A new, empty folder for a benchmark's files, named after it: on /dev/shm
// when the system has it, so that file systems do not time the database.
// Empty when it cannot be made.
inline std::filesystem::path scratch_folder(const std::string& name) {
  const std::filesystem::path parent =
      std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
  std::string pattern = (parent / (name + "-XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

// This process's resident-memory high-water mark, in bytes (-1 when unknown).
inline double peak_rss_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) * 1024;
  }
  return -1;
}

}  // namespace velmix_bench
