#pragma once
// What the benchmarks share: the music corpus, the process's CPU clock and
// peak memory, and a scratch folder.

#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

namespace velmix_bench {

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
