/*
 * Holds a list in one of two states: plain songs in songs_ while stored_ is null, packed songs in
 * stored_ once it is set, and the accessors branch on that pointer. append packs a song's kept
 * texts in field order into a block and records where they start. read_texts walks the same order
 * with the same flags to get views back, and song makes owned strings from those views. Entries
 * point straight into the blocks, so filtering moves entries and analyses while the text bytes
 * stay where they were written.
 */
#include "velmo/core/song_candidates.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "velmo/core/packed_length.h"
#include "velmo/core/text.h"

namespace velmo {

namespace {

// Texts go in blocks of this size (a song longer than that gets a block of
// its own): the list never moves what it holds, and wastes at most one
// song's texts per block.
constexpr std::size_t BLOCK_BYTES = std::size_t{1} << 20;

// A field is its length plus one as a packed length (0 for no value), then
// its bytes: a few hundred bytes of tags cost a byte of length each.
SongCandidates::Texts read_texts(const char* in, const SongCandidates::Kept& kept) {
  // A field that is not kept left no byte behind, so the flags must be the very ones append used;
  // with others, each later length would be read from the wrong place.
  SongCandidates::Texts texts;
  for (std::size_t f = 0; f < SongCandidates::FIELD_COUNT; ++f) {
    if (!kept[f]) continue;
    auto& text = texts[f];
    std::size_t n = 0;
    in = get_length(in, n);
    // Zero means absent and one means present but empty: "abc" is stored as length 4 and three
    // bytes, "" as length 1 and no bytes.
    if (n == 0) continue;
    text = std::string_view(in, n - 1);
    in += n - 1;
  }
  return texts;
}

std::optional<std::string> lossy(const std::optional<std::string_view>& text) {
  if (!text) return std::nullopt;
  return to_utf8_lossy(*text);
}

}  // namespace

struct SongCandidates::Stored {
  struct Entry {
    const char* texts;
    Duration duration;
    uint16_t features_version;
  };
  std::vector<Entry> entries;
  std::vector<Analysis> analyses;
  // Growing this vector moves the owning pointers, not the arrays, so Entry::texts stays valid.
  std::vector<std::unique_ptr<char[]>> blocks;
  Kept kept;
  char* free = nullptr;  // in the last block
  std::size_t left = 0;

  // Hands out n consecutive bytes. When the current block has too little left, its tail is given
  // up and a new block started, so one song's texts never span two blocks.
  char* room(std::size_t n) {
    if (n > left) {
      std::size_t size = std::max(n, BLOCK_BYTES);
      blocks.push_back(std::make_unique_for_overwrite<char[]>(size));
      free = blocks.back().get();
      left = size;
    }
    char* out = free;
    free += n;
    left -= n;
    return out;
  }
};

SongCandidates::SongCandidates() = default;
SongCandidates::SongCandidates(std::vector<LibrarySong> songs) : songs_(std::move(songs)) {}
SongCandidates::SongCandidates(const Kept& kept) : stored_(std::make_unique<Stored>()) {
  stored_->kept = kept;
  // path and song read the path without testing for it, so the caller's flag is overridden here.
  stored_->kept[PATH] = true;
}
SongCandidates::SongCandidates(SongCandidates&&) noexcept = default;
SongCandidates& SongCandidates::operator=(SongCandidates&&) noexcept = default;
SongCandidates::~SongCandidates() = default;

SongCandidates::operator std::vector<LibrarySong>() && { return std::move(*this).to_songs(); }

std::vector<LibrarySong> SongCandidates::to_songs() && {
  if (!stored_) return std::move(songs_);
  std::vector<LibrarySong> out;
  out.reserve(size());
  for (std::size_t i = 0; i < size(); ++i) out.push_back(song(i));
  // Releases the blocks, which ends every view handed out by texts or path; the songs in out own
  // their strings.
  stored_.reset();
  return out;
}

std::unique_ptr<SongCandidates::Stored> SongCandidates::all_kept() {
  auto stored = std::make_unique<Stored>();
  stored->kept.fill(true);
  return stored;
}

void SongCandidates::reserve(std::size_t songs) {
  // A list made by default has no stored state yet; whichever of reserve and append comes first
  // creates it, with every field kept.
  if (!stored_) stored_ = all_kept();
  stored_->entries.reserve(songs);
  stored_->analyses.reserve(songs);
}

void SongCandidates::append(const Texts& texts, Duration duration, uint16_t features_version) {
  if (!stored_) stored_ = all_kept();
  const Kept& kept = stored_->kept;
  // The first pass sizes exactly what the second writes, so both must treat fields alike: an
  // absent kept field costs one byte, a three-byte text length_bytes(4) + 3.
  std::size_t bytes = 0;
  for (std::size_t f = 0; f < FIELD_COUNT; ++f) {
    if (kept[f]) bytes += texts[f] ? length_bytes(texts[f]->size() + 1) + texts[f]->size() : 1;
  }
  char* start = stored_->room(bytes);
  char* out = start;
  for (std::size_t f = 0; f < FIELD_COUNT; ++f) {
    if (!kept[f]) continue;
    const auto& text = texts[f];
    out = put_length(out, text ? text->size() + 1 : 0);
    // An empty view may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (text && !text->empty()) {
      std::memcpy(out, text->data(), text->size());
      out += text->size();
    }
  }
  // Entries and analyses grow together, so one index serves both.
  stored_->entries.push_back({start, duration, features_version});
  stored_->analyses.emplace_back();
}

