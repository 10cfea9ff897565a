// The similarity figures of a labelled corpus (bench/timbre_corpus.sh makes
// one), measured on velmo's own computations without a server:
//
//   timbre_measure CORPUS.tsv [CACHE]
//
// decodes and analyses every song (features and timbre model; kept in CACHE
// when given, so that a second run only compares), then prints for each way
// of comparing songs: the share of the 9 songs closest to each seed that
// carry the seed's label, the skewness of how often each song is among
// them, the share of songs never among them, and the share of re-encodings
// whose closest original is the song they were made from.
#include <fmt/format.h>
#include <sys/resource.h>

#include <Eigen/Cholesky>
#include <Eigen/Core>
#include <Eigen/LU>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <numeric>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "velmo/analysis/ffmpeg.h"
#include "velmo/core/song.h"
#include "velmo/core/timbre.h"
#include "velmo/core/timbre_space.h"
#include "velmo/descriptors/mfcc.h"
#include "velmo/playlist/distance.h"

using namespace velmo;

namespace {

// One corpus line and what its analysis gave. An entry's position in the vector is its identity
// everywhere below (song lists, matrices, spreads), so entries that fail stay in place with ok
// false instead of being removed.
struct Entry {
  std::string label;
  std::string path;
  // Position, counted from 0, of the entry this one was re-encoded from; -1 marks an original.
  // measure compares it directly with an index into the entries.
  long original = -1;
  Analysis features;
  TimbreModel timbre;
  bool ok = false;
};

// With at least ten songs every seed proposes exactly nine others, so the mean count per song is 9
// whatever the distance, and the skewness shows only how unevenly the proposals fall.
constexpr std::size_t NEIGHBOURS = 9;

// Each line holds label, path and original, separated by tabs, with "-" as the third field for an
// original. Any other third field goes to std::stol, which throws when it does not begin with a
// number.
std::vector<Entry> read_corpus(const char* file) {
  std::vector<Entry> out;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    Entry e;
    std::string original;
    std::getline(fields, e.label, '\t');
    std::getline(fields, e.path, '\t');
    std::getline(fields, original, '\t');
    e.original = original == "-" ? -1 : std::stol(original);
    out.push_back(std::move(e));
  }
  return out;
}

void analyse(std::vector<Entry>& entries) {
  // Each index is handed out once by the atomic counter, so the workers write to different entries
  // and need no lock. The counter is declared before the threads because their destructors join at
  // the end of the function while it is still in use; on return every entry is finished.
  std::atomic<std::size_t> next{0};
  std::vector<std::jthread> workers;
  for (int w = 0; w < 6; ++w) {
    workers.emplace_back([&] {
      for (std::size_t i; (i = next++) < entries.size();) {
        auto decoded = FFmpeg::decode(entries[i].path);
        if (!decoded) continue;
        auto features = Song::analyze(decoded->sample_array);
        auto timbre = timbre_model(decoded->sample_array);
        // Both results are needed: a song with only one of them keeps ok false and main leaves it
        // out of every figure.
        if (!features || !timbre) continue;
        entries[i].features = *features;
        entries[i].timbre = *timbre;
        entries[i].ok = true;
      }
    });
  }
}

// The symmetrised divergence in double precision from the full covariances,
// with the ridge velmo::pack adds (the first that makes them positive
// definite).
double exact_divergence(const TimbreModel& a, const TimbreModel& b) {
  constexpr int D = static_cast<int>(TIMBRE_COEFFICIENTS);
  using Matrix = Eigen::Matrix<double, D, D>;
  // The model stores each symmetric pair once, with the smaller index first, so (3, 1) is read
  // from (1, 3).
  auto full = [](const TimbreModel& m) {
    Matrix sigma;
    for (int i = 0; i < D; ++i)
      for (int j = 0; j < D; ++j)
        sigma(i, j) = m.covariance[triangle_index(static_cast<std::size_t>(std::min(i, j)),
                                                  static_cast<std::size_t>(std::max(i, j)))];
    // A thousandth of the mean variance, but at least 1e-6: a mean variance of 2 gives 0.002, and
    // an all-zero covariance still gets a positive diagonal.
    double ridge = std::max(1e-6, 1e-3 * sigma.trace() / D);
    // Each attempt starts again from sigma, so the ridges replace one another and do not add up.
    // The thirteenth matrix is returned whether or not it factorises, which bounds the loop.
    for (int attempt = 0;; ++attempt, ridge *= 10.0) {
      Matrix regular = sigma;
      regular.diagonal().array() += ridge;
      if (Eigen::LLT<Matrix>(regular).info() == Eigen::Success || attempt == 12) return regular;
    }
  };
  const Matrix sa = full(a), sb = full(b), ia = sa.inverse(), ib = sb.inverse();
  Eigen::Matrix<double, D, 1> delta;
  for (int i = 0; i < D; ++i)
    delta(i) = double{a.mean[static_cast<std::size_t>(i)]} - b.mean[static_cast<std::size_t>(i)];
  // Adding the two directed divergences cancels their log-determinants, leaving only traces and
  // the mean term. For equal models both traces are D and delta is 0, so 0.5 * (D + D) - D = 0;
  // the max removes a slightly negative rounding result.
  return std::max(0.0, 0.5 * ((ib * sa).trace() + (ia * sb).trace() + delta.dot((ia + ib) * delta)) - D);
}

