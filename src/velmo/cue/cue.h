#pragma once
// Albums stored as one audio file with a CUE sheet: the decoded samples of a
// FILE entry are cut at the tracks' starts and each track becomes a song of
// its own, with a made-up path ("<sheet>/CUE_TRACK001") and the sheet's texts
// as tags. Decoding the files a sheet names is velmo/analysis/cue_songs.h.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "velmo/core/error.h"
#include "velmo/core/song.h"
#include "velmo/cue/cue_parser.h"

namespace velmo {

// What a track's samples are analysed with, given the track's path (for its
// warnings): the analysis on a thread's own descriptor threads, or a
// stand-in in tests.
using TrackAnalyzer =
    std::function<Result<Analysis>(std::span<const float> samples, const std::filesystem::path& track)>;

// One FILE entry of a sheet with its decoded samples.
struct VelmoCueFile {
  std::vector<float> sample_array;  // mono at SAMPLE_RATE
  std::vector<CueTrack> tracks;
  std::filesystem::path cue_path;
  std::filesystem::path audio_file_path;
  std::optional<std::string> album;         // sheet-level TITLE
  std::optional<std::string> album_artist;  // sheet-level PERFORMER
  std::optional<std::string> genre;         // first sheet-level REM GENRE

  // Cuts the samples into tracks (views into sample_array, no copies) and
  // analyses each; one result per track, in track order, each numbered by
  // its position in the sheet (by its place in this entry, from 1, when it
  // has none). A track without INDEX entries cannot be cut, nor can the
  // track before it: both give an AnalysisError naming the track.
  std::vector<Result<Song>> get_songs(const TrackAnalyzer& analyze) const;
  // The same with an analysis that is not told the track (Song::analyze).
  std::vector<Result<Song>> get_songs(Result<Analysis> (*analyze)(std::span<const float> samples)) const;

  // The song of track number `number`, or the analysis error unchanged.
  Result<Song> create_song(Result<Analysis> analysis, const CueTrack& track, Duration duration,
                           std::size_t number) const;
};

// The first sample of a track starting at offset: ⌊(ns / 1e9 + s) × SAMPLE_RATE⌋
// in single precision, as an unsigned count.
std::size_t cue_start_sample(Duration offset);

// A time span from seconds in single precision, at the nearest nanosecond
// with ties to the even count; negative or NaN gives zero, too large saturates.
Duration duration_from_secs_f32(float seconds);

// "<sheet path>/CUE_TRACK" and number with at least three digits; the sheet
// path as text with invalid UTF-8 replaced.
std::filesystem::path cue_track_path(const std::filesystem::path& cue_path, std::size_t number);

// The number of a track path made by cue_track_path (the digits after its
// last "/CUE_TRACK"); none for any other path.
std::optional<std::size_t> cue_track_number(const std::filesystem::path& track_path);

// An audio file asked for as the folder of its tracks, the way MPD shows a
// file with a CUE sheet of its own ("album.flac/track0001"): its path with
// a trailing separator. The batch analyses such a path by the file's own
// sheet, and files what it gives under the file's path.
std::filesystem::path own_sheet_request(const std::filesystem::path& file);

// Whether the path asks so: it ends in a separator and is more than "/".
bool is_own_sheet_request(const std::filesystem::path& path);

// The path without its trailing separators; "/" stays as it is.
std::filesystem::path without_trailing_separators(const std::filesystem::path& path);

}  // namespace velmo
