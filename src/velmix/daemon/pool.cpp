#include "velmix/daemon/pool.h"

#include <malloc.h>

#include <algorithm>
#include <utility>

#include "velmix/compose/seeds.h"
#include "velmix/options/similarity.h"

namespace velmix {
namespace {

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

}  // namespace

Result<CandidatePool> CandidatePool::from_candidates(const velmo::SongCandidates& songs,
                                                     const std::filesystem::path& base,
                                                     const velmo::PlaylistRules& rules, const RadioNames& radio) {
  // The exclusions read every tag: they are matched on the listing, before
  // the pool keeps only what choosing compares.
  const velmo::Exclusions exclusions(exclusions_of(rules), base);
  velmo::say_unused_exclusions(rules, base, songs);
  std::vector<std::optional<velmo::ExclusionRule>> excluded(songs.size());
  if (!exclusions.empty()) {
    for (std::size_t i = 0; i < songs.size(); ++i) excluded[i] = exclusions.match(songs, i);
  }
  CandidatePool pool;
  auto kept = lift(velmo::CandidatePool::below_folder(songs, base, rules.artist_gap > 0 || rules.album_gap > 0,
                                                      rules.album_gap > 0));
  if (!kept) return std::unexpected(std::move(kept.error()));
  pool.songs_ = std::move(*kept);
  // The songs outside the folder were dropped: the flags follow the songs
  // kept, found again by their paths.
  pool.ruled_out_.assign(pool.songs_.size(), false);
  for (std::size_t i = 0; i < songs.size(); ++i) {
    if (!excluded[i]) continue;
    const auto at = pool.songs_.find(songs.path(i));
    if (!at) continue;
    pool.ruled_out_[*at] = true;
    ++pool.report_.excluded[static_cast<std::size_t>(*excluded[i])];
  }
  pool.tags_ruled_out_ = pool.ruled_out_;
  pool.tags_report_ = pool.report_;
  // Matched on the listing too, since the pool keeps no genre; the songs
  // outside the folder are never any of them.
  if (!radio.artists.empty() || !radio.albums.empty() || !radio.genres.empty()) {
    auto found = songs_of_tags(
        {radio.artists, radio.albums, radio.genres, base}, songs.size(),
        [&](const velmo::Exclusions& matches, std::size_t i) {
          return pool.songs_.find(songs.path(i)) && matches.match(songs, i).has_value();
        },
        "keep the queue near");
    if (found) {
      for (std::size_t i : *found) pool.radio_.push_back(*pool.songs_.find(songs.path(i)));
      std::ranges::sort(pool.radio_);
    } else {
      pool.radio_error_ = std::move(found.error());
    }
  }
  return pool;
}

void CandidatePool::apply_marks(std::shared_ptr<const velmo::SongMarksByPath> marks, const velmo::PlaylistRules& rules,
                                const std::vector<bool>* decided) {
  marks_ = std::move(marks);
  ruled_out_ = tags_ruled_out_;
  report_ = tags_report_;
  if (!marks_ || !rules.uses_marks()) return;
  const velmo::Exclusions exclusions(rules.marks_exclusions(), songs_.folder(), marks_);
  if (exclusions.empty()) return;
  for (Index i = 0; i < songs_.size(); ++i) {
    if (ruled_out_[i] || (decided && !(*decided)[i])) continue;
    if (const auto rule = exclusions.match(songs_, i)) {
      ruled_out_[i] = true;
      ++report_.excluded[static_cast<std::size_t>(*rule)];
    }
  }
}

Result<CandidatePool> CandidatePool::load(AppLibrary& library, const velmo::PlaylistRules& rules, bool timbre,
                                          const RadioNames& radio) {
  Result<CandidatePool> pool = [&]() -> Result<CandidatePool> {
    auto songs = lift(library.analyzed_candidates());
    if (!songs) return std::unexpected(std::move(songs.error()));
    return from_candidates(*songs, library.config().mpd_base_path, rules, radio);
  }();
  if (pool && timbre) {
    auto order = load_timbre_order(library);
    if (!order) return std::unexpected(std::move(order.error()));
    pool->timbre_ = std::make_shared<const velmo::PoolTimbre>(std::move(*order), pool->songs_);
    std::erase_if(pool->radio_, [&](Index i) { return !pool->timbre_->model(i); });
  }
  // The listing's blocks go back to the system now, not at exit.
  ::malloc_trim(0);
  return pool;
}

}  // namespace velmix
