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
  std::string number;  // as written on the TRACK line ("01", "1", ...)
  std::optional<std::string> title;
  std::optional<std::string> performer;
  std::vector<CueIndex> indexes;  // in sheet order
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
  bool operator==(const CueSheet&) const = default;
};

// Parses the text of a sheet. Expects valid UTF-8 (read_cue_sheet replaces
// invalid bytes before calling it); accepts LF, CRLF and CR line ends and a
// leading byte order mark. Keywords are matched without regard to letter case.
CueSheet parse_cue_sheet(std::string_view text);

// Reads the file at path and parses it. Fails, with a diagnostic text, when
// the file cannot be read, is not a regular file, is larger than
// MAX_CUE_SHEET_BYTES or holds a NUL byte (a binary file). Bytes that are not
// valid UTF-8 are replaced by U+FFFD. Never blocks on a FIFO.
std::expected<CueSheet, std::string> read_cue_sheet(const std::filesystem::path& path);

}  // namespace velmo