// Records are matched to entries by position alone, so a cache belongs to one corpus in one line
// order. False, whether for a missing file, another header or a short read, makes main analyse the
// songs.
bool load_cache(const char* file, std::vector<Entry>& entries) {
  std::FILE* f = std::fopen(file, "rb");
  if (!f) return false;
  uint32_t version = 0, count = 0;
  bool good = std::fread(&version, 4, 1, f) == 1 && std::fread(&count, 4, 1, f) == 1 &&
              version == TIMBRE_VERSION_PLAIN && count == entries.size();
  for (std::size_t i = 0; good && i < entries.size(); ++i) {
    std::array<float, NUMBER_FEATURES> values{};
    uint8_t ok = 0;
    good = std::fread(&ok, 1, 1, f) == 1 && std::fread(values.data(), 4, values.size(), f) == values.size() &&
           std::fread(entries[i].timbre.mean.data(), 4, TIMBRE_COEFFICIENTS, f) == TIMBRE_COEFFICIENTS &&
           std::fread(entries[i].timbre.covariance.data(), 4, TIMBRE_TRIANGLE, f) == TIMBRE_TRIANGLE;
    // Must follow the field order and sizes of save_cache: ok byte, features, mean, covariance,
    // with the numbers in the machine's own byte order.
    entries[i].features = Analysis(values);
    entries[i].ok = ok != 0;
  }
  std::fclose(f);
  return good;
}

// Failed entries are written too, which keeps the positions aligned; a later run that loads the
// cache does not try them again. When the file cannot be opened the run goes on without a cache.
void save_cache(const char* file, const std::vector<Entry>& entries) {
  std::FILE* f = std::fopen(file, "wb");
  if (!f) return;
  uint32_t version = TIMBRE_VERSION_PLAIN, count = static_cast<uint32_t>(entries.size());
  std::fwrite(&version, 4, 1, f);
  std::fwrite(&count, 4, 1, f);
  for (const Entry& e : entries) {
    uint8_t ok = e.ok;
    std::fwrite(&ok, 1, 1, f);
    std::fwrite(e.features.values().data(), 4, NUMBER_FEATURES, f);
    std::fwrite(e.timbre.mean.data(), 4, TIMBRE_COEFFICIENTS, f);
    std::fwrite(e.timbre.covariance.data(), 4, TIMBRE_TRIANGLE, f);
  }
  std::fclose(f);
}

using Distance = std::function<float(std::size_t, std::size_t)>;

// Everything but the skewness is a fraction from 0 to 1; row turns never and reencoded into
// percentages when printing.
struct Figures {
  double share = 0, skewness = 0, never = 0, reencoded = 0;
};

