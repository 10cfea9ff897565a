/*
 * Builds the autoqueue settings in two layers: the configuration's object is applied over the
 * defaults, then the command line over the result, so an option beats the file. Option texts are
 * first turned into JSON values, so both layers pass through the same range checks and differ
 * mainly in the name an error shows. Each helper returns a value or an error, and the first error
 * ends the whole resolution. Settings are written one by one into a shared struct, which is handed
 * out only when both layers succeed.
 */
#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <utility>

#include "velmix/options/number.h"
#include "velmix/options/settings.h"

namespace velmix {
namespace {

// The largest number of seconds a setting may hold (a year).
constexpr double kMaxSeconds = 366.0 * 24 * 3600;

// The upper bound comes from the caller because its unit varies: seconds for the debounce, hours
// or days for the history. The bound also keeps the later multiplication and rounding to an
// integer within range.
Result<double> non_negative(const nlohmann::json& value, const std::string& name, double max) {
  if (!value.is_number()) return error(fmt::format("invalid value for {}: {}, expected a number", name, value.dump()));
  double v = value.get<double>();
  // The finite test is needed on its own: NaN compares false with both bounds and would otherwise
  // pass.
  if (!std::isfinite(v) || v < 0 || v > max) {
    return error(fmt::format("invalid value for {}: {}, expected a number from 0 to {}", name, value.dump(), max));
  }
  return v;
}

Result<std::size_t> whole(const nlohmann::json& value, const std::string& name, std::size_t min) {
  // JSON keeps whole numbers as signed or unsigned, so the sign is tested on the signed value
  // before anything is read as unsigned. A number with a decimal point is another JSON type and is
  // refused even when its value is whole: 5 passes, 5.0 does not.
  if (!value.is_number_integer() || (!value.is_number_unsigned() && value.get<int64_t>() < 0) ||
      value.get<uint64_t>() < min || value.get<uint64_t>() > std::numeric_limits<uint32_t>::max()) {
    return error(fmt::format("invalid value for {}: {}, expected a whole number from {} to {}", name, value.dump(), min,
                             std::numeric_limits<uint32_t>::max()));
  }
  return static_cast<std::size_t>(value.get<uint64_t>());
}

Result<bool> boolean(const nlohmann::json& value, const std::string& name) {
  if (!value.is_boolean())
    return error(fmt::format("invalid value for {}: {}, expected true or false", name, value.dump()));
  return value.get<bool>();
}

Result<AutoqueueDistance> distance_setting(const nlohmann::json& value, const std::string& name) {
  // The type is tested first because `get_ref` throws on a value that is not a string.
  if (value.is_string()) {
    if (auto distance = distance_named(value.get_ref<const std::string&>())) return *distance;
  }
  return error(fmt::format("invalid value for {}: {}, expected \"euclidean\" or \"cosine\"", name, value.dump()));
}

// An option's text as a JSON number, so that one check serves both sources:
// a whole number, or a number with a decimal part as the durations of the
// rules are written.
Result<nlohmann::json> number_text(const std::string& text, const std::string& name) {
  // The whole number is tried first so that "5" stays a JSON integer. Read as seconds it would
  // become 5.0, which `whole` refuses.
  if (auto n = parse_unsigned<uint64_t>(text)) return nlohmann::json(*n);
  if (auto v = seconds_value(text)) return nlohmann::json(*v);
  // "-5" comes back as -5.0, which the range or type check of the caller then refuses, with the
  // accepted range in its message.
  if (text.starts_with('-')) {
    // A negative number is a number out of range, said as such.
    if (auto v = seconds_value(std::string_view(text).substr(1))) return nlohmann::json(-*v);
  }
  return error(fmt::format("invalid value for {}: '{}', expected a number", name, text));
}

// The history window: a number of hours, or of days when it ends in "d"
// ("14d": not again for 14 days).
Result<std::chrono::seconds> history_window(const nlohmann::json& value, const std::string& name) {
  // A plain JSON number counts hours. Only a text ending in "d" changes the unit, and a text
  // without it is an error here, so "36" in quotes is refused where 36 is taken.
  double unit = 3600;
  nlohmann::json number = value;
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    // At least two characters are required, so that "d" alone does not leave an empty number.
    if (text.size() < 2 || !text.ends_with('d')) {
      return error(
          fmt::format("invalid value for {}: {}, expected a number of hours or of days (\"14d\")", name, value.dump()));
    }
    auto n = number_text(text.substr(0, text.size() - 1), name);
    if (!n) return std::unexpected(std::move(n.error()));
    number = *n;
    unit = 24 * 3600;
  }
  // The limit is a year in the unit at hand: 8784 for hours, 366 for days.
  auto v = non_negative(number, name, kMaxSeconds / unit);
  if (!v) return std::unexpected(std::move(v.error()));
  // Rounded to the nearest second: 1.5 hours give 5400 s, "14d" gives 14 * 86400 = 1209600 s.
  return std::chrono::seconds(std::llround(*v * unit));
}

// A radio's names: one name, or a list of them; none empty.
Result<std::vector<std::string>> radio_names(const nlohmann::json& value, const std::string& name) {
  const auto bad = [&] {
    return error(fmt::format("invalid value for {}: {}, expected a name or a list of names", name, value.dump()));
  };
  std::vector<std::string> out;
  // A single value is wrapped in a list of one, so both forms share the loop. An empty list passes
  // and gives no names.
  for (const nlohmann::json& item : value.is_array() ? value : nlohmann::json::array({value})) {
    if (!item.is_string() || item.get_ref<const std::string&>().empty()) return bad();
    out.push_back(item.get<std::string>());
  }
  return out;
}

// A failure returns at once and leaves `s` partly filled, so the caller must drop it. Keys that
// match no branch are skipped without an error.
Result<void> apply_file(const nlohmann::json& file, AutoqueueSettings& s) {
  auto key = [](const char* k) { return fmt::format("\"{}\" in the configuration's \"autoqueue\"", k); };
  for (const auto& [name, value] : file.items()) {
    if (name == "ahead") {
      auto v = whole(value, key("ahead"), 1);
      if (!v) return std::unexpected(std::move(v.error()));
      s.ahead = *v;
    } else if (name == "debounce") {
      auto v = non_negative(value, key("debounce"), kMaxSeconds);
      if (!v) return std::unexpected(std::move(v.error()));
      // Kept in whole milliseconds: 0.25 s becomes 250.
      s.debounce = std::chrono::milliseconds(std::llround(*v * 1000));
    } else if (name == "history") {
      auto v = history_window(value, key("history"));
      if (!v) return std::unexpected(std::move(v.error()));
      s.history = *v;
    } else if (name == "history_songs") {
      auto v = whole(value, key("history_songs"), 0);
      if (!v) return std::unexpected(std::move(v.error()));
      s.history_songs = *v;
    } else if (name == "distance") {
      auto v = distance_setting(value, key("distance"));
      if (!v) return std::unexpected(std::move(v.error()));
      s.distance = *v;
    } else if (name == "from_artist" || name == "from_album" || name == "from_genre") {
      auto v = radio_names(value, key(name.c_str()));
      if (!v) return std::unexpected(std::move(v.error()));
      (name == "from_artist" ? s.from_artists : name == "from_album" ? s.from_albums : s.from_genres) = std::move(*v);
    } else if (name == "follow_last" || name == "play" || name == "no_analyze" || name == "no_learn" ||
               name == "exclude_disliked" || name == "stickers") {
      auto v = boolean(value, key(name.c_str()));
      if (!v) return std::unexpected(std::move(v.error()));
      if (name == "follow_last") s.follow_last = *v;
      if (name == "play") s.play = *v;
      // The two "no_" keys are stored inverted: true in the file turns the setting off, and false
      // turns it on.
      if (name == "no_analyze") s.analyze = !*v;
      if (name == "no_learn") s.learn = !*v;
      if (name == "exclude_disliked") s.exclude_disliked = *v;
      if (name == "stickers") s.stickers = *v;
    }
  }
  return {};
}

// Only options that were given touch `s`; the rest keep what the file or the defaults set.
Result<void> apply_args(const AutoqueueArgs& args, AutoqueueSettings& s) {
  if (args.ahead) {
    auto n = number_text(*args.ahead, "--ahead");
    // A text that is no number and a number out of range end in the same `v`, so one test below
    // handles both.
    auto v = n ? whole(*n, "--ahead", 1) : Result<std::size_t>(std::unexpected(n.error()));
    if (!v) return std::unexpected(std::move(v.error()));
    s.ahead = *v;
  }
  if (args.debounce) {
    auto n = number_text(*args.debounce, "--debounce");
    auto v = n ? non_negative(*n, "--debounce", kMaxSeconds) : Result<double>(std::unexpected(n.error()));
    if (!v) return std::unexpected(std::move(v.error()));
    s.debounce = std::chrono::milliseconds(std::llround(*v * 1000));
  }
  if (args.history) {
    // A text in days stays a JSON string for `history_window` to split. Any other text must become
    // a number here, since that function takes a string only with the "d".
    auto n = args.history->ends_with('d') ? Result<nlohmann::json>(nlohmann::json(*args.history))
                                          : number_text(*args.history, "--history");
    auto v = n ? history_window(*n, "--history") : Result<std::chrono::seconds>(std::unexpected(n.error()));
    if (!v) return std::unexpected(std::move(v.error()));
    s.history = *v;
  }
  if (args.history_songs) {
    auto n = number_text(*args.history_songs, "--history-songs");
    auto v = n ? whole(*n, "--history-songs", 0) : Result<std::size_t>(std::unexpected(n.error()));
    if (!v) return std::unexpected(std::move(v.error()));
    s.history_songs = *v;
  }
  if (args.distance) {
    auto v = distance_setting(nlohmann::json(*args.distance), "--distance");
    if (!v) {
      // The shared error is replaced because it would print the value as JSON, in double quotes.
      return error(fmt::format("invalid value for --distance: '{}', expected euclidean or cosine", *args.distance));
    }
    s.distance = *v;
  }
  if (args.follow_last) s.follow_last = true;
  for (const auto& [option, names] :
       {std::pair{"--from-artist", &args.from_artist}, std::pair{"--from-album", &args.from_album},
        std::pair{"--from-genre", &args.from_genre}}) {
    // Names are checked for all three kinds before any list is replaced.
    for (const std::string& name : *names) {
      if (name.empty()) return error(fmt::format("{} needs a name, not an empty text.", option));
    }
  }
  // Names on the command line make another radio: the configuration's
  // names go, all three kinds.
  if (!args.from_artist.empty() || !args.from_album.empty() || !args.from_genre.empty()) {
    // With artists in the file and only --from-album given, the artists are emptied and the album
    // alone remains.
    s.from_artists = args.from_artist;
    s.from_albums = args.from_album;
    s.from_genres = args.from_genre;
  }
  // These switches work in one direction: leaving one out keeps the file's choice and never
  // reverses it.
  if (args.play) s.play = true;
  if (args.no_analyze) s.analyze = false;
  if (args.no_learn) s.learn = false;
  if (args.stickers) s.stickers = true;
  // Assigned without a test, as `apply_file` never sets it.
  s.force = args.force;
  return {};
}

}  // namespace

Result<AutoqueueSettings> resolve_settings(const std::optional<nlohmann::json>& file, const AutoqueueArgs& args) {
  AutoqueueSettings s;
  if (file) {
    // A bad value in the file fails here even when an option would have replaced it.
    if (auto ok = apply_file(*file, s); !ok) return std::unexpected(std::move(ok.error()));
  }
  if (auto ok = apply_args(args, s); !ok) return std::unexpected(std::move(ok.error()));
  return s;
}

}  // namespace velmix
