#pragma once
// A small, forgiving CUE sheet parser: FILE entries with their tracks, the
// tracks' numbers, texts and INDEX offsets, and the sheet-level TITLE,
// PERFORMER and REM comments. Lines it does not know, or cannot read, are
// skipped; parsing text never fails.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmo/core/song.h"

namespace velmo {

// Sheets are a few kilobytes; anything bigger is not a CUE sheet, and
// refusing it keeps a mislabelled file from costing time and memory.
inline constexpr std::size_t MAX_CUE_SHEET_BYTES = std::size_t{4} << 20;

struct CueIndex {
  unsigned number = 0;  // 0 for a pregap, 1 for the track's start, ...
  Duration offset{0};   // from the start of the audio file, at the nearest nanosecond
  bool operator==(const CueIndex&) const = default;
};

struct CueTrack {
  std::string number;  // as written on the TRACK line ("01", "1", "AA", ...)
  std::optional<std::string> title;
  std::optional<std::string> performer;
  std::vector<CueIndex> indexes;  // in sheet order
  // The track's place among the sheet's tracks, from 1, through all its
  // FILE entries: the number MPD gives the track (its track0003 is the
  // third), whatever the TRACK line says.
  std::size_t position = 0;
  bool operator==(const CueTrack&) const = default;
};

struct CueFileEntry {
  std::string name;  // as written on the FILE line
  std::vector<CueTrack> tracks;
  bool operator==(const CueFileEntry&) const = default;
};

struct CueSheet {
  std::vector<CueFileEntry> files;
  std::optional<std::string> title;      // sheet-level, before the first TRACK
  std::optional<std::string> performer;  // sheet-level, before the first TRACK
  // Sheet-level REM comments (before the first TRACK) as (key, value), in
  // order, keys with their letter case kept. REM lines inside tracks are skipped.
  std::vector<std::pair<std::string, std::string>> rem;
  // Tracks before the first FILE line or after one that cannot be read: they
  // have a position, but no audio to be cut from.
  std::vector<CueTrack> tracks_without_file;
  bool operator==(const CueSheet&) const = default;

  // Every track of the sheet, with or without a FILE entry.
  std::size_t track_count() const;
};

// Parses the text of a sheet, byte by byte; accepts LF, CRLF and CR line
// ends and a leading byte order mark. Keywords are matched without regard to
// letter case. A TRACK line counts as a track (and takes the next position)
// only when its type is AUDIO as written, as MPD counts them: data tracks
// and lines without a type are skipped with what belongs to them.
CueSheet parse_cue_sheet(std::string_view text);

// Reads the file at path and parses it. Fails, with a diagnostic text, when
// the file cannot be read, is not a regular file, is larger than
// MAX_CUE_SHEET_BYTES or holds a NUL byte (a binary file). A sheet that is
// not valid UTF-8 is read as Windows-1252 (the encoding of most sheets made
// on Windows, Latin-1 included): its texts are converted to UTF-8, while FILE
// names keep their bytes, which name the files on disk. Never blocks on a
// FIFO.
std::expected<CueSheet, std::string> read_cue_sheet(const std::filesystem::path& path);

}  // namespace velmo