// songs: the originals' indexes; reencodings: pairs (re-encoding, original).
Figures measure(const std::vector<Entry>& e, const std::vector<std::size_t>& songs,
                const std::vector<std::size_t>& reencodings, const Distance& distance) {
  Figures f;
  std::map<std::size_t, int> proposed;
  // Songs that are never proposed must have a zero here, or they would be missing from the mean,
  // the skewness and the never share.
  for (std::size_t s : songs) proposed[s] = 0;
  std::size_t same = 0, total = 0;
  for (std::size_t seed : songs) {
    std::vector<std::pair<float, std::size_t>> ranked;
    for (std::size_t c : songs)
      if (c != seed) ranked.emplace_back(distance(seed, c), c);
    // Candidates were added in corpus order and the sort is stable, so equal distances keep that
    // order and the figures repeat from run to run.
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const auto& a, const auto& b) { return distance_less(a.first, b.first); });
    for (std::size_t k = 0; k < NEIGHBOURS && k < ranked.size(); ++k) {
      same += e[ranked[k].second].label == e[seed].label;
      ++total;
      ++proposed[ranked[k].second];
    }
  }
  f.share = static_cast<double>(same) / static_cast<double>(total);
  double mean = 0, m2 = 0, m3 = 0, never = 0;
  for (auto& [s, n] : proposed) mean += n;
  mean /= static_cast<double>(proposed.size());
  for (auto& [s, n] : proposed) {
    const double d = n - mean;
    m2 += d * d;
    m3 += d * d * d;
    never += n == 0;
  }
  m2 /= static_cast<double>(proposed.size());
  m3 /= static_cast<double>(proposed.size());
  // Third central moment over the 1.5th power of the second: 0 for an even spread around the mean,
  // positive when a few songs take many proposals. Counts 0, 0, 0, 4 have mean 1, m2 = 3 and m3 =
  // 6, giving about 1.15, with never at 0.75.
  f.skewness = m3 / std::pow(m2, 1.5);
  f.never = never / static_cast<double>(proposed.size());
  std::size_t found = 0;
  for (std::size_t r : reencodings) {
    std::size_t best = songs.front();
    float best_d = INFINITY;
    // Only originals compete, so another re-encoding cannot win; on a tie the earlier song stays.
    for (std::size_t c : songs) {
      const float d = distance(r, c);
      if (distance_less(d, best_d)) best_d = d, best = c;
    }
    // When the original itself was not analysed it is not among the songs, and its re-encoding
    // counts as not found.
    found += static_cast<long>(best) == e[r].original;
  }
  f.reencoded = reencodings.empty() ? 0 : static_cast<double>(found) / static_cast<double>(reencodings.size());
  return f;
}

// Spreads of a distance over a sample of the songs (every song here).
std::vector<DistanceSpread> spreads_of(std::size_t n, const std::vector<std::size_t>& sample, const Distance& d) {
  // Filled for every entry, re-encodings included, since the mutual proximity distances look
  // spreads up by entry index.
  std::vector<DistanceSpread> out(n);
  for (std::size_t s = 0; s < n; ++s) {
    double sum = 0, sq = 0;
    std::size_t used = 0;
    for (std::size_t c : sample) {
      // A song's distance to itself would pull its mean down.
      if (c == s) continue;
      const double v = d(s, c);
      sum += v, sq += v * v, ++used;
    }
    const double m = sum / static_cast<double>(used);
    // Deviation from the mean of squares less the squared mean: distances 1 and 3 give 5 - 4 = 1.
    // The max keeps rounding from putting a negative number under the root.
    out[s] = {static_cast<float>(m),
              static_cast<float>(std::sqrt(std::max(0.0, sq / static_cast<double>(used) - m * m)))};
  }
  return out;
}

