#pragma once
// The similarity songs are compared by, as `--similarity` of playlist,
// interactive-playlist and autoqueue and the configuration's "similarity"
// name it: the 20 features (under the distance metric in force), or the
// songs' timbre models with mutual proximity (velmo/playlist/timbre_order.h).

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "velmix/config/config.h"
#include "velmix/config/library.h"
#include "velmix/error.h"
#include "velmo/playlist/choice.h"
#include "velmo/playlist/timbre_order.h"

namespace velmix {

enum class Similarity { Features, Timbre };

// The option when given, else the configuration's "similarity", else the
// features. A name other than "features" or "timbre" is an error.
Result<Similarity> similarity_in_force(const Config& config, const std::optional<std::string>& option);

// The library's timbre models, loaded once and ready to compare.
Result<std::shared_ptr<const velmo::TimbreOrder>> load_timbre_order(AppLibrary& library);

// The one warning of a run by timbre: the song it starts from has no model
// (so nothing could be chosen), and how many candidates were left out for
// want of one; each with the command that adds them. Nothing when neither.
void warn_without_timbre(bool start_without, std::size_t left_out);
// The error of a run by timbre that starts from a song without a model.
std::string start_without_timbre();

// With an order, a choice from the pool that measures by timbre from the
// song at `start` (a library path): the songs without a model are warned
// of (see warn_without_timbre) and never chosen; a start without one is
// the error start_without_timbre. Without an order, nothing changes.
Result<void> measure_by_timbre(velmo::ChoiceRequest& request, std::shared_ptr<const velmo::TimbreOrder> order,
                               const velmo::CandidatePool& pool, std::string_view start);

}  // namespace velmix
