#pragma once
// CUE sheets read from disk: the sheet is parsed, every audio file it names
// is decoded with FFmpeg and its tracks are cut (velmo/cue) and analysed.

#include <filesystem>
#include <vector>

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
  // thread (decoding and analysis start their own threads). Gives one result
  // per track (an error for one that cannot be cut, or that has no FILE line
  // before it), one error per FILE entry whose audio cannot be decoded or is
  // empty, and one error for a sheet without any track; or a DecodingError
  // "when opening CUE file '...': ..." when the sheet cannot be read. The
  // tracks are numbered by their position in the whole sheet, as MPD
  // numbers them.
  static Result<std::vector<Result<Song>>> songs_from_sheet(const std::filesystem::path& cue_path);
};

}  // namespace velmo
