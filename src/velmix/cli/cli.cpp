/*
 * Turns the command line into one call of a command handler and its result into the exit status.
 * The add_ functions register a CLI11 subcommand with options bound to fields of a heap-allocated
 * argument struct, and return it paired with a closure that hands that struct to the handler.
 * run_cli collects these pairs, parses argv, which fills the bound fields, then runs the closure
 * of the subcommand that was given. Registration has to come before parsing, and parsing before a
 * closure runs, since the closure reads what the parser wrote. A failed result is printed on
 * stderr and supplies the exit status.
 */
#include "velmix/cli/cli.h"

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include <cstdio>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmix/commands/commands.h"
#include "velmix/output.h"
#include "velmo/core/text.h"

namespace velmix {
namespace {

// VELMIX_VERSION has to be defined as a string literal before this point, or the file does not
// compile.
constexpr const char* kVersion = VELMIX_VERSION;
constexpr const char* kMaxMemoryHelp =
    "Memory the songs analysed at once may take, e.g. 2G or 512M (defaults to half the machine's memory; kept for "
    "later runs).\nA file that needs more is analysed alone.";
constexpr const char* kNumberCoresHelp =
    "Number of CPU cores the analysis should use (defaults to the number of cores the CPU has).\n"
    "Useful to avoid a too heavy load on a machine.";

// The playlist rule options, on each subcommand that makes playlists. Each
// list option takes one value per use and may be repeated.
void add_rule_options(CLI::App* command, RuleArgs& rules) {
  // A vector option of CLI11 otherwise keeps taking the words that follow it. With
  // allow_extra_args(false), "playlist --exclude-artist Abba 30" puts "Abba" in the list and
  // leaves 30 for PLAYLIST_LENGTH. Giving the option again appends to the same vector.
  auto list = [&](const char* name, std::vector<std::string>& into, const char* value, const char* help) {
    command->add_option(name, into, help)->type_name(value)->allow_extra_args(false)->group("Playlist rules");
  };
  // The value is kept as text, and type_name only labels it in the help, so a word that is no
  // number still gets through the parser. An option that was not given leaves the field at
  // nullopt, which stays distinct from a given value such as "0".
  auto number = [&](const char* name, std::optional<std::string>& into, const char* value, const char* help) {
    command->add_option(name, into, help)->type_name(value)->group("Playlist rules");
  };
  list("--exclude-artist", rules.exclude_artist, "NAME",
       "Leave out the songs of this artist, matched against the artist and the album artist (letter case aside). "
       "Repeatable; adds to the configuration's rules.");
  list("--exclude-album", rules.exclude_album, "NAME",
       "Leave out the songs of this album title (letter case aside). Repeatable.");
  list("--exclude-genre", rules.exclude_genre, "NAME",
       "Leave out the songs of this genre (letter case aside); a genre tag listing several genres, separated by "
       "';', '/' or ',', matches each of them. Repeatable.");
  list("--exclude-path", rules.exclude_path, "PREFIX",
       "Leave out the songs under this folder (or this file) of MPD's music directory, written as MPD shows paths; "
       "'Xmas' leaves out Xmas/..., not Xmas2/... Repeatable.");
  number("--min-duration", rules.min_duration, "SECONDS", "Leave out the songs shorter than this.");
  number("--max-duration", rules.max_duration, "SECONDS", "Leave out the songs longer than this.");
  number("--artist-gap", rules.artist_gap, "N",
         "Keep N songs between two songs of one artist, counting the queue's songs before the new ones. Gives way "
         "(the least broken first) when no song left keeps it.");
  number("--album-gap", rules.album_gap, "N",
         "Keep N songs between two songs of one album (its title and album artist), as --artist-gap does.");
  number("--variety", rules.variety, "K",
         "Pick each song at random among the K closest songs that keep the rules. Default 1: always the closest.");
  number("--random-seed", rules.random_seed, "S", "Make the random picks of --variety the same from run to run.");
  // The group name sets the heading under which the help lists an option. It has to be spelled the
  // same in each of these helpers, or the help would split the rules over two headings.
  auto flag = [&](const char* name, bool& into, const char* help) {
    command->add_flag(name, into, help)->group("Playlist rules");
  };
  number("--min-rating", rules.min_rating, "R",
         "Leave out the songs whose 'rating' sticker in MPD is below R, from 0 to 10 (a client's 5 stars are 10); "
         "unrated songs stay unless --rated-only.");
  flag("--rated-only", rules.rated_only, "Leave out the songs without a 'rating' sticker.");
  flag("--exclude-disliked", rules.exclude_disliked, "Leave out the songs whose 'like' sticker is 0 (disliked).");
  // By the formula in this help text a song rated 10 weighs 2^5 = 32, one rated 0 weighs 1, and an
  // unrated one, taken as a 5, weighs 2^2.5, about 5.7.
  flag("--prefer-rated", rules.prefer_rated,
       "Among the --variety closest songs (5 unless given), draw the better rated more often: a song weighs "
       "2^(rating/2), an unrated one as a 5.");
  command->add_flag("--no-rules", rules.no_rules, "Ignore the \"rules\" of the configuration file for this run.")
      ->group("Playlist rules");
}

// Errors carry paths, tags and MPD's and SQLite's texts: each line is made
// printable, so that none of their control characters reaches the terminal.
void print_error(const Error& e) {
  // The line breaks are added outside printable(), so the layout does not depend on what it does
  // with a line break inside the message itself.
  std::string text = "Error: " + velmo::printable(e.message) + "\n";
  // An error without causes prints its message alone, with no empty "Caused by:" heading.
  if (!e.causes.empty()) {
    text += "\nCaused by:\n";
    for (const auto& cause : e.causes) text += "    " + velmo::printable(cause) + "\n";
  }
  std::fputs(text.c_str(), stderr);
}

// "--option=" with nothing after the "=": the parser would take the next
// argument as the value, or call the value missing. The option's name, when
// one is found before a "--".
std::optional<std::string> option_with_empty_value(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // After "--" the words are positional, so one that looks like "--save=" is a plain value there
    // and is left alone.
    if (arg == "--") return std::nullopt;
    // The size check asks for at least one character between the dashes and the "=": "--=" has
    // three characters and is passed over. The last test wants the first "=" to be the final
    // character, so "--m3u=" matches while "--m3u=a=" does not, its value being "a=".
    if (arg.size() > 3 && arg.starts_with("--") && arg.ends_with('=') && arg.find('=') == arg.size() - 1) {
      // Drops the "=", so "--save=" is reported as "--save".
      return std::string(arg.substr(0, arg.size() - 1));
    }
  }
  return std::nullopt;
}

// The options of the analysis, on init, rescan and update.
void add_analysis_options(CLI::App* command, std::optional<std::string>& number_cores,
                          std::optional<std::string>& max_memory) {
  command->add_option("--number-cores", number_cores, kNumberCoresHelp)->type_name("N");
  command->add_option("--max-memory", max_memory, kMaxMemoryHelp)->type_name("SIZE");
}

// A song path option that takes one value each time it is given, so that a
// positional argument may follow it.
void add_song_paths(CLI::App* command, const char* name, std::vector<std::string>& into, const char* help) {
  command->add_option(name, into, help)
      ->type_name("song path")
      ->expected(1)
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
}

// One subcommand: its parser, which tells whether it was given, and the run
// of its handler on the arguments parsed into it. The arguments belong to
// the run, so they live as long as the parser that writes them.
struct Subcommand {
  // Owned by the app, not by this struct, so it is valid as long as the app is. After parsing it
  // converts to true if the subcommand was given.
  CLI::App* command;
  // Captures the argument struct through a shared_ptr, because std::function needs a copyable
  // target and a unique_ptr capture would not be one.
  std::function<Result<void>(const ConfigPath&)> run;
};

// Shows the pattern that the other add_ functions follow: allocate the arguments, register the
// options on them, return the command with its run.
Subcommand add_list_db(CLI::App& app) {
  // The parser keeps references to the fields and writes them after this function has returned, so
  // the struct has to be on the heap. A local one would be gone by then.
  auto args = std::make_shared<ListDbArgs>();
  auto* cmd = app.add_subcommand("list-db", "Print songs that have been analyzed and are in velmix's database.");
  cmd->add_flag("--detailed", args->detailed, "Display analyzed song paths, as well as the corresponding analysis.");
  // Capturing by value takes a share in the arguments, which keeps them alive until the returned
  // Subcommand is destroyed. A capture by reference would dangle on return.
  return {cmd, [args](const ConfigPath& config) { return handle_list_db(config, *args); }};
}

Subcommand add_init(CLI::App& app) {
  auto args = std::make_shared<InitArgs>();
  auto* cmd = app.add_subcommand("init", "Initializes an MPD library");
  // A name without dashes makes this a positional argument. It is not marked required, so "velmix
  // init" alone parses. The empty type name keeps CLI11's type label out of the help.
  cmd->add_option("MPD_BASE_PATH", args->mpd_base_path,
                  "MPD base path. The value of `music_directory` in your mpd.conf. Without it, velmix asks MPD, "
                  "which tells it over its local socket only (MPD_HOST=/run/mpd/socket).")
      ->type_name("");
  cmd->add_option("-d,--database-path", args->database_path,
                  "Optional argument specifying where to store the database containing analyzed songs. "
                  "Example: \"/path/to/velmo.db\"")
      ->type_name("DATABASE");
  add_analysis_options(cmd, args->number_cores, args->max_memory);
  return {cmd, [args](const ConfigPath& config) { return handle_init(config, *args); }};
}

// rescan and update: the same options, their own handler.
Subcommand add_scan(CLI::App& app, const char* name, const char* help,
                    Result<void> (*handler)(const ConfigPath&, const ScanArgs&)) {
  auto args = std::make_shared<ScanArgs>();
  auto* cmd = app.add_subcommand(name, help);
  add_analysis_options(cmd, args->number_cores, args->max_memory);
  // The string_view makes this a comparison of characters; comparing the two pointers would prove
  // nothing. On rescan the flag is not registered, so "rescan --timbre" is a parse error and
  // args->timbre keeps its initial value.
  if (std::string_view(name) == "update") {
    cmd->add_flag("--timbre", args->timbre,
                  "Also compute the timbre model of the songs analyzed before velmix stored one, decoding only "
                  "those, for --similarity timbre.");
  }
  cmd->add_flag("--show-failures", args->show_failures, "Print each song that failed, with its error.");
  return {cmd, [args, handler](const ConfigPath& config) { return handler(config, *args); }};
}

// No option is declared here as needing or excluding another, so the parser accepts combinations
// such as --replace without --save and passes them on to the handler as given.
Subcommand add_playlist(CLI::App& app) {
  auto args = std::make_shared<PlaylistArgs>();
  auto* cmd = app.add_subcommand(
      "playlist",
      "Erase the current playlist and make playlist of PLAYLIST_LENGTH from the currently played song. Since the "
      "song is playing, it will not be added again to the playlist.");
  // The one required argument of this command: without it parsing fails and the handler is not
  // reached.
  cmd->add_option("PLAYLIST_LENGTH", args->playlist_length, "Number of items to queue, including the first song.")
      ->type_name("")
      ->required();
  // capture_default_str reads args->distance at this moment to show it in the help, so the
  // struct's initial value is what the user sees as the default.
  cmd->add_option("--distance", args->distance,
                  "Choose the distance metric used to make the playlist. Default is 'euclidean',\n"
                  "other option is 'cosine'")
      ->type_name("distance metric")
      ->capture_default_str();
  cmd->add_option("--similarity", args->similarity,
                  "How songs are compared: 'features' (default), the 20 features under --distance, or "
                  "'timbre', the songs' timbre models with hub reduction, which keeps closer to the seed's style.")
      ->type_name("similarity");
  // Registered through the one-value helper because PLAYLIST_LENGTH may come after it on the
  // command line.
  add_song_paths(cmd, "--from-song", args->from_songs,
                 "Instead of making a playlist from the current playing song, make a playlist from 'song path', "
                 "and add the corresponding songs to the queue. This will also add the song in 'song path' to the "
                 "playlist.");
  cmd->add_flag("--seed-song", args->seed,
                "Instead of making a playlist of only the closest song to the current song, make a playlist "
                "that queues the closest song to the first song, then the closest to the second song, etc. "
                "Can take some time to build.");
  cmd->add_flag("--no-deduplication", args->no_dedup,
                "Do not deduplicate songs based both on the title / artist and their sheer proximity.");
  cmd->add_flag(
      "--keep-current-queue", args->keep_queue,
      "Instead of removing the rest of the queue and only keeping the selecting song, queuing songs similar to the "
      "selected song, keep the queue the same, and add similar songs right after the selected song, preserving the "
      "rest of the queue.");
  cmd->add_flag("--dry-run", args->dry_run,
                "Doesn't actually make any changes to the playlist, but just print songs that would have "
                "been added on stdout.");
  cmd->add_flag("--album-playlist", args->album, "Make a playlist of similar albums from the current album.");
  cmd->add_flag("--from-queue", args->from_queue,
                "Make the playlist from every song of MPD's queue: each candidate is measured by its mean "
                "distance to them. Combines with --from-song and --from-playlist.");
  cmd->add_option("--from-playlist", args->from_playlist,
                  "Make the playlist from every song of the MPD stored playlist NAME, as --from-queue does.")
      ->type_name("NAME");
  // Like the list helper of the rule options, one value per use, but without a group, so these
  // appear among the command's ordinary options.
  auto radio = [&](const char* name, std::vector<std::string>& into, const char* help) {
    cmd->add_option(name, into, help)->type_name("NAME")->allow_extra_args(false);
  };
  radio("--from-artist", args->from_artist,
        "Make the playlist from every analysed song of this artist (or album artist), letter case aside, as "
        "--from-playlist does; those songs may be picked too. Repeatable; combines with the other --from options.");
  radio("--from-album", args->from_album, "The same for every analysed song of this album title. Repeatable.");
  radio("--from-genre", args->from_genre,
        "The same for every analysed song of this genre (a tag listing several genres matches each of them). "
        "Repeatable.");
  // Repeated uses are kept in the order given, which matters for waypoints: "--to a --to b" yields
  // {a, b}.
  add_song_paths(cmd, "--to", args->to,
                 "Make a path of PLAYLIST_LENGTH songs that leads smoothly from the current song (or the first "
                 "--from-song) to 'song path', and ends with it. Give it several times for waypoints.");
  cmd->add_flag("--json", args->json,
                "Print one JSON object per line for each song: with --dry-run the songs of the playlist, "
                "else the songs queued or saved.");
  cmd->add_option("--save", args->save,
                  "Write the playlist to MPD as the stored playlist NAME instead of changing the queue. An "
                  "existing playlist of that name is only overwritten with --replace.")
      ->type_name("NAME");
  cmd->add_flag("--replace", args->replace, "With --save, overwrite a stored playlist of that name.");
  cmd->add_option("--m3u", args->m3u,
                  "Write the playlist as an extended M3U file instead of changing the queue; - writes it to "
                  "standard output.")
      ->type_name("FILE");
  cmd->add_flag("--play", args->play, "Start playback at the first queued song when nothing is playing.");
  add_rule_options(cmd, args->rules);
  return {cmd, [args](const ConfigPath& config) {
            // Done when the command runs and not at registration, since the vector is filled by
            // the parse in between. With "--from-song a --from-song b", from_song becomes a and
            // from_songs still holds both. Without the option, the emptiness test avoids calling
            // front() on an empty vector and from_song keeps its initial value.
            if (!args->from_songs.empty()) args->from_song = args->from_songs.front();
            return handle_playlist(config, *args);
          }};
}

Subcommand add_interactive(CLI::App& app) {
  auto args = std::make_shared<InteractiveArgs>();
  auto* cmd = app.add_subcommand(
      "interactive-playlist",
      "Make a playlist, prompting a set of close songs, and asking which one will be the most appropriate.");
  // The field ends in an underscore because continue is a C++ keyword.
  cmd->add_flag("--continue", args->continue_,
                "Take the current playlist's last song as a starting point, instead of removing the "
                "current playlist and starting from the first song.");
  // The upper bound is told to the user in the help; no range check is attached to the option, so
  // the value reaches the handler as typed.
  cmd->add_option("--number-choices", args->choices,
                  "Choose the number of proposed items you get each time.\nDefaults to 3, cannot be more than 9.")
      ->type_name("choices")
      ->capture_default_str();
  cmd->add_flag("--json", args->json,
                "For front ends: print one JSON object per line for each offer and choice, and read one "
                "choice per line (the offer's number, or q) instead of keys; no terminal is needed.");
  cmd->add_option("--similarity", args->similarity,
                  "How songs are compared, as for playlist: 'features' (default) or 'timbre'.")
      ->type_name("similarity");
  add_rule_options(cmd, args->rules);
  return {cmd, [args](const ConfigPath& config) { return handle_interactive_playlist(config, *args); }};
}

// Uses the same option helper as the commands that make playlists, so a set of rule options can be
// tried here exactly as it would be written there.
Subcommand add_rules(CLI::App& app) {
  auto args = std::make_shared<RulesArgs>();
  auto* cmd = app.add_subcommand(
      "rules",
      "Print the playlist rules in force, one per line: the \"rules\" of the configuration file and the given "
      "options.");
  add_rule_options(cmd, args->rules);
  return {cmd, [args](const ConfigPath& config) { return handle_rules(config, *args); }};
}

Subcommand add_autoqueue(CLI::App& app) {
  auto args = std::make_shared<AutoqueueArgs>();
  auto* cmd = app.add_subcommand(
      "autoqueue",
      "Keep MPD's queue from running dry: run in the foreground, and whenever fewer than --ahead songs follow the "
      "current one, append the songs closest to the queue's last song. Only appends; stops on SIGTERM or SIGINT, "
      "reads the configuration again on SIGHUP.");
  cmd->add_option("--ahead", args->ahead, "Number of songs to keep after the current one (default 3).")->type_name("K");
  cmd->add_option("--debounce", args->debounce,
                  "Seconds to wait after someone else changed the queue before adding songs (default 1).")
      ->type_name("SECONDS");
  cmd->add_option("--history", args->history,
                  "Do not queue again a song played within that many hours, or days when it ends in d: 14d (default "
                  "8 hours).")
      ->type_name("HOURS|DAYSd");
  cmd->add_option("--history-songs", args->history_songs,
                  "Do not queue again a song among the last N songs played (default 200).")
      ->type_name("N");
  cmd->add_option("--distance", args->distance,
                  "The distance metric that measures how close songs are, as for playlist: 'euclidean' "
                  "(default) or 'cosine'.")
      ->type_name("distance metric");
  cmd->add_option("--similarity", args->similarity,
                  "How songs are compared, as for playlist: 'features' (default) or 'timbre'.")
      ->type_name("similarity");
  cmd->add_flag("--follow-last", args->follow_last,
                "Choose from the queue's last song alone, instead of also from the last song that "
                "someone else added. Sets aside --from-artist, --from-album and --from-genre.");
  // Repeats the helper of add_playlist because the lambda is tied to this function's own command.
  auto radio = [&](const char* name, std::vector<std::string>& into, const char* help) {
    cmd->add_option(name, into, help)->type_name("NAME")->allow_extra_args(false);
  };
  radio("--from-artist", args->from_artist,
        "Keep the queue near every analysed song of this artist (or album artist), letter case aside: each "
        "song added is chosen by its mean distance to those songs and to the queue's last song. Repeatable; "
        "combines with the other --from options.");
  radio("--from-album", args->from_album, "The same for every analysed song of this album title. Repeatable.");
  radio("--from-genre", args->from_genre,
        "The same for every analysed song of this genre (a tag listing several genres matches each of them). "
        "Repeatable.");
  cmd->add_flag("--play", args->play, "Start playback when nothing is playing.");
  cmd->add_flag("--no-analyze", args->no_analyze,
                "Do not analyse the songs MPD adds to its database while the service runs.");
  cmd->add_flag("--no-learn", args->no_learn,
                "Do not learn from skips and plays: a skipped song's neighbourhood is not pushed away for a while, "
                "nor a song heard to its end drawing its own nearer.");
  cmd->add_flag("--stickers", args->stickers,
                "Write each song's playCount, skipCount, lastPlayed and lastSkipped to MPD's sticker database.");
  cmd->add_flag("--force", args->force, "Run even when another velmix autoqueue is already running for this MPD.");
  cmd->add_option("--http", args->http,
                  "Also serve the map and the HTTP API of `velmix serve` on ADDRESS (HOST:PORT, e.g. "
                  "127.0.0.1:6681).")
      ->type_name("ADDRESS");
  // One value per use here too: a further word after the host name is not taken as a second host.
  cmd->add_option("--allow-host", args->allow_hosts, "With --http: as for serve --allow-host. Repeatable.")
      ->type_name("NAME")
      ->allow_extra_args(false);
  cmd->add_option("--token-file", args->token_file, "With --http: as for serve --token-file.")->type_name("FILE");
  add_rule_options(cmd, args->rules);
  // Added here and not in add_rule_options, so the other commands reject it even though its field
  // lives in the RuleArgs they share. Naming the same group lists it with the other rules in the
  // help.
  cmd->add_flag("--include-disliked", args->rules.include_disliked,
                "Keep the songs whose 'like' sticker is 0, which the service leaves out by default (\"autoqueue\": "
                "{\"exclude_disliked\": false} in the configuration keeps them for good).")
      ->group("Playlist rules");
  return {cmd, [args](const ConfigPath& config) { return handle_autoqueue(config, *args); }};
}

// Takes no playlist rule options, unlike autoqueue.
Subcommand add_serve(CLI::App& app) {
  auto args = std::make_shared<ServeArgs>();
  auto* cmd = app.add_subcommand(
      "serve",
      "Serve a web page with a map of the library, and an HTTP API for other front ends: runs in the foreground "
      "until SIGTERM or SIGINT, reads the library again on SIGHUP.");
  cmd->add_option("--listen", args->listen,
                  "The address to listen on, HOST:PORT (default 127.0.0.1:6681); another than loopback needs "
                  "--token-file.")
      ->type_name("ADDRESS");
  cmd->add_option("--allow-host", args->allow_hosts,
                  "Also answer requests whose Host header is NAME (with or without the port). Repeatable.")
      ->type_name("NAME")
      ->allow_extra_args(false);
  cmd->add_option("--token-file", args->token_file,
                  "Read the token that requests changing MPD must carry from FILE (its first line) instead of making "
                  "one; the page then asks for it.")
      ->type_name("FILE");
  cmd->add_option("--similarity", args->similarity,
                  "What the map projects, as for playlist: 'features' (default), the 20 features' principal plane, "
                  "or 'timbre', the timbre models' distances (songs without a model are left off the map).")
      ->type_name("similarity");
  // As the help says, the command stays in the foreground, so run_cli waits inside this call until
  // the server stops.
  return {cmd, [args](const ConfigPath& config) { return handle_serve(config, *args); }};
}

// --last, --top, --skipped and --clear are independent for the parser; which one prevails when
// several are given is up to the handler.
Subcommand add_history(CLI::App& app) {
  auto args = std::make_shared<HistoryArgs>();
  auto* cmd = app.add_subcommand("history", "Print the last songs played and skipped while velmix autoqueue ran.");
  cmd->add_flag("--clear", args->clear, "Empty the history of plays and skips.");
  cmd->add_option("--last", args->last, "Number of plays to print (default 50).")->type_name("N");
  cmd->add_option("--top", args->top,
                  "Print the N songs heard most often instead, each with how often it was heard and skipped and "
                  "when it last played.")
      ->type_name("N");
  cmd->add_flag("--skipped", args->skipped, "Print the songs skipped most often instead (the first 20, or --top N).");
  return {cmd, [args](const ConfigPath& config) { return handle_history(config, *args); }};
}

// The names the bash completion offers after --from-playlist and --save. Not a
// command for users: hidden from the help (an empty group).
Subcommand add_complete_stored_playlists(CLI::App& app) {
  auto* cmd = app.add_subcommand("complete-stored-playlists", "Print the names of MPD's stored playlists.");
  // CLI11 leaves a subcommand in an empty group out of the help but still matches it by name,
  // which is what the completion script needs.
  cmd->group("");
  // The handler takes neither arguments nor the configuration, so there is no struct to keep alive
  // and --config-path has no effect on it.
  return {cmd, [](const ConfigPath&) { return handle_complete_stored_playlists(); }};
}

// Prints the help of the app, or of the subcommand that `topic` names
// ("velmix help playlist"); the exit status.
int print_help(const CLI::App& app, const std::vector<std::string>& topic) {
  const CLI::App* shown = &app;
  for (const auto& name : topic) {
    try {
      // get_subcommand throws for an unknown name instead of returning null, so the catch below is
      // the not-found branch.
      shown = shown->get_subcommand(name);
    } catch (const CLI::OptionNotFound&) {
      std::cerr << "error: unrecognized subcommand '" << name << "'\n";
      return 1;
    }
  }
  std::cout << shown->help();
  return 0;
}

// Parses argv into `app`; the exit status when the run ends here (help,
// version, a parse error), nothing when a subcommand is to run.
std::optional<int> parse(CLI::App& app, int argc, char** argv) {
  // Has to run before app.parse, which would already have misread the words.
  if (auto option = option_with_empty_value(argc, argv)) {
    print_error(Error(fmt::format("The value given to {} is empty.", velmo::printable(*option))));
    return 1;
  }
  try {
    // Writes the variables and argument fields bound during registration and marks the subcommand
    // that was given.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e, std::cout, std::cerr) == 0 ? 0 : 1;
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e, std::cout, std::cerr) == 0 ? 0 : 1;
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e, std::cout, std::cerr) == 0 ? 0 : 1;
  } catch (const CLI::ParseError& e) {
    // Prints the message; the status it returns is dropped. CLI11's own error codes start at 100,
    // and a usage error is to end with 1 like the other failures here.
    app.exit(e, std::cout, std::cerr);
    return 1;
  }
  return std::nullopt;
}

}  // namespace

