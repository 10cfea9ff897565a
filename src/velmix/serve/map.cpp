// The map of the library: the projection, and the packed form the page
// reads.

#include "velmix/serve/map.h"

#include <Eigen/Eigenvalues>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>
#include <functional>
#include <limits>
#include <numeric>

#include "velmix/mpd/mapping.h"
#include "velmix/serve/timbre_plane.h"
#include "velmo/core/log.h"
#include "velmo/core/text.h"

namespace velmix::serve {
namespace {

using Field = velmo::SongCandidates::Field;

// The one logger of this file, fetched by name on each call.
spdlog::logger& log() { return velmo::logger("velmix::serve"); }

// The text of a field as JSON takes it: invalid UTF-8 replaced.
std::string text_of(const velmo::SongCandidates::Texts& texts, Field field) {
  // A song without the field and one whose field is empty both give an empty text, which
  // Numbering::of turns into 0.
  return texts[field] ? velmo::to_utf8_lossy(*texts[field]) : std::string();
}

// Appends the four bytes of the value as they lie in memory. The assertion stops the build on a
// big-endian machine, where the page would read every number with its bytes reversed. Floats come
// here through bit_cast.
void put32(std::string& out, std::uint32_t value) {
  static_assert(std::endian::native == std::endian::little, "the packed map is written as the machine lays it out");
  out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

// Numbers the distinct texts of one field in order of first appearance
// from 1 on (0 is a song without it) and lists them, "" first.
struct Numbering {
  // The two members move together: a text's number is its index in names. Because names starts
  // with one entry, the first text gets 1. "Rock", "Jazz", "Rock" give 1, 2, 1 and leave names as
  // "", "Rock", "Jazz".
  std::unordered_map<std::string, std::uint32_t> number;
  nlohmann::json names = nlohmann::json::array({""});

  std::uint32_t of(const std::string& text) {
    if (text.empty()) return 0;
    // names.size() is read before the push below, so it is the index the new text is about to
    // take. For a text already seen try_emplace changes nothing and the old number is returned.
    auto [it, added] = number.try_emplace(text, static_cast<std::uint32_t>(names.size()));
    if (added) names.push_back(text);
    return it->second;
  }
};

}  // namespace

std::vector<float> principal_plane(const std::vector<float>& features, std::size_t count) {
  constexpr auto kDims = static_cast<Eigen::Index>(velmo::NUMBER_FEATURES);
  std::vector<float> plane(2 * count, 0.0f);
  // The covariance is divided by count - 1, which is 0 for one song and wraps around for none, so
  // both leave here with the zeros already in place.
  if (count < 2) return plane;
  using Rows = Eigen::Matrix<float, Eigen::Dynamic, kDims, Eigen::RowMajor>;
  // A view of the caller's vector, not a copy: features must hold count full rows, one song after
  // the other, as load lays them out.
  Eigen::Map<const Rows> rows(features.data(), static_cast<Eigen::Index>(count), kDims);
  // In double: a million songs' sums would lose digits in float.
  const Eigen::RowVectorXd mean = rows.cast<double>().colwise().mean();
  // The sum is built one song at a time, so only a kDims by kDims matrix is held in double and
  // never a centred copy of all the rows.
  Eigen::MatrixXd covariance = Eigen::MatrixXd::Zero(kDims, kDims);
  for (Eigen::Index i = 0; i < rows.rows(); ++i) {
    const Eigen::RowVectorXd centred = rows.row(i).cast<double>() - mean;
    covariance.noalias() += centred.transpose() * centred;
  }
  covariance /= static_cast<double>(count - 1);
  Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> solver(covariance);
  // Eigenvalues come in increasing order: the last two columns span the plane.
  Eigen::MatrixXd axes(kDims, 2);
  // k = 0 takes the last column, the axis of greatest spread, for x; k = 1 takes the one before it
  // for y.
  for (int k = 0; k < 2; ++k) {
    Eigen::VectorXd axis = solver.eigenvectors().col(kDims - 1 - k);
    // An eigenvector is as valid with its sign turned, and the solver may give either. The
    // component largest in size decides: (-0.8, 0.6) becomes (0.8, -0.6).
    Eigen::Index largest = 0;
    axis.cwiseAbs().maxCoeff(&largest);
    if (axis(largest) < 0) axis = -axis;
    axes.col(k) = axis;
  }
  for (Eigen::Index i = 0; i < rows.rows(); ++i) {
    const Eigen::RowVector2d point = (rows.row(i).cast<double>() - mean) * axes;
    plane[2 * i] = static_cast<float>(point(0));
    plane[2 * i + 1] = static_cast<float>(point(1));
  }
  return plane;
}

// Works in a fixed order: the candidates, their order by path, their places, then the file names.
// A candidate keeps its index throughout; only order_ is sorted, and the accessors go through it
// from rank to index.
Result<std::shared_ptr<const MapSnapshot>> MapSnapshot::load(AppLibrary& library, Similarity similarity) {
  auto candidates = library.analyzed_candidates();
  if (!candidates) return std::unexpected(library_error(candidates.error(), library.config().base().database_path));
  auto map = std::make_shared<MapSnapshot>();
  map->songs_ = std::move(*candidates);
  const std::size_t count = map->songs_.size();
  // Filled with 0, 1, 2... and then sorted by the paths those indexes stand for: the paths b, a, c
  // give order_ 1, 0, 2.
  map->order_.resize(count);
  std::iota(map->order_.begin(), map->order_.end(), 0u);
  std::ranges::sort(map->order_,
                    [&](std::uint32_t a, std::uint32_t b) { return map->songs_.path(a) < map->songs_.path(b); });

  if (similarity == Similarity::Timbre) {
    // The models are read from the store as the projection goes; the
    // features are not needed.
    map->songs_.drop_analyses();
    // Must come after the sort, since it finds songs in order_ by binary search.
    auto placed = map->place_by_timbre(library);
    if (!placed) return std::unexpected(std::move(placed.error()));
  } else {
    // The projection, then the analyses go: the map keeps its two numbers.
    std::vector<float> features;
    // Row i belongs to candidate i, not to rank i, so plane_ ends up indexed by candidate, as x()
    // and y() expect.
    features.reserve(count * velmo::NUMBER_FEATURES);
    for (std::size_t i = 0; i < count; ++i) {
      const auto& values = map->songs_.analysis(i).values();
      features.insert(features.end(), values.begin(), values.end());
    }
    map->plane_ = principal_plane(features, count);
    map->placed_ = count;
    features = {};
    map->songs_.drop_analyses();
  }

  const std::filesystem::path& base = library.config().mpd_base_path;
  // One start per rank and one more for the end. The files "a.mp3" and "cd/b.mp3" make files_
  // "a.mp3cd/b.mp3" with the starts 0, 5, 13.
  map->file_starts_.reserve(count + 1);
  for (std::size_t rank = 0; rank < count; ++rank) {
    // A sheet's track is one of MPD's virtual files (x.cue/track0001);
    // a song that maps to none keeps its path, so it still shows.
    map->file_starts_.push_back(static_cast<std::uint32_t>(map->files_.size()));
    auto file = velmo_song_to_mpd(map->songs_.song(map->order_[rank]), base);
    if (file) {
      map->files_ += file->file;
    } else {
      map->files_ += map->songs_.path(map->order_[rank]);
    }
  }
  // The closing entry lets file() take the last song's length by the same subtraction as any
  // other's.
  map->file_starts_.push_back(static_cast<std::uint32_t>(map->files_.size()));
  map->files_.shrink_to_fit();
  return std::shared_ptr<const MapSnapshot>(std::move(map));
}

Result<void> MapSnapshot::place_by_timbre(AppLibrary& library) {
  const std::size_t count = songs_.size();
  // NaN marks a song as not placed until a model says otherwise; has_place() tests x alone, so x
  // and y are set together.
  plane_.assign(2 * count, std::numeric_limits<float>::quiet_NaN());
  // A model's song among the candidates, by its stored path (order_ is
  // sorted by it). A model of a song no longer analysed has none.
  auto place = [&](std::string_view path, float x, float y) {
    auto it = std::ranges::lower_bound(order_, path, {}, [&](std::uint32_t i) { return songs_.path(i); });
    if (it == order_.end() || songs_.path(*it) != path) return;
    // Counts a song only while its x is still NaN, so a path placed twice counts once and keeps
    // the later point.
    if (std::isnan(plane_[2 * *it])) ++placed_;
    plane_[2 * *it] = x;
    plane_[2 * *it + 1] = y;
  };
  auto source = [&](const std::function<void(velmo::StoredTimbre &&)>& each) -> Result<void> {
    auto read = library.each_timbre_model(each);
    if (!read) return std::unexpected(library_error(read.error(), library.config().base().database_path));
    return {};
  };
  const auto started = std::chrono::steady_clock::now();
  // The qualifier is needed: inside this method the bare name would find the method itself and not
  // the free function.
  auto placed = serve::place_by_timbre(source, place, TIMBRE_LANDMARKS, library.config().base().number_cores);
  if (!placed) return std::unexpected(std::move(placed.error()));
  log().info("{} songs placed by timbre in {:.2f} s", placed_,
             std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  // Missing models are no failure: the songs stay in the snapshot with NaN, and packed() passes
  // over them.
  if (placed_ < count) {
    log().info(
        "{} analysed song(s) without a timbre model are left out of the map; `velmix update --timbre` adds "
        "them",
        count - placed_);
  }
  return {};
}

double MapSnapshot::seconds(std::size_t rank) const {
  return std::chrono::duration<double>(songs_.duration(order_[rank])).count();
}

std::string MapSnapshot::packed() const {
  // The ranks that have a place, in order. From here on "at" is a position in this list, not a
  // rank: with ranks 0 and 2 placed, position 1 is rank 2.
  std::vector<std::uint32_t> ranks;
  ranks.reserve(placed_);
  for (std::size_t rank = 0; rank < size(); ++rank) {
    if (has_place(rank)) ranks.push_back(static_cast<std::uint32_t>(rank));
  }
  const std::size_t count = ranks.size();
  Numbering genres, artists, albums;
  // Three columns in one vector: for two songs the genres are at 0 and 1, the artists at 2 and 3,
  // the albums at 4 and 5. One loop can then write them in the order of the format.
  std::vector<std::uint32_t> numbers(3 * count);
  nlohmann::json titles = nlohmann::json::array();
  nlohmann::json files = nlohmann::json::array();
  for (std::size_t at = 0; at < count; ++at) {
    const auto texts = this->texts(ranks[at]);
    numbers[at] = genres.of(text_of(texts, Field::GENRE));
    numbers[count + at] = artists.of(text_of(texts, Field::ARTIST));
    numbers[2 * count + at] = albums.of(text_of(texts, Field::ALBUM));
    // Unlike the numbered fields, a title that is absent (null) stays apart from one that is
    // empty.
    titles.push_back(texts[Field::TITLE] ? nlohmann::json(velmo::to_utf8_lossy(*texts[Field::TITLE])) : nullptr);
    files.push_back(velmo::to_utf8_lossy(file(ranks[at])));
  }
  nlohmann::json block = {{"genres", std::move(genres.names)},
                          {"artists", std::move(artists.names)},
                          {"albums", std::move(albums.names)},
                          {"titles", std::move(titles)},
                          {"files", std::move(files)}};
  // Compact, with UTF-8 left unescaped. The text is made before the header because the header
  // carries its length in bytes.
  const std::string text = block.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);

  std::string out;
  // 16 bytes of header and six 4-byte values a song: 1000 songs take 24,016 bytes before the text.
  out.reserve(16 + 24 * count + text.size());
  out.append("VMAP");
  put32(out, 1);
  put32(out, static_cast<std::uint32_t>(count));
  put32(out, static_cast<std::uint32_t>(text.size()));
  // bit_cast keeps the float's bits; a plain conversion to an integer would drop the fraction.
  for (std::uint32_t rank : ranks) put32(out, std::bit_cast<std::uint32_t>(x(rank)));
  for (std::uint32_t rank : ranks) put32(out, std::bit_cast<std::uint32_t>(y(rank)));
  for (std::uint32_t number : numbers) put32(out, number);
  for (std::uint32_t rank : ranks) put32(out, std::bit_cast<std::uint32_t>(static_cast<float>(seconds(rank))));
  out += text;
  return out;
}

}  // namespace velmix::serve
