/*
 * Holds songs as texts plus one flat array of feature values, and finds them by path. A pool is
 * filled either by the constructor, which takes a whole listing, or by below_folder, which filters
 * a listing and strips the folder from each path. Both copy the features into blocks_ through
 * block_index and then drop the analyses from the texts, so features and song read the values back
 * from blocks_. An empty prefix_ marks a whole listing, and song and find branch on it. find
 * searches by_path_, which below_folder sorts at once and a whole listing sorts at its first find.
 */
#include "velmo/playlist/pool.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "velmo/core/text.h"
#include "velmo/playlist/distance.h"

namespace velmo {
namespace {

using Field = SongCandidates::Field;

std::optional<std::string> lossy(const std::optional<std::string_view>& text) {
  if (!text) return std::nullopt;
  return to_utf8_lossy(*text);
}

// Whether a relative path names its file the one way: no empty, "." or
// ".." component.
bool plain(std::string_view rel) {
  // The text after the last "/" is checked like any other part, so "a/" and the empty path fail as
  // "a//b" does.
  for (std::size_t start = 0;;) {
    const std::size_t end = rel.find('/', start);
    const std::string_view part = rel.substr(start, end == std::string_view::npos ? end : end - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

}  // namespace

CandidatePool::CandidatePool(SongCandidates listing) : texts_(std::move(listing)) {
  // The features must be copied out before drop_analyses. They are read from texts_ because
  // listing has already been moved from.
  lay_out_features(texts_);
  texts_.drop_analyses();
}

void CandidatePool::lay_out_features(const SongCandidates& listing) {
  blocks_.assign(block_values(listing.size()), 0.0f);
  for (std::size_t k = 0; k < listing.size(); ++k) {
    const auto& values = listing.analysis(k).values();
    for (std::size_t f = 0; f < NUMBER_FEATURES; ++f) blocks_[block_index(k, f)] = values[f];
  }
}

std::optional<std::string_view> CandidatePool::relative(std::string_view path, std::string& scratch) const {
  // The quick way makes no string: with prefix_ "/music/", "/music/a/b.flac" gives a view of
  // "a/b.flac" into path itself. The result may therefore point into path or into scratch, and
  // both must outlive it.
  if (path.starts_with(prefix_) && plain(path.substr(prefix_.size()))) return path.substr(prefix_.size());
  // Written another way ("//", "/./"): compared component by component.
  const std::filesystem::path rel = std::filesystem::path(path).lexically_normal().lexically_relative(base_);
  // A path outside the folder comes out starting with "..", and the folder itself as ".", so plain
  // refuses both.
  if (rel.empty() || !plain(rel.native())) return std::nullopt;
  scratch = rel.native();
  return std::string_view(scratch);
}

Result<CandidatePool> CandidatePool::below_folder(const SongCandidates& listing, const std::filesystem::path& base,
                                                  bool spacing, bool album_gap) {
  CandidatePool pool;
  pool.base_ = base.lexically_normal();
  // "/music/" has no filename after normalizing, and parent_path turns it into "/music". The root
  // "/" has no relative part and stays as it is.
  if (!pool.base_.has_filename() && pool.base_.has_relative_path()) pool.base_ = pool.base_.parent_path();
  pool.prefix_ = pool.base_.native();
  if (!pool.prefix_.ends_with('/')) pool.prefix_ += '/';
  SongCandidates::Kept kept{};
  kept[Field::PATH] = kept[Field::ARTIST] = kept[Field::TITLE] = kept[Field::CUE_PATH] = true;
  kept[Field::ALBUM_ARTIST] = spacing;
  kept[Field::ALBUM] = album_gap;
  pool.texts_ = SongCandidates(kept);

  // The songs kept, first counted, so that the lists are made once at
  // their size: a list that doubles as it grows holds half as much again.
  std::string scratch;
  std::vector<bool> below(listing.size(), false);
  std::size_t count = 0;
  for (std::size_t i = 0; i < listing.size(); ++i) {
    below[i] = pool.relative(listing.path(i), scratch).has_value();
    if (below[i]) ++count;
  }
  // Keeping the count below the largest Index also lets loops that compare an Index with size()
  // end.
  if (count >= std::numeric_limits<Index>::max()) return provider_error("the library is too large to hold");
  pool.texts_.reserve(count);
  pool.blocks_.assign(block_values(count), 0.0f);
  // i walks the listing and k the kept songs, so texts and features stay in step: with songs 0 and
  // 2 kept, song 2's values go to position 1.
  for (std::size_t i = 0, k = 0; i < listing.size(); ++i) {
    if (!below[i]) continue;
    SongCandidates::Texts texts = listing.texts(i);
    texts[Field::PATH] = pool.relative(*texts[Field::PATH], scratch);
    pool.texts_.append(texts, listing.duration(i), 0);
    const auto& values = listing.analysis(i).values();
    for (std::size_t f = 0; f < NUMBER_FEATURES; ++f) pool.blocks_[block_index(k, f)] = values[f];
    ++k;
  }
  pool.texts_.drop_analyses();
  // Sorting here means that a later find on this pool writes no member.
  pool.index_paths();
  return pool;
}

std::string CandidatePool::path(Index i) const { return prefix_ + std::string(texts_.path(i)); }

FeatureVector CandidatePool::features(Index i) const {
  FeatureVector v(static_cast<Eigen::Index>(NUMBER_FEATURES));
  for (std::size_t f = 0; f < NUMBER_FEATURES; ++f) v[static_cast<Eigen::Index>(f)] = blocks_[block_index(i, f)];
  return v;
}

LibrarySong CandidatePool::song(Index i) const {
  LibrarySong out;
  if (prefix_.empty()) {
    out = texts_.song(i);
  } else {
    const SongCandidates::Texts t = texts_.texts(i);
    Song& s = out.song;
    s.path = path(i);
    s.artist = lossy(t[Field::ARTIST]);
    s.title = lossy(t[Field::TITLE]);
    s.album_artist = lossy(t[Field::ALBUM_ARTIST]);
    s.album = lossy(t[Field::ALBUM]);
    if (t[Field::CUE_PATH]) s.cue_info = CueInfo{std::string(*t[Field::CUE_PATH]), std::string()};
    s.duration = texts_.duration(i);
  }
  // The texts no longer carry an analysis, so both branches take the features from blocks_.
  for (std::size_t f = 0; f < NUMBER_FEATURES; ++f) out.song.analysis.at(f) = blocks_[block_index(i, f)];
  return out;
}

void CandidatePool::index_paths() const {
  by_path_.resize(size());
  for (Index k = 0; k < size(); ++k) by_path_[k] = k;
  // Only the indices are sorted; the texts stay where they are, so Index values handed out earlier
  // remain valid.
  std::ranges::sort(by_path_, {}, [&](Index k) { return texts_.path(k); });
  indexed_ = true;
}

std::optional<CandidatePool::Index> CandidatePool::find(std::string_view path) const {
  if (!indexed_) index_paths();
  std::string scratch;
  std::optional<std::string_view> wanted = path;
  if (!prefix_.empty()) wanted = relative(path, scratch);
  if (!wanted) return std::nullopt;
  auto it = std::ranges::lower_bound(by_path_, *wanted, {}, [&](Index i) { return texts_.path(i); });
  // lower_bound stops at the first path not less than the wanted one, which may be a different
  // path, hence the comparison.
  if (it == by_path_.end() || texts_.path(*it) != *wanted) return std::nullopt;
  return *it;
}

}  // namespace velmo
