#include "velmo/update/timbre.h"

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "velmo/analysis/batch.h"
#include "velmo/analysis/ffmpeg.h"
#include "velmo/core/log.h"
#include "velmo/cue/cue.h"
#include "velmo/descriptors/mfcc.h"

namespace velmo {
namespace {

// One piece of work: a song's file, or a CUE sheet with the tracks of it
// that lack a model.
struct Job {
  std::string path;                // the file, or the sheet
  std::set<std::string> tracks{};  // for a sheet: the tracks' paths
};

// The models of a job: the file's one, or those of the sheet's tracks that
// asked for one (a sheet's audio decoded once, its tracks cut and analysed
// as a rescan would; their features are not stored). Each failure is warned
// about and counted.
std::vector<std::pair<std::string, TimbreModel>> models_of(const Job& job, std::size_t& failures) {
  auto& log = logger("velmo_audio::library");
  std::vector<std::pair<std::string, TimbreModel>> out;
  if (job.tracks.empty()) {
    auto decoded = FFmpeg::decode(job.path);
    auto model = decoded ? timbre_model(decoded->sample_array) : Result<TimbreModel>(std::unexpected(decoded.error()));
    if (model) {
      out.emplace_back(job.path, *model);
    } else {
      log.warn("No timbre model for '{}': {}", job.path, model.error().to_string());
      ++failures;
    }
    return out;
  }
  const std::filesystem::path sheet(job.path);
  const auto songs = analyze_one_path(is_cue_path(sheet) ? sheet : own_sheet_request(sheet));
  std::set<std::string> found;
  for (const auto& song : songs) {
    if (!song || !song->timbre) continue;
    const std::string path = song->path.string();
    if (!job.tracks.contains(path)) continue;
    out.emplace_back(path, *song->timbre);
    found.insert(path);
  }
  for (const std::string& track : job.tracks) {
    if (found.contains(track)) continue;
    log.warn("No timbre model for '{}': its sheet '{}' gave none", track, job.path);
    ++failures;
  }
  return out;
}

}  // namespace

Result<TimbreSummary> add_timbre_models(Library& library, const UpdateOptions& options) {
  auto& log = logger("velmo_audio::library");
  auto paths = library.paths_without_timbre();
  if (!paths) return std::unexpected(std::move(paths.error()));
  auto tracks = library.tracks_without_timbre();
  if (!tracks) return std::unexpected(std::move(tracks.error()));
  std::vector<Job> jobs;
  for (std::string& path : *paths) jobs.push_back({std::move(path)});
  std::map<std::string, std::size_t> sheets;  // sheet to its job
  for (TrackWithoutTimbre& track : *tracks) {
    auto [at, added] = sheets.try_emplace(track.sheet, jobs.size());
    if (added) jobs.push_back({track.sheet});
    jobs[at->second].tracks.insert(std::move(track.path));
  }
  TimbreSummary summary;
  if (!jobs.empty()) {
    log.info("Computing the timbre model of {} songs\u2026", paths->size() + tracks->size());
    std::atomic<std::size_t> next{0};
    std::mutex mutex;  // guards summary and the first error
    std::optional<VelmoError> store_error;
    {
      std::vector<std::jthread> workers;
      const std::size_t threads = std::max<std::size_t>(1, std::min(options.number_cores, jobs.size()));
      for (std::size_t w = 0; w < threads; ++w) {
        workers.emplace_back([&] {
          for (std::size_t i; (i = next++) < jobs.size();) {
            std::size_t failures = 0;
            const auto models = models_of(jobs[i], failures);
            std::lock_guard lock(mutex);
            summary.failures += failures;
            for (const auto& [path, model] : models) {
              auto stored = library.store_timbre(path, model);
              if (!stored) {
                if (!store_error) store_error = stored.error();
                next = jobs.size();
                return;
              }
              ++summary.added;
            }
          }
        });
      }
    }
    if (store_error) return std::unexpected(std::move(*store_error));
    log.info("Computed {} timbre model(s). {} Failure(s).", summary.added, summary.failures);
  }
  if (auto r = library.refresh_timbre_spreads(); !r) return std::unexpected(std::move(r.error()));
  return summary;
}

}  // namespace velmo