std::size_t SongCandidates::size() const { return stored_ ? stored_->entries.size() : songs_.size(); }

const Analysis& SongCandidates::analysis(std::size_t i) const {
  return stored_ ? stored_->analyses[i] : songs_[i].song.analysis;
}

Analysis& SongCandidates::analysis(std::size_t i) { return stored_ ? stored_->analyses[i] : songs_[i].song.analysis; }

void SongCandidates::drop_analyses() {
  // Swapping with a temporary gives the memory back, where clear would keep the capacity. The
  // empty vector then tells keep_only and song that there are no features to move or copy.
  if (stored_) std::vector<Analysis>().swap(stored_->analyses);
}

std::string_view SongCandidates::path(std::size_t i) const {
  if (!stored_) return songs_[i].song.path.native();
  // The path is the first field and always kept, so its length sits at the very start of the texts
  // and no other field has to be walked.
  std::size_t n = 0;
  const char* text = get_length(stored_->entries[i].texts, n);
  return std::string_view(text, n - 1);
}

SongCandidates::Texts SongCandidates::texts(std::size_t i) const {
  if (stored_) return read_texts(stored_->entries[i].texts, stored_->kept);
  const Song& song = songs_[i].song;
  auto view = [](const std::optional<std::string>& text) -> std::optional<std::string_view> {
    if (!text) return std::nullopt;
    return std::string_view(*text);
  };
  Texts out;
  out[PATH] = song.path.native();
  out[ARTIST] = view(song.artist);
  out[TITLE] = view(song.title);
  out[ALBUM] = view(song.album);
  out[ALBUM_ARTIST] = view(song.album_artist);
  out[TRACK_NUMBER] = view(song.track_number);
  out[GENRE] = view(song.genre);
  if (song.cue_info) {
    out[CUE_PATH] = song.cue_info->cue_path.native();
    out[AUDIO_FILE_PATH] = song.cue_info->audio_file_path.native();
  }
  return out;
}

Duration SongCandidates::duration(std::size_t i) const {
  return stored_ ? stored_->entries[i].duration : songs_[i].song.duration;
}

void SongCandidates::keep_only(const std::vector<bool>& keep) {
  // Closes the gaps in place: with flags 1, 0, 1, item 2 moves to position 1 and the size becomes
  // 2. kept never passes i, so nothing unread is overwritten. Texts of dropped songs stay in their
  // blocks until the stored state goes.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < size(); ++i) {
    if (!keep[i]) continue;
    // Skips moving a song onto itself, which could lose its contents.
    if (kept != i) {
      if (stored_) {
        stored_->entries[kept] = stored_->entries[i];
        if (!stored_->analyses.empty()) stored_->analyses[kept] = stored_->analyses[i];
      } else {
        songs_[kept] = std::move(songs_[i]);
      }
    }
    ++kept;
  }
  if (stored_) {
    stored_->entries.resize(kept);
    if (!stored_->analyses.empty()) stored_->analyses.resize(kept);
  } else {
    songs_.resize(kept);
  }
}

LibrarySong SongCandidates::song(std::size_t i) const {
  if (!stored_) return songs_[i];
  const Stored::Entry& entry = stored_->entries[i];
  const Texts texts = read_texts(entry.texts, stored_->kept);
  LibrarySong out;
  Song& song = out.song;
  song.path = std::string(*texts[PATH]);
  song.artist = lossy(texts[ARTIST]);
  song.title = lossy(texts[TITLE]);
  song.album = lossy(texts[ALBUM]);
  song.album_artist = lossy(texts[ALBUM_ARTIST]);
  song.track_number = lossy(texts[TRACK_NUMBER]);
  song.genre = lossy(texts[GENRE]);
  song.duration = entry.duration;
  if (!stored_->analyses.empty()) song.analysis = stored_->analyses[i];
  song.features_version = entry.features_version;
  // The cue path alone decides whether there is cue info; an absent audio path becomes an empty
  // one.
  if (texts[CUE_PATH]) {
    song.cue_info = CueInfo{std::string(*texts[CUE_PATH]), std::string(texts[AUDIO_FILE_PATH].value_or(""))};
  }
  // Checked when appended; a text that did not parse would give a
  // discarded value rather than an exception.
  if (texts[EXTRA_INFO]) out.extra_info = nlohmann::json::parse(*texts[EXTRA_INFO], nullptr, false);
  return out;
}

LibrarySong SongCandidates::take(std::size_t i) {
  if (!stored_) return std::move(songs_[i]);
  // A stored song is built afresh from its texts, so its entry stays intact.
  return song(i);
}

}  // namespace velmo
