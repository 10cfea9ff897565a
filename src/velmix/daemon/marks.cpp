// The listener's marks the service's rules read, from MPD's stickers.
//
// Reading them whole takes two "sticker find", which MPD answers in about a
// second at 100,000 songs. So at each connection (and after a SIGHUP) the
// marks start out asked for song by song: the choice asks MPD for each song
// ("sticker list") as it first comes to look at it, before the rules weigh
// it, so the first top-up leaves out a disliked song and weighs ratings as
// the whole read would. The whole read follows it, between the service's
// own requests.
//
// Every sticker write wakes MPD's "sticker" event, the service's own play
// counters (--stickers) too, and the event does not say whose it was. One
// that comes while the service wrote none since the last is someone else's:
// the marks are read whole again. One that may be the service's own could
// hide someone else's change made in the same moments: the marks go back
// to being asked for song by song, which costs a top-up a round trip
// rather than a second of MPD's time after every play.

#include <optional>

#include "velmix/compose/marks.h"
#include "velmix/daemon/loop.h"
#include "velmix/mpd/mpd_library.h"

namespace velmix::service {

Result<void> Service::read_marks() {
  marks_asked_.reset();
  asked_.clear();
  if (!rules_.uses_marks()) {
    marks_.reset();
    pool_.apply_marks(nullptr, rules_);
    return {};
  }
  auto marks = marks_for_rules(*mpd_, base_, rules_, no_stickers_said_);
  if (!marks) return std::unexpected(std::move(marks.error()));
  if (!*marks) no_stickers_said_ = true;
  const std::size_t before = pool_.ruled_out();
  marks_ = std::move(*marks);
  pool_.apply_marks(marks_, rules_);
  if (marks_ && pool_.ruled_out() != before) {
    log().info("{} rated or liked songs read from MPD's stickers; {} of {} analysed songs now left out by the rules",
               marks_->size(), pool_.ruled_out(), pool_.size());
  }
  return {};
}

void Service::ask_marks_anew() {
  asked_.clear();
  marks_asked_ = rules_.uses_marks() ? std::make_shared<velmo::SongMarksByPath>() : nullptr;
  apply_marks();
}

void Service::apply_marks() {
  if (!rules_.uses_marks()) {
    pool_.apply_marks(nullptr, rules_);
  } else if (!marks_asked_) {
    pool_.apply_marks(marks_, rules_);
  } else {
    std::vector<bool> decided(pool_.size(), false);
    for (const std::string& path : asked_) {
      if (auto i = pool_.find(path)) decided[*i] = true;
    }
    pool_.apply_marks(marks_asked_, rules_, &decided);
  }
}

Result<bool> Service::ask_marks(const std::vector<CandidatePool::Index>& songs) {
  std::vector<std::string> files;
  std::vector<std::string> paths;
  for (CandidatePool::Index i : songs) {
    auto file = velmo_song_to_mpd(pool_.song(i), base_);
    if (!file) continue;
    files.push_back(std::move(file->file));
    paths.push_back(pool_.songs().path(i));
  }
  auto lists = ask_sticker_marks(*mpd_, files, sticker_names_for(rules_));
  if (!lists) return std::unexpected(std::move(lists.error()));
  if (lists->unavailable) {
    // No sticker database: the rules on marks do nothing, as with a whole read.
    if (!no_stickers_said_) say_no_stickers(*lists->unavailable);
    no_stickers_said_ = true;
    marks_asked_.reset();
    asked_.clear();
    marks_.reset();
    marks_due_ = false;
    pool_.apply_marks(nullptr, rules_);
    return false;
  }
  for (std::size_t k = 0; k < lists->songs.size(); ++k) {
    if (lists->songs[k] != velmo::SongMarks{}) (*marks_asked_)[paths[k]] = lists->songs[k];
  }
  // A song whose MPD file could not be made is never chosen: nothing to ask.
  for (CandidatePool::Index i : songs) asked_.insert(pool_.songs().path(i));
  return true;
}

Result<Choice> Service::choose_marked(ChoiceInput& in) {
  if (!marks_asked_) return choose(in);
  // The rules on marks, for one song at a time.
  const velmo::Exclusions exclusions(rules_.marks_exclusions(), pool_.songs().folder(), marks_asked_);
  std::optional<Error> failed;
  bool stickers = true;
  std::size_t asked = 0;
  // A song asked for before (by this top-up too, whose rounds each make a
  // choice of their own) is weighed by what MPD said then.
  in.admit = [&](CandidatePool::Index i) {
    if (failed || !stickers) return true;
    if (!asked_.contains(pool_.songs().path(i))) {
      if (asked == ASK_MARKS_AT_MOST) return true;
      ++asked;
      auto known = ask_marks({i});
      if (!known) {
        failed = std::move(known.error());
        return true;
      }
      stickers = *known;
      if (!stickers) return true;
    }
    return !exclusions.match(pool_.songs(), i);
  };
  Choice chosen = choose(in);
  in.admit = nullptr;
  if (failed) return std::unexpected(std::move(*failed));
  if (!stickers) return choose(in);
  apply_marks();
  if (asked < ASK_MARKS_AT_MOST) return chosen;
  // Too many songs to ask for one by one (--rated-only with few rated
  // songs): read whole, and choose again.
  marks_due_ = false;
  if (auto ok = read_marks(); !ok) return std::unexpected(std::move(ok.error()));
  return choose(in);
}

}  // namespace velmix::service
