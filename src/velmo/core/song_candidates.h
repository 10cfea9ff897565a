#pragma once
// The candidates of a playlist: songs whose features are at hand at once
// and whose tags are turned into text only for the songs a playlist keeps.
//
// A listing of 100,000 songs converts in a fraction of the time it takes
// to read them, but a LibrarySong is some 480 bytes plus a dozen strings;
// a playlist of 100 songs from a million needs the million feature vectors
// and a hundred LibrarySongs. SongCandidates holds the others as they were
// stored: one copy of each song's texts in a few large blocks, next to its
// features, duration and version.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "velmo/core/library_song.h"

namespace velmo {

class SongCandidates {
 public:
  // The stored text fields of a song, in this order; an absent one has no
  // value. extra_info is JSON text, or absent for "null".
  enum Field : std::size_t {
    PATH,
    ARTIST,
    TITLE,
    ALBUM,
    ALBUM_ARTIST,
    TRACK_NUMBER,
    GENRE,
    CUE_PATH,
    AUDIO_FILE_PATH,
    EXTRA_INFO,
    FIELD_COUNT,
  };
  using Texts = std::array<std::optional<std::string_view>, FIELD_COUNT>;
  // Which fields a list stores (see the constructor).
  using Kept = std::array<bool, FIELD_COUNT>;

  SongCandidates();
  // An empty list that stores only the kept fields of the songs appended:
  // the others read as absent and take no byte. The path is always kept.
  explicit SongCandidates(const Kept& kept);
  // Songs already made: they are handed out as they are. Implicit, so that
  // a list of songs goes wherever candidates do.
  SongCandidates(std::vector<LibrarySong> songs);  // NOLINT(google-explicit-constructor)
  SongCandidates(SongCandidates&&) noexcept;
  SongCandidates& operator=(SongCandidates&&) noexcept;
  ~SongCandidates();

  // Every song, made (what a caller that wants them all gets). Implicit
  // from a temporary, so an ordering written for a list of songs is an
  // ordering of candidates.
  operator std::vector<LibrarySong>() &&;  // NOLINT(google-explicit-constructor)
  std::vector<LibrarySong> to_songs() &&;

  // Room for that many stored songs (see append), so that the list is not
  // copied as it grows.
  void reserve(std::size_t songs);
  // Adds a stored song: its texts are copied once (the path must be
  // present, extra_info valid JSON), its analysis is all zeros until set.
  // Only for candidates made by appending (not from a list of songs).
  void append(const Texts& texts, Duration duration, uint16_t features_version);

  std::size_t size() const;
  bool empty() const { return size() == 0; }
  // A song's analysis; not after drop_analyses on appended candidates.
  const Analysis& analysis(std::size_t i) const;
  Analysis& analysis(std::size_t i);
  // Frees the analyses of appended candidates, for a holder that keeps
  // the features its own way; the songs made later have all-zero analyses.
  void drop_analyses();
  // The song's path bytes as stored.
  std::string_view path(std::size_t i) const;
  // The song's texts as stored (invalid UTF-8 kept), without making it;
  // valid while the candidates live and are not changed.
  Texts texts(std::size_t i) const;
  Duration duration(std::size_t i) const;
  // Keeps the candidates whose flag is set, in their order; keep holds one
  // flag per candidate.
  void keep_only(const std::vector<bool>& keep);
  // The song made: the path as stored, the tags with invalid UTF-8
  // replaced, extra_info parsed; exactly what the library's row reader
  // makes of the same row.
  LibrarySong song(std::size_t i) const;
  // The same, for a caller that takes each song at most once: a song given
  // as such is moved out and left empty.
  LibrarySong take(std::size_t i);

 private:
  struct Stored;
  static std::unique_ptr<Stored> all_kept();
  std::vector<LibrarySong> songs_;  // when made from songs
  std::unique_ptr<Stored> stored_;  // when appended
};

}  // namespace velmo
