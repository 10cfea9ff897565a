/*
 * Cuts one decoded audio file into the tracks of its CUE sheet and turns each into a song or an
 * error. get_songs walks the tracks, takes each one's end from the next one's start through
 * cue_start_sample, and passes the slice to the analyser; create_song then joins the result to the
 * sheet's texts. A failure becomes that track's own result, so the output keeps one entry per
 * track. The path helpers work on text alone and never touch the disk.
 */
#include "velmo/cue/cue.h"
#include "velmo/core/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>

namespace velmo {

// The float carries 24 significant bits, so past 2^24 samples a start can only fall on a multiple
// of 2, then of 4, and so on.
std::size_t cue_start_sample(Duration offset) {
  if (offset.count() <= 0) return 0;
  auto seconds = offset.count() / 1'000'000'000;
  auto nanos = offset.count() % 1'000'000'000;
  float start = (static_cast<float>(nanos) / 1e9f + static_cast<float>(seconds)) * static_cast<float>(SAMPLE_RATE);
  // 1.8e19 lies just under 2^64; converting a larger float to the integer would be undefined.
  // Written negated so that a NaN would be caught too.
  if (!(start < 1.8e19f)) return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(start);
}

Duration duration_from_secs_f32(float seconds) {
  constexpr auto max = Duration::max();
  if (!(seconds > 0.0f)) return Duration(0);
  if (std::isinf(seconds)) return max;
  // seconds = m × 2^e exactly, with m a 24-bit integer; m × 1e9 < 2^54, so the
  // product is exact in 128 bits and only the final shift rounds.
  int exponent = 0;
  // The mantissa is in [0.5, 1), so m falls in [2^23, 2^24). For 0.5 s, m = 2^23 and e = -24, and
  // the shift by 24 leaves 500,000,000 ns.
  float mantissa = std::frexp(seconds, &exponent);
  auto m = static_cast<uint64_t>(std::ldexp(mantissa, 24));
  int e = exponent - 24;
  unsigned __int128 x = static_cast<unsigned __int128>(m) * 1'000'000'000u;
  const auto limit = static_cast<unsigned __int128>(max.count());
  if (e >= 0) {
    // x is at least 2^23 × 1e9, so such a shift is far past the limit anyway, and a larger one
    // could push bits out of the 128.
    if (e >= 64) return max;
    x <<= e;
    return x > limit ? max : Duration(static_cast<int64_t>(x));
  }
  int shift = -e;
  // x is below 2^54, so the result rounds to zero here, and a shift of 128 or more, which tiny
  // floats reach, would be undefined.
  if (shift >= 127) return Duration(0);
  unsigned __int128 q = x >> shift;
  unsigned __int128 rest = x - (q << shift);
  unsigned __int128 half = static_cast<unsigned __int128>(1) << (shift - 1);
  // 2^-10 s is 976,562.5 ns, a tie that stays at the even 976,562; 3 × 2^-10 s is 2,929,687.5 ns
  // and goes up to 2,929,688.
  if (rest > half || (rest == half && (q & 1) != 0)) ++q;
  return q > limit ? max : Duration(static_cast<int64_t>(q));
}

std::filesystem::path cue_track_path(const std::filesystem::path& cue_path, std::size_t number) {
  return std::filesystem::path(fmt::format("{}/CUE_TRACK{:03}", path_to_display(cue_path), number));
}

std::optional<std::size_t> cue_track_number(const std::filesystem::path& track_path) {
  constexpr std::string_view prefix = "CUE_TRACK";
  const std::string& text = track_path.native();
  auto slash = text.rfind('/');
  std::string_view name = std::string_view(text).substr(slash == std::string::npos ? 0 : slash + 1);
  if (slash == std::string::npos || !name.starts_with(prefix)) return std::nullopt;
  name.remove_prefix(prefix.size());
  std::size_t number = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), number);
  // The digits must fill the rest of the name, and a number too large for size_t gives none.
  // Padding is not required: "CUE_TRACK7" reads as 7.
  if (name.empty() || ec != std::errc() || end != name.data() + name.size()) {
    return std::nullopt;
  }
  return number;
}

std::filesystem::path own_sheet_request(const std::filesystem::path& file) {
  // Stripping first leaves exactly one separator at the end. "/" becomes "//", which
  // is_own_sheet_request turns down.
  return std::filesystem::path(without_trailing_separators(file).native() + "/");
}

