#include "velmo/update/timbre.h"

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "velmo/analysis/ffmpeg.h"
#include "velmo/core/log.h"
#include "velmo/descriptors/mfcc.h"

namespace velmo {

Result<TimbreSummary> add_timbre_models(Library& library, const UpdateOptions& options) {
  auto& log = logger("velmo_audio::library");
  auto paths = library.paths_without_timbre();
  if (!paths) return std::unexpected(std::move(paths.error()));
  TimbreSummary summary;
  if (!paths->empty()) {
    log.info("Computing the timbre model of {} songs\u2026", paths->size());
    std::atomic<std::size_t> next{0};
    std::mutex mutex;  // guards summary and the first error
    std::optional<VelmoError> store_error;
    {
      std::vector<std::jthread> workers;
      const std::size_t threads = std::max<std::size_t>(1, std::min(options.number_cores, paths->size()));
      for (std::size_t w = 0; w < threads; ++w) {
        workers.emplace_back([&] {
          for (std::size_t i; (i = next++) < paths->size();) {
            // Decode, model, store.
            const std::string& path = (*paths)[i];
            auto decoded = FFmpeg::decode(path);
            auto model = decoded ? timbre_model(decoded->sample_array) : Result<TimbreModel>(std::unexpected(decoded.error()));
            if (!model) {
              log.warn("No timbre model for '{}': {}", path, model.error().to_string());
              std::lock_guard lock(mutex);
              ++summary.failures;
              continue;
            }
            auto stored = library.store_timbre(path, *model);
            std::lock_guard lock(mutex);
            if (!stored) {
              if (!store_error) store_error = stored.error();
              next = paths->size();
              return;
            }
            ++summary.added;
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
