/*
 * Turns a choice of similarity into what a playlist request needs to measure by it. One step
 * settles the name from the configuration and the option; for timbre, the library's stored models
 * are gathered into one shared order, which is then narrowed to the candidate pool and attached to
 * the request. A null order means comparing by features and leaves the request as it was. Songs
 * without a model are reported through the log, but a start without one ends the run with an
 * error.
 */
#include "velmix/options/similarity.h"

#include "velmo/core/log.h"

namespace velmix {

Result<Similarity> similarity_in_force(const Config& config, const std::optional<std::string>& option) {
  std::string name = "features";
  if (auto it = config.other_keys.find("similarity"); it != config.other_keys.end()) {
    // A value that is not text is an error even when the option is given, while an unknown name in
    // the configuration counts only if no option replaces it.
    if (!it->is_string()) return error("The configuration's \"similarity\" must be 'features' or 'timbre'.");
    name = it->get<std::string>();
  }
  if (option) name = *option;
  if (name == "features") return Similarity::Features;
  if (name == "timbre") return Similarity::Timbre;
  if (!option) return error("The configuration's \"similarity\" must be 'features' or 'timbre'.");
  return error("Please choose a similarity, between 'features' and 'timbre'.");
}

Result<std::shared_ptr<const velmo::TimbreOrder>> load_timbre_order(AppLibrary& library) {
  // Read song by song: the stored rows are never all held beside the order.
  auto order = std::make_shared<velmo::TimbreOrder>();
  auto read = library.each_timbre_model([&](velmo::StoredTimbre&& stored) { order->add(std::move(stored)); });
  if (!read) return std::unexpected(from_velmo(read.error()));
  // Finished while still mutable: from the return on, the order is shared as const.
  order->finish();
  return std::shared_ptr<const velmo::TimbreOrder>(std::move(order));
}

void warn_without_timbre(bool start_without, std::size_t left_out) {
  auto& log = velmo::logger("velmix");
  if (start_without) {
    log.warn(
        "The song the playlist starts from has no timbre model, so no song could be chosen by timbre. "
        "`velmix update --timbre` adds it.");
  }
  if (left_out > 0) {
    log.warn("{} song(s) without a timbre model were left out. `velmix update --timbre` adds them.", left_out);
  }
}

std::string start_without_timbre() {
  return "The song to start from has no timbre model, so no song can be chosen by timbre: `velmix update --timbre` "
         "adds it.";
}

Result<void> measure_by_timbre(velmo::ChoiceRequest& request, std::shared_ptr<const velmo::TimbreOrder> order,
                               const velmo::CandidatePool& pool, std::string_view start) {
  if (!order) return {};
  auto timbre = std::make_shared<const velmo::PoolTimbre>(std::move(order), pool);
  // Checked before the warning and the assignment, so a failing start logs nothing and leaves the
  // request untouched.
  if (!timbre->model(start)) return error(start_without_timbre());
  warn_without_timbre(false, timbre->without());
  request.timbre = std::move(timbre);
  return {};
}

}  // namespace velmix
