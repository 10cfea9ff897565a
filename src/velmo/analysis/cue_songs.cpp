#include "velmo/analysis/cue_songs.h"

#include <fmt/format.h>

#include <iterator>

#include "velmo/analysis/ffmpeg.h"
#include "velmo/core/text.h"
#include "velmo/cue/cue.h"

namespace velmo {

Result<std::vector<Result<Song>>> VelmoCue::songs_from_sheet(const std::filesystem::path& cue_path) {
  auto parsed = read_cue_sheet(cue_path);
  if (!parsed) {
    return decoding_error(fmt::format("when opening CUE file '{}': {}", path_to_quoted(cue_path), parsed.error()));
  }
  VelmoCue cue{std::move(*parsed), cue_path};

  std::optional<std::string> genre;
  for (const auto& [key, value] : cue.sheet.rem) {
    if (key == "GENRE") {
      genre = value;
      break;
    }
  }

  // Each FILE entry is decoded, cut and analysed before the next one is
  // decoded, so only one entry's samples are held at a time; the results come
  // out in the same order as decoding every entry first would give.
  std::vector<Result<Song>> results;
  // Every track gives a result: a sheet without any, and tracks without
  // audio to cut them from, are failures that update shows and retries.
  if (cue.sheet.track_count() == 0) {
    results.push_back(analysis_error("CUE sheet holds no track that can be read."));
    return results;
  }
  for (const auto& track : cue.sheet.tracks_without_file) {
    results.push_back(analysis_error(fmt::format("CUE track {} has no FILE line that can be read.", track.number)));
  }
  const auto directory = cue.cue_path.parent_path();
  for (const auto& entry : cue.sheet.files) {
    if (entry.tracks.empty()) continue;
    // operator/ keeps an absolute file name as it is; with no directory part
    // the file name is used alone.
    auto audio_file_path = directory / std::filesystem::path(entry.name);
    auto decoded = FFmpeg::decode(audio_file_path);
    if (!decoded) {
      results.push_back(std::unexpected(std::move(decoded.error())));
      continue;
    }
    if (decoded->sample_array.empty()) {
      results.push_back(decoding_error("empty audio file associated to CUE sheet"));
      continue;
    }
    // The decoded file's own tags are not used: the sheet's texts name the tracks.
    VelmoCueFile file{std::move(decoded->sample_array),
                      entry.tracks,
                      cue.cue_path,
                      std::move(audio_file_path),
                      cue.sheet.title,
                      cue.sheet.performer,
                      genre};
    auto songs = file.get_songs(&Song::analyze);
    std::move(songs.begin(), songs.end(), std::back_inserter(results));
  }
  return results;
}

}  // namespace velmo
