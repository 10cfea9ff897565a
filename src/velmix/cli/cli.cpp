#include "velmix/cli/cli.h"

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "velmix/commands/commands.h"
#include "velmix/daemon/autoqueue.h"
#include "velmo/core/text.h"

namespace velmix {
namespace {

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
  auto list = [&](const char* name, std::vector<std::string>& into, const char* value, const char* help) {
    command->add_option(name, into, help)->type_name(value)->allow_extra_args(false)->group("Playlist rules");
  };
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
  command->add_flag("--no-rules", rules.no_rules, "Ignore the \"rules\" of the configuration file for this run.")
      ->group("Playlist rules");
}

// Errors carry paths, tags and MPD's and SQLite's texts: each line is made
// printable, so that none of their control characters reaches the terminal.
void print_error(const Error& e) {
  std::string text = "Error: " + velmo::printable(e.message) + "\n";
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
    if (arg == "--") return std::nullopt;
    if (arg.size() > 3 && arg.starts_with("--") && arg.ends_with('=') && arg.find('=') == arg.size() - 1) {
      return std::string(arg.substr(0, arg.size() - 1));
    }
  }
  return std::nullopt;
}

}  // namespace

int run_cli(int argc, char** argv) {
  CLI::App app("Analyze and make smart playlists from an MPD music database.", "velmix");
  app.set_version_flag("-V,--version", fmt::format("velmix {}", kVersion));
  app.require_subcommand(0, 1);

  std::optional<std::filesystem::path> config_path;
  app.add_option("-c,--config-path", config_path,
                 "Optional argument specifying the configuration path, for both loading and initializing velmix. "
                 "Example: \"/path/to/config.json\".");

  ListDbArgs list_db;
  auto* list_db_cmd =
      app.add_subcommand("list-db", "Print songs that have been analyzed and are in velmix's database.");
  list_db_cmd->add_flag("--detailed", list_db.detailed,
                        "Display analyzed song paths, as well as the corresponding analysis.");

  InitArgs init;
  auto* init_cmd = app.add_subcommand("init", "Initializes an MPD library");
  init_cmd
      ->add_option("MPD_BASE_PATH", init.mpd_base_path,
                   "MPD base path. The value of `music_directory` in your mpd.conf.")
      ->required();
  init_cmd->add_option("-d,--database-path", init.database_path,
                       "Optional argument specifying where to store the database containing analyzed songs. "
                       "Example: \"/path/to/velmo.db\"");
  init_cmd->add_option("--number-cores", init.number_cores, kNumberCoresHelp);
  init_cmd->add_option("--max-memory", init.max_memory, kMaxMemoryHelp);

  ScanArgs rescan;
  auto* rescan_cmd = app.add_subcommand("rescan", "(Re)scan completely an MPD library");
  rescan_cmd->add_option("--number-cores", rescan.number_cores, kNumberCoresHelp);
  rescan_cmd->add_option("--max-memory", rescan.max_memory, kMaxMemoryHelp);

  ScanArgs update;
  auto* update_cmd = app.add_subcommand("update", "Scan new songs that were added to the MPD library since last scan.");
  update_cmd->add_option("--number-cores", update.number_cores, kNumberCoresHelp);
  update_cmd->add_option("--max-memory", update.max_memory, kMaxMemoryHelp);

  PlaylistArgs playlist;
  auto* playlist_cmd = app.add_subcommand(
      "playlist",
      "Erase the current playlist and make playlist of PLAYLIST_LENGTH from the currently played song. Since the "
      "song is playing, it will not be added again to the playlist.");
  playlist_cmd
      ->add_option("PLAYLIST_LENGTH", playlist.playlist_length, "Number of items to queue, including the first song.")
      ->required();
  playlist_cmd
      ->add_option("--distance", playlist.distance,
                   "Choose the distance metric used to make the playlist. Default is 'euclidean',\n"
                   "                    other option is 'cosine'")
      ->type_name("distance metric")
      ->capture_default_str();
  playlist_cmd
      ->add_option("--from-song", playlist.from_songs,
                   "Instead of making a playlist from the current playing song, make a playlist from 'song path', "
                   "and add the corresponding songs to the queue. This will also add the song in 'song path' to the "
                   "playlist.")
      ->type_name("song path")
      ->expected(1)
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  playlist_cmd->add_flag("--seed-song", playlist.seed,
                         "Instead of making a playlist of only the closest song to the current song, make a playlist "
                         "that queues the closest song to the first song, then the closest to the second song, etc. "
                         "Can take some time to build.");
  playlist_cmd->add_flag("--no-deduplication", playlist.no_dedup,
                         "Do not deduplicate songs based both on the title / artist and their sheer proximity.");
  playlist_cmd->add_flag(
      "--keep-current-queue", playlist.keep_queue,
      "Instead of removing the rest of the queue and only keeping the selecting song, queuing songs similiar to the "
      "selected song, keep the queue the same, and add similar songs right after the selected song, preserving the "
      "rest of the queue.");
  playlist_cmd->add_flag("--dry-run", playlist.dry_run,
                         "Doesn't actually make any changes to the playlist, but just print songs that would have "
                         "been added on stdout.");
  playlist_cmd->add_flag("--album-playlist", playlist.album,
                         "Make a playlist of similar albums from the current album.");
  playlist_cmd->add_flag("--from-queue", playlist.from_queue,
                         "Make the playlist from every song of MPD's queue: each candidate is measured by its mean "
                         "distance to them. Combines with --from-song and --from-playlist.");
  playlist_cmd
      ->add_option("--from-playlist", playlist.from_playlist,
                   "Make the playlist from every song of the MPD stored playlist NAME, as --from-queue does.")
      ->type_name("NAME");
  playlist_cmd
      ->add_option("--to", playlist.to,
                   "Make a path of PLAYLIST_LENGTH songs that leads smoothly from the current song (or the first "
                   "--from-song) to 'song path', and ends with it. Give it several times for waypoints.")
      ->type_name("song path")
      ->expected(1)
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  playlist_cmd->add_flag("--json", playlist.json,
                         "Print one JSON object per line for each song: with --dry-run the songs of the playlist, "
                         "else the songs queued or saved.");
  playlist_cmd
      ->add_option("--save", playlist.save,
                   "Write the playlist to MPD as the stored playlist NAME instead of changing the queue. An "
                   "existing playlist of that name is only overwritten with --replace.")
      ->type_name("NAME");
  playlist_cmd->add_flag("--replace", playlist.replace, "With --save, overwrite a stored playlist of that name.");
  playlist_cmd
      ->add_option("--m3u", playlist.m3u,
                   "Write the playlist as an extended M3U file instead of changing the queue; - writes it to "
                   "standard output.")
      ->type_name("FILE");
  add_rule_options(playlist_cmd, playlist.rules);

  InteractiveArgs interactive;
  auto* interactive_cmd = app.add_subcommand(
      "interactive-playlist",
      "Make a playlist, prompting a set of close songs, and asking which one will be the most appropriate.");
  interactive_cmd->add_flag("--continue", interactive.continue_,
                            "Take the current playlist's last song as a starting point, instead of removing the "
                            "current playlist and starting from the first song.");
  interactive_cmd
      ->add_option("--number-choices", interactive.choices,
                   "Choose the number of proposed items you get each time.\nDefaults to 3, cannot be more than 9.")
      ->type_name("choices")
      ->capture_default_str();
  interactive_cmd->add_flag("--json", interactive.json,
                            "For front ends: print one JSON object per line for each offer and choice, and read one "
                            "choice per line (the offer's number, or q) instead of keys; no terminal is needed.");
  add_rule_options(interactive_cmd, interactive.rules);

  RulesArgs rules;
  auto* rules_cmd = app.add_subcommand(
      "rules",
      "Print the playlist rules in force, one per line: the \"rules\" of the configuration file and the given "
      "options.");
  add_rule_options(rules_cmd, rules.rules);

  AutoqueueArgs autoqueue;
  auto* autoqueue_cmd = app.add_subcommand(
      "autoqueue",
      "Keep MPD's queue from running dry: run in the foreground, and whenever fewer than --ahead songs follow the "
      "current one, append the songs closest to the queue's last song. Only appends; stops on SIGTERM or SIGINT, "
      "reads the configuration again on SIGHUP.");
  autoqueue_cmd->add_option("--ahead", autoqueue.ahead, "Number of songs to keep after the current one (default 3).")
      ->type_name("K");
  autoqueue_cmd
      ->add_option("--debounce", autoqueue.debounce,
                   "Seconds to wait after someone else changed the queue before adding songs (default 1).")
      ->type_name("SECONDS");
  autoqueue_cmd
      ->add_option("--history", autoqueue.history,
                   "Do not queue again a song played within that many hours (default 8).")
      ->type_name("HOURS");
  autoqueue_cmd
      ->add_option("--history-songs", autoqueue.history_songs,
                   "Do not queue again a song among the last N songs played (default 200).")
      ->type_name("N");
  autoqueue_cmd->add_flag("--follow-last", autoqueue.follow_last,
                          "Choose from the queue's last song alone, instead of also from the last song that "
                          "someone else added.");
  autoqueue_cmd->add_flag("--play", autoqueue.play, "Start playback when nothing is playing.");
  autoqueue_cmd->add_flag("--no-analyze", autoqueue.no_analyze,
                          "Do not analyse the songs MPD adds to its database while the service runs.");
  autoqueue_cmd->add_flag("--force", autoqueue.force,
                          "Run even when another velmix autoqueue is already running for this MPD.");
  add_rule_options(autoqueue_cmd, autoqueue.rules);

  HistoryArgs history;
  auto* history_cmd =
      app.add_subcommand("history", "Print the last songs played and skipped while velmix autoqueue ran.");
  history_cmd->add_flag("--clear", history.clear, "Empty the history of plays and skips.");
  history_cmd->add_option("--last", history.last, "Number of plays to print (default 50).")->type_name("N");

  // The parser's own help subcommand: "velmix help [SUBCOMMAND]".
  std::vector<std::string> help_topic;
  auto* help_cmd = app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
  help_cmd->add_option("SUBCOMMAND", help_topic, "The subcommand whose help to print");

  if (auto option = option_with_empty_value(argc, argv)) {
    print_error(Error(fmt::format("The value given to {} is empty.", velmo::printable(*option))));
    return 1;
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e, std::cout, std::cerr) == 0 ? 0 : 1;
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e, std::cout, std::cerr) == 0 ? 0 : 1;
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e, std::cout, std::cerr) == 0 ? 0 : 1;
  } catch (const CLI::ParseError& e) {
    app.exit(e, std::cout, std::cerr);
    return 1;
  }

  Result<void> result;
  if (*help_cmd) {
    const CLI::App* topic = &app;
    for (const auto& name : help_topic) {
      try {
        topic = topic->get_subcommand(name);
      } catch (const CLI::OptionNotFound&) {
        std::cerr << "error: unrecognized subcommand '" << name << "'\n";
        return 1;
      }
    }
    std::cout << topic->help();
    return 0;
  } else if (*list_db_cmd) {
    result = handle_list_db(config_path, list_db);
  } else if (*init_cmd) {
    result = handle_init(config_path, init);
  } else if (*rescan_cmd) {
    result = handle_rescan(config_path, rescan);
  } else if (*update_cmd) {
    result = handle_update(config_path, update);
  } else if (*playlist_cmd) {
    if (!playlist.from_songs.empty()) playlist.from_song = playlist.from_songs.front();
    result = handle_playlist(config_path, playlist);
  } else if (*interactive_cmd) {
    result = handle_interactive_playlist(config_path, interactive);
  } else if (*rules_cmd) {
    result = handle_rules(config_path, rules);
  } else if (*autoqueue_cmd) {
    result = handle_autoqueue(config_path, autoqueue);
  } else if (*history_cmd) {
    result = handle_history(config_path, history);
  } else {
    // No subcommand: nothing to do.
    return 0;
  }
  if (!result) {
    print_error(result.error());
    return 1;
  }
  return 0;
}

}  // namespace velmix
