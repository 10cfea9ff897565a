#pragma once
// A small library of songs whose tags and features are chosen by hand, for
// the end-to-end tests: each song a copy of one silent FLAC in a real mpd's
// music folder (mpd's database brought up to date), stored in velmix's
// database as analysed with the features given.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "integration.h"

namespace integration {

struct SongEntry {
  std::string name;  // the file is name + ".flac"
  float x;           // feature component 0
  float y;           // feature component 1
  std::optional<std::string> title{};
  std::optional<std::string> artist{};
  std::optional<std::string> album_artist{};
  std::optional<std::string> album{};
  std::optional<std::string> genre{};
};

inline std::string song_file(const std::string& name) { return name + ".flac"; }

// Writes the songs (and `unanalysed`, files mpd knows that velmix has no
// analysis of) into the server's music folder, 600 s of silence each, and
// stores the songs with `duration` as their length. Fails the test on a
// song that could not be stored.
inline void make_song_library(const velmix_test::TempDir& dir, velmix_test::MpdServer& server,
                              const std::vector<SongEntry>& songs, std::chrono::milliseconds duration,
                              const std::vector<std::string>& unanalysed = {}) {
  namespace fs = std::filesystem;
  const fs::path silence = dir / "silence.flac";
  velmix_test::ffmpeg({"-f", "lavfi", "-i", "anullsrc=r=8000:cl=mono", "-t", "600", silence.string()});
  for (const SongEntry& e : songs) fs::copy_file(silence, server.music_dir() / song_file(e.name));
  for (const std::string& name : unanalysed) fs::copy_file(silence, server.music_dir() / name);
  server.update();
  auto library = velmix::VelmoLibrary::create(make_config(dir, server));
  ASSERT_TRUE(library) << library.error().to_string();
  for (const SongEntry& e : songs) {
    velmo::LibrarySong s;
    s.song.path = server.music_dir() / song_file(e.name);
    s.song.title = e.title;
    s.song.artist = e.artist;
    s.song.album_artist = e.album_artist;
    s.song.album = e.album;
    s.song.genre = e.genre;
    s.song.duration = duration;
    s.song.analysis.at(0) = e.x;
    s.song.analysis.at(1) = e.y;
    ASSERT_TRUE(library->store_song(s)) << e.name;
  }
}

}  // namespace integration
