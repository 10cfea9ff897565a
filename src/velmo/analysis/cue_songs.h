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
  // per track that can be cut, one error per FILE entry whose audio cannot be
  // decoded or is empty, in sheet order; or a DecodingError "when opening CUE
  // file '...': ..." when the sheet cannot be read.
  static Result<std::vector<Result<Song>>> songs_from_sheet(const std::filesystem::path& cue_path);
};

}  // namespace velmo
