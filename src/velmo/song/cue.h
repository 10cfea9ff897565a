#pragma once
// Albums stored as one audio file with a CUE sheet: every audio file the
// sheet names is decoded once, its samples are cut at the tracks' starts and
// each track is analysed as a song of its own, with a made-up path
// ("<sheet>/CUE_TRACK001") and the sheet's texts as tags.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "velmo/song/cue_parser.h"
#include "velmo/song/error.h"
#include "velmo/song/song.h"

namespace velmo {

// A parsed sheet with the path it came from.
struct VelmoCue {
  CueSheet sheet;
  std::filesystem::path cue_path;

  // Parses the sheet, decodes its files with FFmpeg and analyses their
  // tracks, FILE entry after FILE entry and track after track, on the calling
  // thread (decoding and analysis start their own threads). Gives one result
  // per track that can be cut, one error per FILE entry whose audio cannot be
  // decoded or is empty, in sheet order; or a DecodingError "when opening CUE
  // file '...': ..." when the sheet cannot be read.
  static Result<std::vector<Result<Song>>> songs_from_sheet(const std::filesystem::path& cue_path);
};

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
  // analyses each; results in track order, numbered from 1 within this entry.
  // A track without INDEX entries ends the track before it, which then gives
  // no result; neither does the track itself.
  std::vector<Result<Song>> get_songs() const;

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

}  // namespace velmo
