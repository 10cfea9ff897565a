#pragma once
// CandidatePool: the service's candidate pool, the analysed songs below
// MPD's music folder (see velmo::CandidatePool::below_folder), with the
// rules' exclusions decided once, from the stored tags, when it is made.
// Rebuilt whole when the library or the rules change. Not thread-safe.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmix/config/library.h"
#include "velmix/error.h"
#include "velmo/core/song_candidates.h"
#include "velmo/playlist/pool.h"
#include "velmo/playlist/rules.h"
#include "velmo/playlist/timbre_order.h"

namespace velmix {

// The artists (or album artists), albums and genres of a radio, matched as
// `velmix playlist --from-artist` and the others match them.
struct RadioNames {
  std::vector<std::string> artists;
  std::vector<std::string> albums;
  std::vector<std::string> genres;
};

class CandidatePool {
 public:
  using Index = velmo::CandidatePool::Index;

  CandidatePool() = default;
  // Every song analysed with the configuration's features version that
  // lies under MPD's music folder, read from the packed listing; with
  // `timbre`, their timbre models too.
  // With radio names, the songs they match are found (radio()); a name
  // matching no song leaves the pool whole and says so (radio_error()).
  static Result<CandidatePool> load(AppLibrary& library, const velmo::PlaylistRules& rules, bool timbre = false,
                                    const RadioNames& radio = {});
  // The pool of these candidates below the music folder `base`; the others
  // (which MPD could never be asked to play) are left out. The candidates
  // are only read: the caller frees them.
  static Result<CandidatePool> from_candidates(const velmo::SongCandidates& songs, const std::filesystem::path& base,
                                               const velmo::PlaylistRules& rules, const RadioNames& radio = {});

  // Leaves out, besides the songs the tag exclusions left out, those the
  // rules on marks exclude by these marks (all when the rules have none or
  // marks is null, in which case none is), and keeps the marks for the
  // choice's weighing (marks()). Replaces the marks applied before. With
  // `decided`, the marks are those of some songs only (a flag per song):
  // the others are never left out by them.
  void apply_marks(std::shared_ptr<const velmo::SongMarksByPath> marks, const velmo::PlaylistRules& rules,
                   const std::vector<bool>* decided = nullptr);
  // The marks applied last; null when none.
  const std::shared_ptr<const velmo::SongMarksByPath>& marks() const { return marks_; }

  const velmo::CandidatePool& songs() const { return songs_; }
  std::size_t size() const { return songs_.size(); }
  // How many songs of the pool the rules' exclusions leave out, and by
  // which rule (the first that matched each).
  std::size_t ruled_out() const { return report_.total_excluded(); }
  const velmo::RulesReport& ruled_out_by() const { return report_; }
  // Per song: left out by the rules' exclusions.
  const std::vector<bool>& ruled_out_songs() const { return ruled_out_; }
  // The song of a library path (the music folder, then the file); none when
  // the pool has no such song.
  std::optional<Index> find(std::string_view path) const { return songs_.find(path); }
  // The song at an index (see velmo::CandidatePool::song).
  velmo::LibrarySong song(Index i) const { return songs_.song(i); }
  velmo::FeatureVector features(Index i) const { return songs_.features(i); }
  // The songs' timbre models, when the pool was loaded with them: the
  // service then chooses by timbre, and never a song without one.
  const std::shared_ptr<const velmo::PoolTimbre>& timbre() const { return timbre_; }
  // The songs the radio names matched, whether the rules leave them out or
  // not (by timbre, those with a model), in pool order; empty without names.
  const std::vector<Index>& radio() const { return radio_; }
  // Why the radio has no songs although it has names, naming the tag that
  // matched none; none otherwise.
  const std::optional<Error>& radio_error() const { return radio_error_; }

 private:
  velmo::CandidatePool songs_;
  std::vector<bool> ruled_out_;
  velmo::RulesReport report_;
  std::shared_ptr<const velmo::PoolTimbre> timbre_;
  // What the exclusions on tags alone left out, kept to apply marks again.
  std::vector<bool> tags_ruled_out_;
  velmo::RulesReport tags_report_;
  std::shared_ptr<const velmo::SongMarksByPath> marks_;
  std::vector<Index> radio_;
  std::optional<Error> radio_error_;
};

}  // namespace velmix
