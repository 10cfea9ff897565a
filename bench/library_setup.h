#pragma once
// The library of the benchmarks that store their songs through
// Library::store_song: a scratch folder holding config.json and songs.db,
// removed with the library.

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "bench_common.h"
#include "velmix/config/library.h"

namespace velmix_bench {

// Ends the run: a benchmark without its set-up measures nothing.
[[noreturn]] inline void setup_failed(const std::string& what) {
  std::fprintf(stderr, "bench set-up failed: %s\n", what.c_str());
  std::exit(1);
}

class ScratchLibrary {
 public:
  // An empty library in a new scratch folder named after `name` (see
  // scratch_folder), its configuration naming `music` as MPD's music folder
  // (the scratch folder itself when empty) and one core.
  ScratchLibrary(const std::string& name, const std::filesystem::path& music = {}) {
    folder_ = scratch_folder(name);
    if (folder_.empty()) setup_failed("mkdtemp");
    database_ = folder_ / "songs.db";
    auto base = velmo::BaseConfig::create(folder_ / "config.json", database_, 1);
    if (!base) setup_failed(base.error().to_string());
    auto library = velmix::AppLibrary::create(velmix::Config{*base, music.empty() ? folder_ : music});
    if (!library) setup_failed(library.error().to_string());
    library_.emplace(std::move(*library));
  }
  ~ScratchLibrary() {
    library_.reset();
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }
  ScratchLibrary(const ScratchLibrary&) = delete;
  ScratchLibrary& operator=(const ScratchLibrary&) = delete;

  // Stores the songs make_song(0) to make_song(count - 1), in that order,
  // and says on standard error how long that took.
  template <class MakeSong>
  void fill(std::size_t count, MakeSong make_song) {
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < count; ++i) {
      if (auto stored = library_->store_song(make_song(i)); !stored) setup_failed(stored.error().to_string());
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::fprintf(stderr, "stored %zu songs in %.1f s (%s)\n", count, took.count(), database_.c_str());
  }

  velmix::AppLibrary& library() { return *library_; }
  const std::filesystem::path& database() const { return database_; }

 private:
  std::filesystem::path folder_;
  std::filesystem::path database_;
  std::optional<velmix::AppLibrary> library_;
};

}  // namespace velmix_bench