// Order matters throughout: the app and the variables its options are bound to are set up first,
// then argv is parsed, then the help or the chosen command runs. Returns the exit status for the
// process.
int run_cli(int argc, char** argv) {
  CLI::App app("Analyze and make smart playlists from an MPD music database.", "velmix");
  app.set_version_flag("-V,--version", fmt::format("velmix {}", kVersion));
  // A minimum of zero lets a bare "velmix" parse. The maximum of one also makes CLI11 stop
  // matching subcommand names once one is found, so in "help playlist" the second word goes to the
  // SUBCOMMAND argument instead of starting the playlist command.
  app.require_subcommand(0, 1);

  ConfigPath config_path;
  // This option and --quiet belong to the app, and fallthrough to the parent is not enabled, so
  // they are written before the subcommand: "velmix -q playlist 30".
  app.add_option("-c,--config-path", config_path,
                 "Optional argument specifying the configuration path, for both loading and initializing velmix. "
                 "Example: \"/path/to/config.json\".")
      ->type_name("PATH");

  // quiet() returns a reference to the flag itself, so the parser sets it directly and no handler
  // has to be passed the setting.
  app.add_flag("-q,--quiet", quiet(),
               "Print no confirmation of what was done (\"Queued 30 songs after ...\"); warnings and errors "
               "still show.");

  // In the order the help lists them.
  const Subcommand subcommands[] = {
      add_list_db(app),
      add_init(app),
      add_scan(app, "rescan", "(Re)scan completely an MPD library", handle_rescan),
      add_scan(app, "update", "Scan new songs that were added to the MPD library since last scan.", handle_update),
      add_playlist(app),
      add_interactive(app),
      add_rules(app),
      add_autoqueue(app),
      add_serve(app),
      add_history(app),
      add_complete_stored_playlists(app),
  };
  std::vector<std::string> help_topic;
  // Kept out of the array above because it needs the app and not the configuration. Being
  // registered last, it is also listed last.
  auto* help_cmd = app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
  help_cmd->add_option("SUBCOMMAND", help_topic, "The subcommand whose help to print")->type_name("");

  // A status means the run has ended: help or version was printed, or the error was reported.
  if (auto status = parse(app, argc, argv)) return *status;
  if (*help_cmd) return print_help(app, help_topic);
  for (const auto& subcommand : subcommands) {
    // Since at most one subcommand can be given, the first match is the right one and the order of
    // the array has no effect here.
    if (!*subcommand.command) continue;
    auto result = subcommand.run(config_path);
    if (!result) {
      // Printed whether or not --quiet was given, as print_error does not consult that flag.
      print_error(result.error());
      // The error itself carries the exit status, so a handler can choose one other than the 1
      // used for usage errors.
      return result.error().exit_status;
    }
    return 0;
  }
  // No subcommand: nothing to do.
  return 0;
}

}  // namespace velmix
