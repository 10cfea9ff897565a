#include "velmo/analysis/cue_songs.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <map>

#include "velmo/analysis/ffmpeg.h"
#include "velmo/core/text.h"
#include "velmo/cue/cue.h"
#include "velmo/decode/ffmpeg.h"

namespace velmo {
namespace {

std::optional<std::string> first_genre(const CueSheet& sheet) {
  for (const auto& [key, value] : sheet.rem) {
    if (key == "GENRE") return value;
  }
  return std::nullopt;
}

// The audio a sheet's tracks are cut from, decoded; a file without samples
// is a failure of its tracks as one that cannot be decoded is.
Result<PreAnalyzedSong> decode_sheet_audio(const std::filesystem::path& audio, AnalysisContext& context) {
  auto decoded = ffmpeg::decode_file(audio, context.decoding());
  if (decoded && decoded->sample_array.empty()) return decoding_error("empty audio file associated to CUE sheet");
  return decoded;
}

// The tracks of a sheet a file holds, in sheet order: from its text, every
// track with or without a FILE line; without any, one per start of a cue
// sheet block.
std::vector<CueTrack> own_sheet_tracks(const ffmpeg::OwnSheet& own, const CueSheet& parsed) {
  std::vector<CueTrack> tracks = parsed.tracks_without_file;
  for (const auto& entry : parsed.files) tracks.insert(tracks.end(), entry.tracks.begin(), entry.tracks.end());
  std::ranges::stable_sort(tracks, {}, &CueTrack::position);
  if (!tracks.empty()) return tracks;
  for (std::size_t i = 0; i < own.track_starts.size(); ++i) {
    CueTrack track;
    track.number = fmt::format("{:02}", i + 1);
    track.indexes.push_back(CueIndex{1, own.track_starts[i]});
    track.position = i + 1;
    tracks.push_back(std::move(track));
  }
  return tracks;
}

// The analysis of a sheet's tracks, keeping each track's timbre model by
// its path until the tracks are made into songs (see with_models).
class TrackAnalysis {
 public:
  explicit TrackAnalysis(AnalysisContext& context) : context_(&context) {}
  TrackAnalyzer analyzer() {
    return [this](std::span<const float> samples, const std::filesystem::path& track) {
      std::optional<TimbreModel> model;
      auto analysis = analyze_samples(samples, *context_, track, &model);
      if (analysis && model) models_.insert_or_assign(track, *model);
      return analysis;
    };
  }
  // The songs, each with the model computed from its samples.
  std::vector<Result<Song>> with_models(std::vector<Result<Song>> songs) {
    for (auto& song : songs) {
      if (!song) continue;
      if (auto it = models_.find(song->path); it != models_.end()) song->timbre = it->second;
    }
    return songs;
  }

 private:
  AnalysisContext* context_;
  std::map<std::filesystem::path, TimbreModel> models_;
};

}  // namespace

Result<std::vector<Result<Song>>> VelmoCue::songs_from_sheet(const std::filesystem::path& cue_path) {
  AnalysisContext context;
  return songs_from_sheet(cue_path, context);
}

Result<std::vector<Result<Song>>> VelmoCue::songs_from_sheet(const std::filesystem::path& cue_path,
                                                             AnalysisContext& context) {
  auto parsed = read_cue_sheet(cue_path);
  if (!parsed) {
    return decoding_error(fmt::format("when opening CUE file '{}': {}", path_to_quoted(cue_path), parsed.error()));
  }
  VelmoCue cue{std::move(*parsed), cue_path};

  std::optional<std::string> genre = first_genre(cue.sheet);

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
  TrackAnalysis analysis(context);
  const TrackAnalyzer analyzer = analysis.analyzer();
  const auto directory = cue.cue_path.parent_path();
  for (const auto& entry : cue.sheet.files) {
    if (entry.tracks.empty()) continue;
    // operator/ keeps an absolute file name as it is; with no directory part
    // the file name is used alone.
    auto audio_file_path = directory / std::filesystem::path(entry.name);
    auto decoded = decode_sheet_audio(audio_file_path, context);
    if (!decoded) {
      results.push_back(std::unexpected(std::move(decoded.error())));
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
    auto songs = analysis.with_models(file.get_songs(analyzer));
    std::move(songs.begin(), songs.end(), std::back_inserter(results));
  }
  return results;
}

std::optional<std::vector<Result<Song>>> VelmoCue::songs_from_own_sheet(const std::filesystem::path& file,
                                                                        AnalysisContext& context) {
  auto own = ffmpeg::read_own_sheet(file);
  if (!own) return std::nullopt;
  const CueSheet parsed = own->text ? parse_cue_sheet(*own->text) : CueSheet{};
  std::vector<CueTrack> tracks = own_sheet_tracks(*own, parsed);
  if (tracks.empty()) return std::nullopt;

  std::vector<Result<Song>> results;
  auto decoded = decode_sheet_audio(file, context);
  if (!decoded) {
    results.push_back(std::unexpected(std::move(decoded.error())));
    return results;
  }
  auto genre = first_genre(parsed);
  TrackAnalysis analysis(context);
  VelmoCueFile cut{std::move(decoded->sample_array),
                   std::move(tracks),
                   file,
                   file,
                   parsed.title ? parsed.title : decoded->album,
                   parsed.performer ? parsed.performer : decoded->album_artist,
                   genre ? genre : decoded->genre};
  results = analysis.with_models(cut.get_songs(analysis.analyzer()));
  for (auto& result : results) {
    if (result && !result->artist) result->artist = decoded->artist;
  }
  return results;
}

}  // namespace velmo
