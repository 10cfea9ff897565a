#include "velmix/daemon/pool.h"

#include <malloc.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "velmo/core/packed_length.h"
#include "velmo/core/text.h"
#include "velmo/playlist/distance.h"

namespace velmix {
namespace {

using Candidates = velmo::SongCandidates;
using velmo::get_length;
using velmo::length_bytes;
using velmo::put_length;

std::optional<std::string> lossy(const std::optional<std::string_view>& text) {
  if (!text) return std::nullopt;
  return velmo::to_utf8_lossy(*text);
}

// Whether a relative path names its file the one way: no empty, "." or
// ".." component.
bool plain(std::string_view rel) {
  for (std::size_t start = 0;;) {
    const std::size_t end = rel.find('/', start);
    const std::string_view part = rel.substr(start, end == std::string_view::npos ? end : end - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

// The rules with their exclusions alone: what the pool decides once.
velmo::PlaylistRules exclusions_of(const velmo::PlaylistRules& rules) {
  velmo::PlaylistRules out;
  out.exclude_artist = rules.exclude_artist;
  out.exclude_album = rules.exclude_album;
  out.exclude_genre = rules.exclude_genre;
  out.exclude_path = rules.exclude_path;
  out.min_duration = rules.min_duration;
  out.max_duration = rules.max_duration;
  return out;
}

// Closest first from a heap of (distance, index), built once.
class PoolIterator final : public velmo::SongIterator {
 public:
  PoolIterator(const CandidatePool& pool, std::vector<std::pair<float, CandidatePool::Index>> heap)
      : pool_(pool), heap_(std::move(heap)) {
    std::ranges::make_heap(heap_, after);
  }
  std::optional<velmo::LibrarySong> next() override {
    if (heap_.empty()) return std::nullopt;
    std::ranges::pop_heap(heap_, after);
    CandidatePool::Index i = heap_.back().second;
    heap_.pop_back();
    return pool_.song(i);
  }

 private:
  // The heap's top is the smallest distance; ties go to the lower index.
  static bool after(const std::pair<float, CandidatePool::Index>& a, const std::pair<float, CandidatePool::Index>& b) {
    if (velmo::distance_less(b.first, a.first)) return true;
    if (velmo::distance_less(a.first, b.first)) return false;
    return a.second > b.second;
  }
  const CandidatePool& pool_;
  std::vector<std::pair<float, CandidatePool::Index>> heap_;
};

}  // namespace

std::optional<std::string_view> CandidatePool::relative(std::string_view path, std::string& scratch) const {
  if (path.starts_with(prefix_) && plain(path.substr(prefix_.size()))) return path.substr(prefix_.size());
  // Written another way ("//", "/./"): compared component by component.
  const std::filesystem::path rel = std::filesystem::path(path).lexically_normal().lexically_relative(base_);
  if (rel.empty() || !plain(rel.native())) return std::nullopt;
  scratch = rel.native();
  return std::string_view(scratch);
}

Result<CandidatePool> CandidatePool::from_candidates(const Candidates& songs, const std::filesystem::path& base,
                                                     const velmo::PlaylistRules& rules) {
  CandidatePool pool;
  pool.base_ = base.lexically_normal();
  if (!pool.base_.has_filename() && pool.base_.has_relative_path()) pool.base_ = pool.base_.parent_path();
  pool.prefix_ = pool.base_.native();
  if (!pool.prefix_.ends_with('/')) pool.prefix_ += '/';
  const bool spaced = rules.artist_gap > 0 || rules.album_gap > 0;
  pool.kept_ = {true, true, true, spaced, rules.album_gap > 0, true};
  const velmo::Exclusions exclusions(exclusions_of(rules), base);

  // First the songs kept and the bytes they take, so that every buffer is
  // made once at its size: a buffer that doubles as it grows would hold
  // half as much again as the pool at its peak.
  std::string scratch;
  auto fields_of = [&](std::size_t i) -> std::optional<std::array<std::optional<std::string_view>, FIELD_COUNT>> {
    const Candidates::Texts t = songs.texts(i);
    auto rel = pool.relative(*t[Candidates::PATH], scratch);
    if (!rel) return std::nullopt;
    return std::array<std::optional<std::string_view>, FIELD_COUNT>{rel,
                                                                    t[Candidates::ARTIST],
                                                                    t[Candidates::TITLE],
                                                                    t[Candidates::ALBUM_ARTIST],
                                                                    t[Candidates::ALBUM],
                                                                    t[Candidates::CUE_PATH]};
  };
  std::size_t count = 0;
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < songs.size(); ++i) {
    auto fields = fields_of(i);
    if (!fields) continue;
    for (std::size_t f = 0; f < FIELD_COUNT; ++f) {
      const auto& field = (*fields)[f];
      if (pool.kept_[f]) bytes += field ? length_bytes(field->size() + 1) + field->size() : 1;
    }
    ++count;
  }
  if (bytes > std::numeric_limits<uint32_t>::max() || count >= std::numeric_limits<Index>::max()) {
    return error("the library is too large to hold");
  }

  pool.text_.resize(bytes);
  pool.starts_.resize(count);
  pool.durations_.resize(count);
  pool.blocks_.assign(velmo::block_values(count), 0.0f);
  pool.ruled_out_.assign(count, false);
  char* out = pool.text_.data();
  for (std::size_t i = 0, k = 0; i < songs.size(); ++i) {
    auto fields = fields_of(i);
    if (!fields) continue;
    pool.starts_[k] = static_cast<uint32_t>(out - pool.text_.data());
    for (std::size_t f = 0; f < FIELD_COUNT; ++f) {
      if (!pool.kept_[f]) continue;
      const auto& field = (*fields)[f];
      out = put_length(out, field ? field->size() + 1 : 0);
      if (field && !field->empty()) out = std::copy(field->begin(), field->end(), out);
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(songs.duration(i)).count();
    pool.durations_[k] = static_cast<uint32_t>(std::clamp<int64_t>(ms, 0, std::numeric_limits<uint32_t>::max()));
    const velmo::Analysis& analysis = songs.analysis(i);
    for (std::size_t f = 0; f < velmo::NUMBER_FEATURES; ++f) pool.blocks_[velmo::block_index(k, f)] = analysis.at(f);
    if (!exclusions.empty() && exclusions.match(songs, i)) {
      pool.ruled_out_[k] = true;
      ++pool.ruled_out_count_;
    }
    ++k;
  }

  pool.by_path_.resize(count);
  for (Index k = 0; k < count; ++k) pool.by_path_[k] = k;
  std::ranges::sort(pool.by_path_, {}, [&](Index k) { return *pool.texts(k)[PATH]; });
  return pool;
}

Result<CandidatePool> CandidatePool::load(AppLibrary& library, const velmo::PlaylistRules& rules) {
  Result<CandidatePool> pool = [&]() -> Result<CandidatePool> {
    auto songs = lift(library.analyzed_candidates());
    if (!songs) return std::unexpected(std::move(songs.error()));
    return from_candidates(*songs, library.config().mpd_base_path, rules);
  }();
  // The listing's blocks go back to the system now, not at exit.
  ::malloc_trim(0);
  return pool;
}

CandidatePool::Texts CandidatePool::texts(Index i) const {
  Texts texts;
  const char* in = text_.data() + starts_[i];
  for (std::size_t f = 0; f < FIELD_COUNT; ++f) {
    if (!kept_[f]) continue;
    std::size_t n = 0;
    in = get_length(in, n);
    if (n == 0) continue;
    texts[f] = std::string_view(in, n - 1);
    in += n - 1;
  }
  return texts;
}

std::optional<CandidatePool::Index> CandidatePool::find(std::string_view path) const {
  std::string scratch;
  auto wanted = relative(path, scratch);
  if (!wanted) return std::nullopt;
  auto it = std::ranges::lower_bound(by_path_, *wanted, {}, [&](Index i) { return *texts(i)[PATH]; });
  if (it == by_path_.end() || *texts(*it)[PATH] != *wanted) return std::nullopt;
  return *it;
}

velmo::FeatureVector CandidatePool::features(Index i) const {
  velmo::FeatureVector v(velmo::NUMBER_FEATURES);
  for (std::size_t f = 0; f < velmo::NUMBER_FEATURES; ++f) v[f] = blocks_[velmo::block_index(i, f)];
  return v;
}

velmo::LibrarySong CandidatePool::song(Index i) const {
  const Texts t = texts(i);
  velmo::LibrarySong out;
  velmo::Song& s = out.song;
  s.path = prefix_ + std::string(*t[PATH]);
  s.artist = lossy(t[ARTIST]);
  s.title = lossy(t[TITLE]);
  s.album_artist = lossy(t[ALBUM_ARTIST]);
  s.album = lossy(t[ALBUM]);
  if (t[CUE_PATH]) s.cue_info = velmo::CueInfo{std::string(*t[CUE_PATH]), std::string()};
  s.duration = std::chrono::milliseconds(durations_[i]);
  for (std::size_t f = 0; f < velmo::NUMBER_FEATURES; ++f) s.analysis.at(f) = blocks_[velmo::block_index(i, f)];
  return out;
}

velmo::SongIteratorPtr CandidatePool::closest(std::span<const Index> seeds, const std::vector<bool>& excluded,
                                              const velmo::DistanceMetricBuilder& builder) const {
  std::vector<velmo::FeatureVector> references;
  for (Index seed : seeds) references.push_back(features(seed));
  auto metric = builder.build(references);
  std::vector<float> distances(size());
  metric->block_distances(blocks_, distances);
  std::vector<std::pair<float, Index>> heap;
  heap.reserve(size());
  for (Index i = 0; i < size(); ++i) {
    if ((i < excluded.size() && excluded[i]) || ruled_out_[i]) continue;
    heap.emplace_back(distances[i], i);
  }
  return std::make_unique<PoolIterator>(*this, std::move(heap));
}

}  // namespace velmix