// User and system time summed over all threads of the process, so work spread over several threads
// is counted in full.
double process_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The CPU time of the 20 features and of the timbre model on the same
// decoded samples of the first songs, one song at a time (the decoding is
// left out: both share it).
void measure_cpu(const std::vector<Entry>& e, std::size_t songs) {
  double features = 0, timbre = 0, audio = 0;
  for (std::size_t i = 0; i < e.size() && i < songs; ++i) {
    auto decoded = FFmpeg::decode(e[i].path);
    // Skipped before any sum is touched, so audio and both times cover the same songs.
    if (!decoded) continue;
    audio += static_cast<double>(decoded->sample_array.size()) / SAMPLE_RATE;
    double start = process_cpu_seconds();
    (void)Song::analyze(decoded->sample_array);
    features += process_cpu_seconds() - start;
    start = process_cpu_seconds();
    (void)timbre_model(decoded->sample_array);
    timbre += process_cpu_seconds() - start;
  }
  fmt::print(
      "analysis CPU over {:.0f} s of audio: features {:.2f} s, timbre model {:.2f} s, both over features {:.3f}\n",
      audio, features, timbre, (features + timbre) / features);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: timbre_measure CORPUS.tsv [CACHE]\n");
    return 2;
  }
  std::vector<Entry> e = read_corpus(argv[1]);
  // The cache is rewritten after each analysis, which also replaces one that did not match.
  if (argc < 3 || !load_cache(argv[2], e)) {
    analyse(e);
    if (argc >= 3) save_cache(argv[2], e);
  }
  std::vector<std::size_t> songs, reencodings;
  std::map<std::string, int> labels;
  for (std::size_t i = 0; i < e.size(); ++i) {
    if (!e[i].ok) {
      std::fprintf(stderr, "not analysed: %s\n", e[i].path.c_str());
      continue;
    }
    (e[i].original < 0 ? songs : reencodings).push_back(i);
    if (e[i].original < 0) ++labels[e[i].label];
  }
  fmt::print("{} songs, {} labels, {} re-encodings\n", songs.size(), labels.size(), reencodings.size());

  std::vector<FeatureVector> vectors;
  std::vector<TimbreModel> models;
  for (const Entry& x : e) {
    // Entries that failed are added as well, to keep vectors and models aligned with the entry
    // indexes.
    vectors.push_back(x.features.as_arr1());
    models.push_back(x.timbre);
  }
  const TimbreSpace space(models);
  const std::size_t n = e.size();
  // Row-major tables over all entries, with pair (i, j) at i * n + j; 1,000 entries take 4 MB in
  // each.
  std::vector<float> kl(n * n), log_kl(n * n);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) kl[i * n + j] = space.divergence(i, j);
    space.distances(i, std::span<float>(log_kl).subspan(i * n, n));
  }
  Distance features = [&](std::size_t a, std::size_t b) { return euclidean_distance(vectors[a], vectors[b]); };
  Distance divergence = [&](std::size_t a, std::size_t b) { return kl[a * n + b]; };
  Distance timbre = [&](std::size_t a, std::size_t b) { return log_kl[a * n + b]; };
  // Spreads hold only for the distance they were taken from, so each mutual proximity below uses
  // its own set.
  const auto fs = spreads_of(n, songs, features);
  const auto ts = spreads_of(n, songs, timbre);
  Distance features_mp = [&](std::size_t a, std::size_t b) { return mutual_proximity(features(a, b), fs[a], fs[b]); };
  Distance timbre_mp = [&](std::size_t a, std::size_t b) { return mutual_proximity(timbre(a, b), ts[a], ts[b]); };
  // Empirical mutual proximity over the whole corpus, the reference the
  // Gaussian form approximates.
  Distance empirical = [&](std::size_t a, std::size_t b) {
    const float d = divergence(a, b);
    std::size_t both = 0, m = 0;
    for (std::size_t c : songs) {
      if (c == a || c == b) continue;
      both += divergence(a, c) > d && divergence(b, c) > d;
      ++m;
    }
    // One less the share of other songs farther from both a and b than these are from each other:
    // 8 of 10 gives 0.2. Each call walks all songs, so this row costs cubic time.
    return 1.0f - static_cast<float>(both) / static_cast<float>(m);
  };

  // The same divergence worked out in double precision from the analysis's
  // own models (the ridge as velmo::pack adds it): how much the stored
  // form's half floats move the figures.
  std::vector<double> exact_log(n * n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) exact_log[i * n + j] = std::log1p(exact_divergence(models[i], models[j]));
  Distance exact = [&](std::size_t a, std::size_t b) { return static_cast<float>(exact_log[a * n + b]); };
  const auto xs = spreads_of(n, songs, exact);
  Distance exact_mp = [&](std::size_t a, std::size_t b) { return mutual_proximity(exact(a, b), xs[a], xs[b]); };
  double worst = 0.0;
  // Both sides are on the log1p scale, and the exact one is still in double precision here.
  for (std::size_t i = 0; i < n * n; ++i) worst = std::max(worst, std::abs(double{log_kl[i]} - exact_log[i]));

  auto row = [&](const std::string& name, const Distance& d) {
    const Figures f = measure(e, songs, reencodings, d);
    fmt::print("{:<36} share {:.3f}  skewness {:5.2f}  never {:4.1f} %  re-encoding {:5.1f} %\n", name, f.share,
               f.skewness, 100 * f.never, 100 * f.reencoded);
    return f;
  };
  const Figures base = row("features", features);
  row("features, mutual proximity", features_mp);
  row("timbre divergence alone", divergence);
  row("timbre, empirical mutual proximity", empirical);
  const Figures t = row("timbre (Gaussian mutual proximity)", timbre_mp);
  row("timbre in double precision, alone", exact);
  row("timbre in double precision, Gaussian MP", exact_mp);
  fmt::print("largest distance moved by the stored form: {:.4f}\n", worst);
  for (float w : {0.25f, 0.5f}) {
    // The timbre term always has weight 1: proximities 0.2 and 0.4 with w = 0.5 give 0.4.
    Distance blend = [&, w](std::size_t a, std::size_t b) { return timbre_mp(a, b) + w * features_mp(a, b); };
    row(fmt::format("timbre + {} x features, both MP", w), blend);
  }
  // Decodes again even after a cache hit, because the cache holds no samples; the audio files must
  // still be there.
  measure_cpu(e, 20);
  fmt::print("timbre share over features: {:.2f}\n", t.share / base.share);
}
