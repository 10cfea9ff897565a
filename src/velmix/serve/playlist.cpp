// The API's playlist requests, parsed and composed.

#include "velmix/serve/playlist.h"

#include <fmt/format.h>

#include <limits>
#include <set>

#include "velmix/compose/request.h"
#include "velmix/compose/seeds.h"
#include "velmix/options/distance.h"
#include "velmix/options/number.h"
#include "velmix/options/settings.h"
#include "velmo/core/text.h"

namespace velmix::serve {
namespace {

// The rule parameters, named as the configuration's "rules" names them.
constexpr const char* kRuleLists[] = {"exclude_artist", "exclude_album", "exclude_genre", "exclude_path"};
// The values stay texts here, as parse_rule_options takes them. A name added to this list or the
// one above also needs its branch in rule_number or rule_list, or it lands in their last field.
constexpr const char* kRuleNumbers[] = {"min_duration", "max_duration", "artist_gap",
                                        "album_gap",    "variety",      "random_seed"};

// Gives the field itself, for the caller to add to. Any name not tested for falls to exclude_path,
// so only names from kRuleLists may be passed.
std::vector<std::string>& rule_list(RuleArgs& rules, std::string_view name) {
  if (name == "exclude_artist") return rules.exclude_artist;
  if (name == "exclude_album") return rules.exclude_album;
  if (name == "exclude_genre") return rules.exclude_genre;
  return rules.exclude_path;
}

// As rule_list, for the names in kRuleNumbers: whatever matches no test is written to random_seed.
std::optional<std::string>& rule_number(RuleArgs& rules, std::string_view name) {
  if (name == "min_duration") return rules.min_duration;
  if (name == "max_duration") return rules.max_duration;
  if (name == "artist_gap") return rules.artist_gap;
  if (name == "album_gap") return rules.album_gap;
  if (name == "variety") return rules.variety;
  return rules.random_seed;
}

// The option's error in the parameter's words: "--min-duration" becomes
// "min_duration".
std::string in_parameter_words(std::string message, const std::string& name, const std::string& shown) {
  // Rebuilds the option's spelling from the parameter's, since the messages come from code that
  // speaks of command-line options.
  std::string option = "--" + name;
  for (char& c : option) c = c == '_' ? '-' : c;
  // Goes on after the text just put in, so that it is never searched again: with
  // "similar.min_duration" in place of "--min-duration", the next search starts 20 characters
  // further on.
  for (auto at = message.find(option); at != std::string::npos; at = message.find(option, at + shown.size())) {
    message.replace(at, option.size(), shown);
  }
  return message;
}

std::expected<bool, ApiError> flag(const std::string& name, const std::string& value) {
  // A parameter given without a value counts as true, so naming the flag is enough. The match is
  // exact: "True" is refused.
  if (value == "true" || value == "1" || value.empty()) return true;
  if (value == "false" || value == "0") return false;
  return bad(name, fmt::format("{} takes true or false, not '{}'.", name, velmo::printable(value)));
}

}  // namespace

std::expected<PlaylistAsk, ApiError> parse_playlist(Shape shape, const Params& params, const std::string& prefix) {
  // The names depend on the shape: from is unknown to a similar request, and path to a path
  // request.
  std::set<std::string> known{"n", "distance", "similarity", "seed_song", "no_deduplication", "no_rules"};
  for (const char* name : kRuleLists) known.insert(name);
  for (const char* name : kRuleNumbers) known.insert(name);
  if (shape == Shape::Similar) {
    known.insert("path");
  } else {
    known.insert({"from", "to"});
  }
  const std::set<std::string> repeatable{"exclude_artist", "exclude_album", "exclude_genre", "exclude_path", "to"};
  // The names are all checked before any value is read. The multimap runs in name order, so with
  // several faults the first name in that order is the one reported.
  for (const auto& [name, value] : params) {
    if (!known.contains(name)) {
      return bad(prefix + name, fmt::format("There is no parameter '{}' here.", velmo::printable(prefix + name)));
    }
    if (!repeatable.contains(name) && params.count(name) > 1) {
      return bad(prefix + name, fmt::format("{} is given more than once.", prefix + name));
    }
  }
  // The first value of a name, or nothing. It is used only for names that the loop above lets
  // through once, so the first is also the last.
  auto value = [&](const std::string& name) -> std::optional<std::string> {
    auto it = params.find(name);
    if (it == params.end()) return std::nullopt;
    return it->second;
  };

  PlaylistAsk ask;
  PlaylistArgs& args = ask.args;
  // 20 songs by default for a similar request and 10 for a path. The length is kept twice: as text
  // in args, and as the parsed number that make_playlist passes on.
  const std::string n = value("n").value_or(shape == Shape::Similar ? "20" : "10");
  auto length = parse_option_number(prefix + "n", n, 0, std::numeric_limits<std::size_t>::max());
  if (!length) return bad(prefix + "n", length.error().message);
  ask.length = *length;
  args.playlist_length = n;
  // When the parameter is absent, the default of PlaylistArgs stands; the same goes for similarity
  // and the flags below.
  if (auto distance = value("distance")) {
    if (!distance_named(*distance)) {
      return bad(prefix + "distance",
                 fmt::format("{}distance is 'euclidean' or 'cosine', not '{}'.", prefix, velmo::printable(*distance)));
    }
    args.distance = *distance;
  }
  if (auto similarity = value("similarity")) {
    if (*similarity != "features" && *similarity != "timbre") {
      return bad(prefix + "similarity", fmt::format("{}similarity is 'features' or 'timbre', not '{}'.", prefix,
                                                    velmo::printable(*similarity)));
    }
    // Comes after the check of the two names, so a misspelt value gets the message that lists
    // them. A path may still say 'features'.
    if (shape == Shape::Path && *similarity == "timbre") {
      return bad(prefix + "similarity", "A path runs through the 20 features: similarity timbre makes none.");
    }
    args.similarity = *similarity;
  }
  // Each name goes with the field it sets. An absent flag leaves its field untouched.
  for (auto [name, into] : {std::pair{"seed_song", &args.seed}, std::pair{"no_deduplication", &args.no_dedup},
                            std::pair{"no_rules", &args.rules.no_rules}}) {
    if (auto given = value(name)) {
      auto on = flag(prefix + name, *given);
      if (!on) return std::unexpected(on.error());
      *into = *on;
    }
  }
  // Tests the value and not the presence: seed_song=false on a path is accepted.
  if (shape == Shape::Path && args.seed) {
    return bad(prefix + "seed_song", "A path makes its own way: it takes no seed_song.");
  }

  // Each rule alone first, so that the error names its parameter.
  for (const auto& [name, text] : params) {
    // A fresh RuleArgs for each value, holding that value only, while args.rules gathers them all.
    // Two exclude_genre values are each tested alone and both end up in the list.
    RuleArgs alone;
    if (std::ranges::find_if(kRuleLists, [&](const char* n) { return name == n; }) != std::end(kRuleLists)) {
      rule_list(alone, name).push_back(text);
      rule_list(args.rules, name).push_back(text);
    } else if (std::ranges::find_if(kRuleNumbers, [&](const char* n) { return name == n; }) != std::end(kRuleNumbers)) {
      rule_number(alone, name) = text;
      rule_number(args.rules, name) = text;
    } else {
      // The other parameters have been read above or are read below.
      continue;
    }
    if (auto ok = parse_rule_options(alone); !ok) {
      return bad(prefix + name, in_parameter_words(ok.error().message, name, prefix + name));
    }
  }
  // Every rule has passed alone by now, so a failure here comes from rules taken together. It is
  // reported under min_duration, and both duration options are reworded because the message may
  // speak of either.
  if (auto ok = parse_rule_options(args.rules); !ok) {
    return bad(prefix + "min_duration",
               in_parameter_words(in_parameter_words(ok.error().message, "min_duration", prefix + "min_duration"),
                                  "max_duration", prefix + "max_duration"));
  }

  if (shape == Shape::Similar) {
    // Without path the request is still accepted, with no starting song in args and nothing in
    // ask.songs.
    if (auto path = value("path")) {
      args.from_songs.push_back(*path);
      ask.songs.emplace_back(prefix + "path", *path);
    }
  } else {
    if (auto from = value("from")) {
      args.from_songs.push_back(*from);
      ask.songs.emplace_back(prefix + "from", *from);
    }
    // Equal keys in a multimap keep the order they were inserted in, so the songs come out as they
    // were put into params.
    for (auto [it, end] = params.equal_range("to"); it != end; ++it) {
      args.to.push_back(it->second);
      ask.songs.emplace_back(prefix + "to", it->second);
    }
    // from may be left out of a path, to may not.
    if (args.to.empty()) return bad(prefix + "to", "A path needs the song it leads to: give to.");
  }
  if (!args.from_songs.empty()) args.from_song = args.from_songs.front();
  // Catches a song parameter that is present but empty: "to=" fills args.to and so gets past the
  // check above.
  for (const auto& [name, text] : ask.songs) {
    if (text.empty()) return bad(name, fmt::format("{} needs the path of a song.", name));
  }
  return ask;
}

std::expected<Params, ApiError> params_of(const nlohmann::json& object, const std::string& prefix) {
  Params out;
  // The prefix ends in a dot, which is cut off to name the object itself: "similar." is reported
  // as "similar". Without a prefix the fault is the body's.
  if (!object.is_object())
    return bad(prefix.empty() ? "body" : prefix.substr(0, prefix.size() - 1), "Give a JSON object.");
  // The unsigned test comes first because is_number_integer holds for unsigned values too, and the
  // largest of them do not fit an int64. A float goes through dump, which writes 0.5 as "0.5"
  // where std::to_string would write "0.500000".
  auto text = [](const nlohmann::json& value) -> std::optional<std::string> {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
    if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
    if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
    if (value.is_number_float()) return value.dump();
    return std::nullopt;
  };
  for (const auto& [key, value] : object.items()) {
    // A null key counts as not given. An empty list adds nothing either, so an empty to is refused
    // later by parse_playlist as missing.
    if (value.is_null()) continue;
    if (value.is_array()) {
      for (const auto& element : value) {
        auto one = text(element);
        // A null, a list or an object inside a list is refused: lists go one level deep.
        if (!one) return bad(prefix + key, fmt::format("{} takes texts or numbers.", prefix + key));
        out.emplace(key, *one);
      }
      continue;
    }
    auto one = text(value);
    if (!one) return bad(prefix + key, fmt::format("{} takes a text, a number or a list of them.", prefix + key));
    out.emplace(key, *one);
  }
  return out;
}

// The causes are joined to the message with colons, as in "message: cause: cause".
ApiError failure(const MpdClient& mpd, const Error& error) {
  std::string text = error.message;
  for (const auto& cause : error.causes) text += ": " + cause;
  return ApiError{mpd.broken() ? 503 : 409, std::move(text)};
}

// The songs are looked up before anything is composed, so that a wrong path is answered with the
// parameter's name and not as a failure of the composition.
std::expected<Composition, ApiError> make_playlist(MPDLibrary& library, MpdClient& mpd, const PlaylistAsk& ask,
                                                   bool for_queue, bool keep_queue) {
  const std::filesystem::path& base = library.library().config().mpd_base_path;
  for (const auto& [name, text] : ask.songs) {
    // Two levels of result: the outer one fails when the lookup itself does (500), the inner one
    // is empty when no song has that path (400).
    auto stored = library.library().find_song_from_path(given_path(base, text));
    if (!stored) return std::unexpected(ApiError{500, from_velmo(stored.error()).message});
    if (!*stored) {
      return bad(name, fmt::format("No analysed song has the path '{}' (give it as MPD names it, or as velmix list-db "
                                   "lists it).",
                                   velmo::printable(text)));
    }
  }
  // ask keeps the rules as texts, so they are parsed again here, then joined with the
  // configuration's.
  auto options = parse_rule_options(ask.args.rules);
  if (!options) return bad("rules", options.error().message);
  auto rules = rules_in_force(library.library().config(), *options);
  if (!rules) return bad("min_duration", rules.error().message);
  const velmo::DistanceMetricBuilder* distance = &velmo::euclidean_builder();
  if (distance_named(ask.args.distance) == Distance::Cosine) distance = &velmo::cosine_builder();
  auto timbre = timbre_order(library, ask.args);
  if (!timbre) return std::unexpected(failure(mpd, timbre.error()));
  // ask is const, so a copy takes keep_queue. It must be set before make_request reads the
  // arguments, while for_queue is set on the finished request.
  PlaylistArgs args = ask.args;
  args.keep_queue = keep_queue;
  ComposeRequest request = make_request(args, ask.length, *distance, std::move(*rules), *timbre);
  request.for_queue = for_queue;
  auto playlist = compose(library, mpd, request);
  // Stands before the check of the result, so the warning is given even when composing failed.
  if (*timbre) warn_without_timbre(**timbre);
  if (!playlist) return std::unexpected(failure(mpd, playlist.error()));
  return std::move(*playlist);
}

}  // namespace velmix::serve