bool is_own_sheet_request(const std::filesystem::path& path) {
  const std::string& text = path.native();
  return text.size() > 1 && text.back() == '/' && text.find_first_not_of('/') != std::string::npos;
}

std::filesystem::path without_trailing_separators(const std::filesystem::path& path) {
  std::string text = path.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return std::filesystem::path(std::move(text));
}

Result<Song> VelmoCueFile::create_song(Result<Analysis> analysis, const CueTrack& track, Duration duration,
                                       std::size_t number) const {
  // A failed analysis returns before any tag is set, so the error carries no song.
  if (!analysis) return std::unexpected(std::move(analysis.error()));
  Song song;
  song.path = cue_track_path(cue_path, number);
  song.artist = track.performer;
  song.title = track.title;
  song.album = album;
  song.album_artist = album_artist;
  // The sheet's own number goes in the tag, while the path uses `number`; the two can differ.
  song.track_number = track.number;
  song.genre = genre;
  song.duration = duration;
  song.analysis = *analysis;
  song.features_version = FEATURES_VERSION;
  song.cue_info = CueInfo{cue_path, audio_file_path};
  return song;
}

std::vector<Result<Song>> VelmoCueFile::get_songs(Result<Analysis> (*analyze)(std::span<const float>)) const {
  // The capturing lambda cannot convert to a function pointer, so this picks the TrackAnalyzer
  // overload and does not call itself.
  return get_songs(
      [analyze](std::span<const float> samples, const std::filesystem::path&) { return analyze(samples); });
}

std::vector<Result<Song>> VelmoCueFile::get_songs(const TrackAnalyzer& analyze) const {
  const std::span<const float> samples(sample_array);
  std::vector<Result<Song>> results;

  // Analyses samples [start, end) as track `number`. Starts that cannot be
  // cut give an AnalysisError for that track, and the other tracks go on: a
  // start at or past the end of the samples, or one after the next track's
  // start. A next track starting past the end only shortens this track to
  // the end of the samples.
  auto add_track = [&](const CueTrack& track, std::size_t number, std::size_t start, std::size_t end) {
    if (start >= samples.size()) {
      results.push_back(create_song(
          analysis_error(fmt::format("CUE track {} starts beyond the end of its audio file.", track.number)), track,
          Duration(0), number));
      return;
    }
    if (end < start) {
      results.push_back(
          create_song(analysis_error(fmt::format("CUE track {} starts after the track that follows it.", track.number)),
                      track, Duration(0), number));
      return;
    }
    // The checks above ensure start < samples.size() and start <= end, so the subtraction cannot
    // wrap. Equal starts give an empty span, which is still analysed.
    auto span = samples.subspan(start, std::min(end, samples.size()) - start);
    auto duration = duration_from_secs_f32(static_cast<float>(span.size()) / static_cast<float>(SAMPLE_RATE));
    results.push_back(create_song(analyze(span, cue_track_path(cue_path, number)), track, duration, number));
  };

  for (std::size_t i = 0; i < tracks.size(); ++i) {
    const CueTrack& current = tracks[i];
    const CueTrack* next = i + 1 < tracks.size() ? &tracks[i + 1] : nullptr;
    const std::size_t number = current.position != 0 ? current.position : i + 1;
    std::optional<std::string> uncut;
    if (current.indexes.empty()) {
      uncut = fmt::format("CUE track {} has no INDEX line that can be read.", current.number);
    } else if (next && next->indexes.empty()) {
      uncut = fmt::format("CUE track {} cannot be cut: the track after it ({}) has no INDEX line that can be read.",
                          current.number, next->number);
    }
    if (uncut) {
      results.push_back(create_song(analysis_error(std::move(*uncut)), current, Duration(0), number));
      continue;
    }
    // Both front() calls rely on the checks above for non-empty indexes. With starts at 0, 100 and
    // 250 in 300 samples, the tracks get 100, 150 and 50 samples.
    std::size_t end = next ? cue_start_sample(next->indexes.front().offset) : samples.size();
    add_track(current, number, cue_start_sample(current.indexes.front().offset), end);
  }
  return results;
}

}  // namespace velmo
