#include "velmix/daemon/choose.h"

#include <fmt/format.h>

#include <algorithm>

#include "velmix/mpd/mapping.h"
#include "velmix/mpd/mpd_library.h"

namespace velmix {
namespace {

std::optional<CandidatePool::Index> index_of(const ChoiceInput& in, std::string_view file) {
  auto path = mpd_library_path(in.base, file);
  if (!path) return std::nullopt;
  return in.pool->find(path->native());
}

struct Exclusions {
  std::vector<bool> hard;                  // queued, refused or chosen
  std::vector<CandidatePool::Index> soft;  // history, in the order it gives way
};

Exclusions exclusions(const ChoiceInput& in) {
  Exclusions out;
  out.hard.assign(in.pool->size(), false);
  for (const auto& entry : in.queue) {
    if (auto i = index_of(in, entry.file)) out.hard[*i] = true;
  }
  for (const auto& file : in.refused) {
    if (auto i = index_of(in, file)) out.hard[*i] = true;
  }
  for (const auto& file : in.queued) {
    if (auto i = index_of(in, file)) out.soft.push_back(*i);
  }
  for (const auto& play : in.played) {
    if (auto i = index_of(in, play.path)) out.soft.push_back(*i);
  }
  for (const auto& file : in.skipped) {
    if (auto i = index_of(in, file)) out.soft.push_back(*i);
  }
  return out;
}

// The queue's songs the spacing looks back on, oldest first: as many as the
// widest gap, those the pool knows.
std::vector<velmo::Song> before_of(const ChoiceInput& in) {
  std::vector<velmo::Song> before;
  const std::size_t window = std::max(in.rules->artist_gap, in.rules->album_gap);
  for (auto it = in.queue.rbegin(); it != in.queue.rend() && before.size() < window; ++it) {
    if (auto i = index_of(in, it->file)) before.push_back(in.pool->song(*i).song);
  }
  std::ranges::reverse(before);
  return before;
}

// The candidates in the order they are taken: closest first, without the
// near-duplicates of the queue's last song (which leads, then goes), under
// the rules.
velmo::SongIteratorPtr candidates(const ChoiceInput& in, const std::vector<CandidatePool::Index>& seeds,
                                  const std::vector<bool>& excluded) {
  velmo::LibrarySong last = in.pool->song(seeds.front());
  const std::filesystem::path last_path = last.song.path;
  auto songs = velmo::dedup_playlist_custom_distance(
      velmo::chain_songs({std::move(last)}, in.pool->closest(seeds, excluded, *in.builder)), std::nullopt, *in.builder);
  // The pool has left out what the exclusions exclude (the seeds aside):
  // the spacing and the variety are what is left to apply.
  velmo::PlaylistRules rules;
  if (in.rules) {
    rules.artist_gap = in.rules->artist_gap;
    rules.album_gap = in.rules->album_gap;
    rules.variety = in.rules->variety;
    rules.random_seed = in.rules->random_seed;
  }
  if (!rules.is_default()) {
    velmo::RulesContext context;
    context.music_folder = in.base;
    context.before = before_of(in);
    // The last song is already queued: it is handed on, and counted once.
    if (!context.before.empty()) context.before.pop_back();
    context.keep = {last_path};
    songs = velmo::apply_rules(std::move(songs), rules, std::move(context));
  }
  (void)songs->next();
  return songs;
}

}  // namespace

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      out += fmt::format("\\x{:02x}", u);
    } else {
      out += c;
    }
  }
  return out;
}

std::vector<CandidatePool::Index> choose_seeds(const ChoiceInput& in) {
  std::vector<CandidatePool::Index> seeds;
  for (auto it = in.queue.rbegin(); it != in.queue.rend(); ++it) {
    if (auto i = index_of(in, it->file)) {
      seeds.push_back(*i);
      break;
    }
  }
  if (seeds.empty() || in.follow_last) return seeds;
  auto ours = [&](const MpdQueueEntry& entry) {
    return std::ranges::any_of(in.added, [&](const auto& a) { return a.id == entry.id && a.path == entry.file; });
  };
  for (auto it = in.queue.rbegin(); it != in.queue.rend(); ++it) {
    if (ours(*it)) continue;
    if (auto i = index_of(in, it->file); i && *i != seeds.front()) seeds.push_back(*i);
    break;
  }
  return seeds;
}

std::vector<std::string> choose_songs(const ChoiceInput& in) {
  std::vector<std::string> files;
  const auto seeds = choose_seeds(in);
  if (seeds.empty() || in.need == 0) return files;
  Exclusions ex = exclusions(in);
  std::size_t released = 0;
  for (;;) {
    std::vector<bool> excluded = ex.hard;
    for (std::size_t k = released; k < ex.soft.size(); ++k) excluded[ex.soft[k]] = true;
    auto songs = candidates(in, seeds, excluded);
    while (files.size() < in.need) {
      auto song = songs->next();
      if (!song) break;
      auto i = in.pool->find(song->song.path.native());
      if (!i) continue;
      ex.hard[*i] = true;
      auto file = velmo_song_to_mpd(*song, in.base);
      if (!file) continue;
      files.push_back(std::move(file->file));
    }
    if (files.size() >= in.need || released >= ex.soft.size()) return files;
    released = std::min(ex.soft.size(), released + std::max(in.need - files.size(), released));
  }
}

}  // namespace velmix
