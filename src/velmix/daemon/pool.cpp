#include "velmix/daemon/pool.h"

#include <malloc.h>

#include <algorithm>
#include <limits>

#include "velmo/playlist/distance.h"

namespace velmix {
namespace {

constexpr int kFields = 7;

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

Result<void> CandidatePool::append(const velmo::LibrarySong& song) {
  const velmo::Song& s = song.song;
  const std::string path = s.path.native();
  const std::optional<std::string>* optional[] = {&s.artist,       &s.title,        &s.album,
                                                  &s.album_artist, &s.track_number, &s.genre};
  if (text_.size() > std::numeric_limits<uint32_t>::max() - 65536) return error("the library is too large to hold");
  if (size() >= std::numeric_limits<Index>::max()) return error("the library is too large to hold");
  starts_.push_back(static_cast<uint32_t>(text_.size()));
  uint8_t present = 1;
  text_.append(path).push_back('\0');
  for (int k = 0; k < kFields - 1; ++k) {
    if (*optional[k]) {
      present |= static_cast<uint8_t>(1u << (k + 1));
      text_.append(**optional[k]);
    }
    text_.push_back('\0');
  }
  present_.push_back(present);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(s.duration).count();
  durations_.push_back(static_cast<uint32_t>(std::clamp<int64_t>(ms, 0, std::numeric_limits<uint32_t>::max())));
  const std::size_t k = size() - 1;
  if (blocks_.size() < velmo::block_values(k + 1)) blocks_.resize(velmo::block_values(k + 1), 0.0f);
  for (std::size_t i = 0; i < velmo::NUMBER_FEATURES; ++i) blocks_[velmo::block_index(k, i)] = s.analysis.at(i);
  return {};
}

void CandidatePool::finish() {
  by_path_.resize(size());
  for (Index i = 0; i < size(); ++i) by_path_[i] = i;
  std::ranges::sort(by_path_, [&](Index a, Index b) { return path(a) < path(b); });
  text_.shrink_to_fit();
  starts_.shrink_to_fit();
  present_.shrink_to_fit();
  durations_.shrink_to_fit();
  blocks_.shrink_to_fit();
}

Result<CandidatePool> CandidatePool::from_songs(std::vector<velmo::LibrarySong> songs) {
  CandidatePool pool;
  pool.starts_.reserve(songs.size());
  pool.present_.reserve(songs.size());
  pool.durations_.reserve(songs.size());
  pool.blocks_.reserve(velmo::block_values(songs.size()));
  for (auto& song : songs) {
    if (auto ok = pool.append(song); !ok) return std::unexpected(std::move(ok.error()));
    // Freed song by song, so that the list and the pool are not both whole at once.
    song = velmo::LibrarySong{};
  }
  songs = {};
  pool.finish();
  // The listing's many small blocks go back to the system now, not at exit.
  ::malloc_trim(0);
  return pool;
}

Result<CandidatePool> CandidatePool::load(AppLibrary& library) {
  auto songs = lift(library.analyzed_songs());
  if (!songs) return std::unexpected(std::move(songs.error()));
  return from_songs(std::move(*songs));
}

std::string_view CandidatePool::field(Index i, int k) const {
  const char* p = text_.data() + starts_[i];
  for (int f = 0; f < k; ++f) p += std::char_traits<char>::length(p) + 1;
  return std::string_view(p);
}

std::optional<std::string> CandidatePool::optional_field(Index i, int k) const {
  if ((present_[i] & (1u << k)) == 0) return std::nullopt;
  return std::string(field(i, k));
}

std::optional<CandidatePool::Index> CandidatePool::find(std::string_view wanted) const {
  auto it = std::ranges::lower_bound(by_path_, wanted, {}, [&](Index i) { return path(i); });
  if (it == by_path_.end() || path(*it) != wanted) return std::nullopt;
  return *it;
}

velmo::FeatureVector CandidatePool::features(Index i) const {
  velmo::FeatureVector v(velmo::NUMBER_FEATURES);
  for (std::size_t f = 0; f < velmo::NUMBER_FEATURES; ++f) v[f] = blocks_[velmo::block_index(i, f)];
  return v;
}

velmo::LibrarySong CandidatePool::song(Index i) const {
  velmo::LibrarySong out;
  velmo::Song& s = out.song;
  s.path = std::string(path(i));
  s.artist = optional_field(i, 1);
  s.title = optional_field(i, 2);
  s.album = optional_field(i, 3);
  s.album_artist = optional_field(i, 4);
  s.track_number = optional_field(i, 5);
  s.genre = optional_field(i, 6);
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
    if (i < excluded.size() && excluded[i]) continue;
    heap.emplace_back(distances[i], i);
  }
  return std::make_unique<PoolIterator>(*this, std::move(heap));
}

}  // namespace velmix
