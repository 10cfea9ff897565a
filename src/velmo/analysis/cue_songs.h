#pragma once
// CUE sheets read from disk: the sheet is parsed, every audio file it names
// is decoded with FFmpeg and its tracks are cut (velmo/cue) and analysed.
// Also audio files with a sheet of their own (a CUESHEET tag, or a FLAC cue
// sheet block), cut by that sheet the same way.

#include <filesystem>
#include <optional>
#include <vector>

#include "velmo/analysis/analyze.h"
#include "velmo/core/error.h"
#include "velmo/core/song.h"
#include "velmo/cue/cue_parser.h"

namespace velmo {

// A parsed sheet with the path it came from.
struct VelmoCue {
  CueSheet sheet;
  std::filesystem::path cue_path;

  // Parses the sheet, decodes its files with FFmpeg and analyses their
  // tracks, FILE entry after FILE entry and track after track, on the calling
  // thread with the context's resampler and descriptor threads. Gives one result
  // per track (an error for one that cannot be cut, or that has no FILE line
  // before it), one error per FILE entry whose audio cannot be decoded or is
  // empty, and one error for a sheet without any track; or a DecodingError
  // "when opening CUE file '...': ..." when the sheet cannot be read. The
  // tracks are numbered by their position in the whole sheet, as MPD
  // numbers them.
  static Result<std::vector<Result<Song>>> songs_from_sheet(const std::filesystem::path& cue_path,
                                                            AnalysisContext& context);
  // The same with threads of its own.
  static Result<std::vector<Result<Song>>> songs_from_sheet(const std::filesystem::path& cue_path);

  // The tracks of an audio file by the sheet it holds: the TRACK entries of
  // its CUESHEET tag whatever FILE line stands before them (the file itself
  // is their audio), else one track per entry of a FLAC cue sheet block.
  // The file is decoded once and its tracks are cut and analysed as those of
  // a sheet, numbered by their position in it, the file's path standing for
  // the sheet's ("album.flac/CUE_TRACK001"); the sheet's texts name them,
  // the file's tags filling in what it lacks. One error instead when the
  // file cannot be decoded or is empty. None when the file has no sheet
  // with a track that can be read, or cannot be opened: the caller then
  // analyses it as one song.
  static std::optional<std::vector<Result<Song>>> songs_from_own_sheet(const std::filesystem::path& file,
                                                                       AnalysisContext& context);
};

}  // namespace velmo
