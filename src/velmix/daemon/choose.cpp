#include "velmix/daemon/choose.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <span>
#include <unordered_map>

#include "velmix/mpd/mapping.h"
#include "velmix/mpd/mpd_library.h"
#include "velmo/playlist/choice.h"

namespace velmix {
namespace {

std::optional<CandidatePool::Index> look_up(const ChoiceInput& in, std::string_view file) {
  auto path = mpd_library_path(in.base, file);
  if (!path) return std::nullopt;
  return in.pool->find(path->native());
}

std::optional<CandidatePool::Index> index_of(const ChoiceInput& in, const std::string& file) {
  if (!in.known) return look_up(in, file);
  auto [at, added] = in.known->try_emplace(file);
  if (added) at->second = look_up(in, file);
  return at->second;
}

// A song the choice can be measured from: in the pool, and by timbre with
// a model.
std::optional<CandidatePool::Index> seed_of(const ChoiceInput& in, const std::string& file) {
  auto i = index_of(in, file);
  if (i && in.pool->timbre() && !in.pool->timbre()->model(*i)) return std::nullopt;
  return i;
}

struct Exclusions {
  std::vector<bool> hard;                  // in the queue from the current song on, or refused
  std::vector<CandidatePool::Index> soft;  // the others left out, in the order they give way
};

Exclusions exclusions(const ChoiceInput& in, const std::vector<CandidatePool::Index>& seeds) {
  Exclusions out;
  out.hard.assign(in.pool->size(), false);
  // The songs still to come are out; a song before them has played (or was
  // passed over) and gives way as the history does.
  for (const auto& entry : in.queue) {
    if (entry.pos < first_to_come(in.current)) continue;
    if (auto i = index_of(in, entry.file)) out.hard[*i] = true;
  }
  for (const auto& file : in.refused) {
    if (auto i = index_of(in, file)) out.hard[*i] = true;
  }

  // Each song held back gives way by the last time it was held back for:
  // its last play or skip; a song the service queued that left the queue
  // unseen, or one the queue passed over, counts as from the start of time.
  // Ties go to the closer song, never to the earlier path.
  constexpr int64_t kLongAgo = std::numeric_limits<int64_t>::min();
  std::unordered_map<CandidatePool::Index, int64_t> last;
  auto hold = [&](const std::string& file, int64_t when) {
    const auto i = index_of(in, file);
    if (!i || out.hard[*i]) return;
    auto [it, inserted] = last.try_emplace(*i, when);
    if (!inserted) it->second = std::max(it->second, when);
  };
  auto seconds = [](velmo::HistoryTime t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  };
  for (const auto& file : in.queued) hold(file, kLongAgo);
  for (const auto& entry : in.queue) {
    if (entry.pos < first_to_come(in.current)) hold(entry.file, kLongAgo);
  }
  for (const auto& play : in.played) hold(play.path, seconds(play.last));
  for (const auto& skip : in.skipped) hold(skip.path, seconds(skip.last));

  std::vector<velmo::FeatureVector> references;
  for (CandidatePool::Index seed : seeds) references.push_back(in.pool->features(seed));
  for (CandidatePool::Index song : in.radio) references.push_back(in.pool->features(song));
  const auto metric = in.builder->build(references);
  struct Held {
    int64_t when;
    float distance;
    CandidatePool::Index index;
  };
  std::vector<Held> held;
  held.reserve(last.size());
  for (const auto& [i, when] : last) held.push_back({when, metric->distance(in.pool->features(i)), i});
  std::ranges::sort(held, [](const Held& a, const Held& b) {
    if (a.when != b.when) return a.when < b.when;
    if (velmo::distance_less(a.distance, b.distance)) return true;
    if (velmo::distance_less(b.distance, a.distance)) return false;
    return a.index < b.index;
  });
  for (const Held& h : held) out.soft.push_back(h.index);
  return out;
}

// Why nothing at all could be added, for the log.
std::string nothing_left(const ChoiceInput& in, const Exclusions& ex) {
  const std::vector<bool>& ruled_out = in.pool->ruled_out_songs();
  std::size_t allowed = 0;
  std::size_t ahead = 0;
  for (std::size_t i = 0; i < in.pool->size(); ++i) {
    if (ruled_out[i]) continue;
    ++allowed;
    if (ex.hard[i]) ++ahead;
  }
  if (allowed == 0) {
    return fmt::format("the rules leave out every analysed song ({})", in.pool->ruled_out_by().excluded_summary());
  }
  if (in.pool->ruled_out() > 0 && ahead == allowed) {
    return fmt::format(
        "every song the rules leave in is already in the queue from the current one on ({} left out: {})",
        in.pool->ruled_out(), in.pool->ruled_out_by().excluded_summary());
  }
  if (ahead == allowed) return "every analysed song is already in the queue from the current one on";
  return "the songs left are refused by MPD or nearly the same sound as the queue's last song";
}

// The songs the spacing looks back on, oldest first: as many as the widest
// gap, of the queue's songs the pool knows and then the songs chosen so far.
std::vector<velmo::Song> before_of(const ChoiceInput& in, std::span<const CandidatePool::Index> chosen) {
  std::vector<velmo::Song> before;
  if (!in.rules) return before;
  const std::size_t window = std::max(in.rules->artist_gap, in.rules->album_gap);
  for (auto it = in.queue.rbegin(); it != in.queue.rend() && before.size() < window; ++it) {
    if (auto i = index_of(in, it->file)) before.push_back(in.pool->song(*i).song);
  }
  std::ranges::reverse(before);
  for (CandidatePool::Index i : chosen) before.push_back(in.pool->song(i).song);
  if (before.size() > window) before.erase(before.begin(), before.end() - static_cast<std::ptrdiff_t>(window));
  return before;
}

// The choice from the queue's last song on, or from the last song chosen so
// far: each song closest to the one before it (with the user's song, when it
// is a seed, every time), the near-duplicates of the song before left out,
// under the rules; the pool has left out what the exclusions exclude, so the
// spacing and the variety are what is left to apply, the queue's songs and
// those chosen counting for the gaps.
velmo::PoolChoice choice_of(const ChoiceInput& in, const std::vector<CandidatePool::Index>& seeds,
                            std::span<const CandidatePool::Index> chosen, std::vector<bool> available) {
  velmo::ChoiceRequest request;
  // With a radio, the references that stay from one song to the next are
  // its songs in place of the user's song (choose_seeds gives none then).
  std::vector<CandidatePool::Index> kept(seeds.begin() + std::min<std::size_t>(seeds.size(), 1), seeds.end());
  kept.insert(kept.end(), in.radio.begin(), in.radio.end());
  // Going on from a song chosen: measured as every song after the first is,
  // from the song before together with the references kept.
  std::vector<CandidatePool::Index> first;
  if (chosen.empty()) {
    first = seeds;
    first.insert(first.end(), in.radio.begin(), in.radio.end());
  } else {
    first = kept;
    first.insert(first.begin(), chosen.back());
  }
  for (CandidatePool::Index song : first) request.first.push_back(in.pool->features(song));
  request.follow = true;
  for (CandidatePool::Index song : kept) request.also.push_back(in.pool->features(song));
  if (const auto& timbre = in.pool->timbre()) {
    request.timbre = timbre;
    for (CandidatePool::Index song : first) request.timbre_first.push_back(*timbre->model(song));
    for (CandidatePool::Index song : kept) request.timbre_also.push_back(*timbre->model(song));
  }
  request.dedup = true;
  request.match_exclusions = false;
  if (in.stretch) request.stretch = *in.stretch;
  request.admit = in.admit;
  velmo::RulesContext context;
  context.music_folder = in.base;
  context.before = before_of(in, chosen);
  context.marks = in.pool->marks();  // the exclusions are the pool's: the marks weigh the draw
  velmo::PoolChoice choice(in.pool->songs(), *in.builder, std::move(request),
                           in.rules ? *in.rules : velmo::PlaylistRules{}, std::move(context), std::move(available));
  choice.follow(in.pool->song(chosen.empty() ? seeds.front() : chosen.back()).song);
  return choice;
}

}  // namespace

std::vector<CandidatePool::Index> choose_seeds(const ChoiceInput& in) {
  std::vector<CandidatePool::Index> seeds;
  for (auto it = in.queue.rbegin(); it != in.queue.rend(); ++it) {
    if (auto i = seed_of(in, it->file)) {
      seeds.push_back(*i);
      break;
    }
  }
  if (seeds.empty() || in.follow_last || !in.radio.empty()) return seeds;
  auto ours = [&](const MpdQueueEntry& entry) {
    return std::ranges::any_of(in.added, [&](const auto& a) { return a.id == entry.id && a.path == entry.file; });
  };
  for (auto it = in.queue.rbegin(); it != in.queue.rend(); ++it) {
    if (ours(*it)) continue;
    if (auto i = seed_of(in, it->file); i && *i != seeds.front()) seeds.push_back(*i);
    break;
  }
  return seeds;
}

std::vector<std::string> choose_songs(const ChoiceInput& in) { return choose(in).files; }

Choice choose(const ChoiceInput& in) {
  Choice out;
  std::vector<std::string>& files = out.files;
  const auto seeds = choose_seeds(in);
  if (seeds.empty() || in.need == 0) return out;
  const Exclusions ex = exclusions(in, seeds);
  const std::vector<bool>& ruled_out = in.pool->ruled_out_songs();
  // The songs chosen stay from one round to the next; each round gives way
  // to one more song held back once the last one went on, so that they come
  // in the order they give way, and to twice as many when the rules took
  // none of those given way.
  std::vector<CandidatePool::Index> chosen;  // those appended, in order
  // And those MPD has no path for, and the queue's last song, which every
  // choice goes on from: its own duplicate in the first round, and no song
  // to come back in a later one either.
  std::vector<CandidatePool::Index> taken{seeds.front()};
  std::size_t released = 0;
  for (;;) {
    std::vector<bool> available(in.pool->size(), true);
    for (std::size_t i = 0; i < available.size(); ++i) available[i] = !ex.hard[i] && !ruled_out[i];
    for (std::size_t k = released; k < ex.soft.size(); ++k) available[ex.soft[k]] = false;
    for (CandidatePool::Index i : taken) available[i] = false;
    const std::size_t had = files.size();
    velmo::PoolChoice choice = choice_of(in, seeds, chosen, std::move(available));
    while (files.size() < in.need) {
      const auto i = choice.next();
      if (!i) break;
      taken.push_back(*i);
      auto file = velmo_song_to_mpd(in.pool->song(*i), in.base);
      if (!file) continue;
      chosen.push_back(*i);
      files.push_back(std::move(file->file));
    }
    if (files.size() >= in.need) return out;
    if (released >= ex.soft.size()) {
      if (files.empty()) out.nothing_left = nothing_left(in, ex);
      return out;
    }
    released = std::min(ex.soft.size(), released + (files.size() > had ? 1 : std::max<std::size_t>(released, 1)));
  }
}

}  // namespace velmix
