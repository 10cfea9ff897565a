// What a whole-library analysis keeps when things go wrong: damaged,
// unreadable and oddly named files among good ones, a run cut short by a
// signal, a server that goes away during the analysis, and more or fewer
// cores. The velmix binary against a real mpd, audio made with ffmpeg, and
// the database file read with a connection of the test's own.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <thread>

#include "integration.h"
#include "velmo/library/library_test.h"

#include "velmo/core/cores.h"
#include "velmo/core/text.h"

namespace {

namespace fs = std::filesystem;
using library_test::Db;
using velmix_test::TempDir;

// The progress bar's final line, the only one it writes when standard
// error is not a terminal: "  pos/len   Analyzed S song(s) successfully. F Failure(s)."
struct Summary {
  std::size_t position = 0, length = 0, successes = 0, failures = 0;
  bool operator==(const Summary&) const = default;
};

std::optional<Summary> summary_of(const std::string& err) {
  static const std::regex line(R"((\d+)/(\d+) +Analyzed (\d+) song\(s\) successfully\. (\d+) Failure\(s\)\.)");
  std::smatch m;
  if (!std::regex_search(err, m, line)) return std::nullopt;
  return Summary{std::stoul(m[1]), std::stoul(m[2]), std::stoul(m[3]), std::stoul(m[4])};
}

std::ostream& operator<<(std::ostream& os, const Summary& s) {
  return os << s.position << "/" << s.length << " successes " << s.successes << " failures " << s.failures;
}

class Reliability : public ::testing::Test {
 protected:
  fs::path music() const { return server_.music_dir(); }
  std::string in_music(const std::string& name) const { return (music() / name).string(); }

  void tone(const std::string& name, double seconds, double frequency = 440.0) {
    fs::create_directories((music() / name).parent_path());
    velmix_test::make_tone(music() / name, seconds, frequency);
  }

  velmix_test::RunOptions options() const {
    velmix_test::RunOptions o;
    o.env = integration::velmix_env(server_.env_socket());
    return o;
  }

  std::vector<std::string> args(std::vector<std::string> command) const {
    std::vector<std::string> out{"-c", (dir_ / "config.json").string()};
    out.insert(out.end(), command.begin(), command.end());
    return out;
  }

  std::vector<std::string> init_args(const std::string& cores) const {
    return args({"init", "-d", (dir_ / "songs.db").string(), "--number-cores", cores, music().string()});
  }

  velmix_test::RunResult velmix(const std::vector<std::string>& command) const {
    return velmix_test::run_velmix(args(command), options());
  }

  Db db() const {
    Db d(dir_ / "songs.db");
    // The velmix under test may be writing at the same moment.
    d.rows("pragma busy_timeout = 10000");
    return d;
  }

  // Path to "analyzed" or to the stored error text.
  std::map<std::string, std::string> rows() const {
    std::map<std::string, std::string> out;
    for (auto& row : db().rows("select path, analyzed, error from song")) {
      out[row[0]] = row[1] == "1" ? "analyzed" : row[2];
    }
    return out;
  }

  int analyzed_count() const {
    try {
      return std::stoi(db().scalar("select count(*) from song where analyzed = 1"));
    } catch (const std::runtime_error&) {
      return 0;  // not created yet, or busy beyond the timeout
    }
  }

  // Analysed rows whose number of features is not 20.
  std::string incomplete_count() const {
    return db().scalar(
        "select count(*) from song where analyzed = 1 and "
        "(select count(*) from feature where feature.song_id = song.id) != 20");
  }

  TempDir dir_;
  velmix_test::MpdServer server_;
};

// ---------------------------------------------------------------------------
// Damaged files and odd names.

enum class Damage { None, Scramble, Truncate, Empty, Text, Image, Unreadable, Folder, Fifo, Remove, BinarySheet };

struct FileCase {
  std::string name;  // under the music folder
  Damage damage;
  // "analyzed", a part of the stored error text, or "" for a file mpd does not list.
  std::string expected;
};

// Every file is made good first, so that mpd lists it, and damaged after
// mpd's update: files that are already damaged are not listed by mpd at all
// (it reads them itself), so they would never reach the analysis.
void damage(const fs::path& file, Damage how, const fs::path& scratch) {
  switch (how) {
    case Damage::None:
      break;
    case Damage::Scramble: {
      // Keep the headers, garble every seventh byte of the rest.
      std::string bytes = velmix_test::read_file(file);
      for (std::size_t i = bytes.size() / 8; i < bytes.size(); i += 7) bytes[i] = static_cast<char>(bytes[i] * 31 + 7);
      velmix_test::write_file(file, bytes);
      break;
    }
    case Damage::Truncate:
      fs::resize_file(file, 3000);
      break;
    case Damage::Empty:
      fs::resize_file(file, 0);
      break;
    case Damage::Text:
      velmix_test::write_file(file, "These are the liner notes, not music.\n");
      break;
    case Damage::Image: {
      fs::path png = scratch / "image.png";
      velmix_test::ffmpeg({"-f", "lavfi", "-i", "color=red:s=16x16", "-frames:v", "1", png.string()});
      fs::copy_file(png, file, fs::copy_options::overwrite_existing);
      break;
    }
    case Damage::Unreadable:
      fs::permissions(file, fs::perms::none);
      break;
    case Damage::Folder:
      fs::remove(file);
      fs::create_directory(file);
      break;
    case Damage::Fifo:
      fs::remove(file);
      if (mkfifo(file.c_str(), 0644) != 0) ADD_FAILURE() << "mkfifo " << file;
      break;
    case Damage::Remove:
      fs::remove(file);
      break;
    case Damage::BinarySheet:
      velmix_test::write_file(file, std::string("FILE \"x.flac\" WAVE\n\0\x01\x02", 22));
      break;
  }
}

TEST_F(Reliability, DamagedFilesAreStoredAsFailedAndTheRunGoesOn) {
  const bool root = geteuid() == 0;
  const std::string decoding = "error happened while decoding file \u2013 ";
  const std::vector<FileCase> cases = {
      {"good.mp3", Damage::None, "analyzed"},
      {"say \"cheese\".ogg", Damage::None, "analyzed"},
      {"scrambled.mp3", Damage::Scramble, "analyzed"},
      {"truncated.flac", Damage::Truncate, decoding},
      {"empty.ogg", Damage::Empty, decoding},
      {"notes.mp3", Damage::Text, decoding},
      {"cover.mp3", Damage::Image, decoding},
      // Permission bits do not stop root from reading: then it is a good file.
      {"locked.wav", Damage::Unreadable, root ? "analyzed" : decoding},
      // Unreadable for root too: a folder, and a pipe that nobody writes to
      // (opening it for reading would wait for ever).
      {"folder.mp3", Damage::Folder, decoding},
      {"pipe.mp3", Damage::Fifo, decoding},
      {"gone.wav", Damage::Remove, decoding},
      // mpd hands such a name over as it is; the decoder refuses it (a song
      // stored under it could not be found by its text), and it is recorded
      // as failed under its name with the bad bytes replaced.
      {"caf\xe9.mp3", Damage::None, "is not valid UTF-8"},
      // mpd leaves out names with a line break (its protocol is line-based).
      {"two\nlines.mp3", Damage::None, ""},
      // A sheet whose audio file is no longer audio, and a sheet that is no
      // longer text: one failed row under the sheet's own path each.
      {"sheets/lost.flac", Damage::Text, ""},
      {"sheets/lost.cue", Damage::None, decoding},
      {"sheets/binary.cue", Damage::BinarySheet, "when opening CUE file"},
  };
  for (const auto& c : cases) {
    if (c.name.ends_with(".cue")) {
      velmix_test::write_cue_sheet(music() / c.name, fs::path(c.name).stem().string() + ".flac", {0, 1});
      if (!fs::exists(music() / fs::path(c.name).replace_extension(".flac"))) {
        tone(fs::path(c.name).replace_extension(".flac").string(), 2.5);
      }
    } else {
      tone(c.name, 1.5);
    }
  }
  server_.update();
  for (const auto& c : cases) damage(music() / c.name, c.damage, dir_.path());

  auto r = velmix_test::run_velmix(init_args("2"), options());
  ASSERT_EQ(r.status, 0) << r.err;

  auto stored = rows();
  std::size_t analyzed = 0, failed = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = velmo::to_utf8_lossy(in_music(c.name));
    auto it = stored.find(path);
    if (c.expected.empty()) {
      EXPECT_EQ(it, stored.end()) << it->second;
      continue;
    }
    ASSERT_NE(it, stored.end());
    if (c.expected == "analyzed") {
      EXPECT_EQ(it->second, "analyzed");
      ++analyzed;
    } else {
      EXPECT_NE(it->second.find(c.expected), std::string::npos) << it->second;
      ++failed;
    }
  }
  EXPECT_EQ(stored.size(), analyzed + failed);
  EXPECT_EQ(incomplete_count(), "0");
  // Every failure is also logged with its path.
  EXPECT_NE(r.err.find("Analysis of song '" + velmo::to_utf8_lossy(in_music("gone.wav")) + "' failed"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(summary_of(r.err), (Summary{analyzed + failed, analyzed + failed, analyzed, failed})) << r.err;

  // A name mpd cannot carry, given to the library directly.
  auto library = velmix::VelmoLibrary::from_config_path(dir_ / "config.json");
  ASSERT_TRUE(library) << library.error().to_string();
  ASSERT_TRUE(library->update_library({music() / "two\nlines.mp3"}, false, false));
  EXPECT_EQ(rows()[in_music("two\nlines.mp3")], "analyzed");
}

// ---------------------------------------------------------------------------
// Runs cut short.

class LongRun : public Reliability {
 protected:
  // Enough audio that one core takes a few seconds: one recording copied
  // under many names (the analysis does not know they are equal).
  static constexpr int kFiles = 32;

  void SetUp() override {
    tone("long/00.flac", 20.0, 330.0);
    for (int i = 1; i < kFiles; ++i) {
      fs::copy_file(music() / "long/00.flac", music() / fmt::format("long/{:02}.flac", i));
    }
    server_.update();
  }

  // The songs a rescan has still to reach, as it marks them in the
  // database; -1 before the marks are written and after they are cleared.
  int pending_count() const {
    try {
      return std::stoi(db().scalar("select count(*) from pending_analysis"));
    } catch (const std::runtime_error&) {
      return -1;
    }
  }

  // Starts init on one core and returns once it has stored `rows` songs
  // (the moment is read from the database, not guessed from the clock).
  std::unique_ptr<velmix_test::Child> start_init_and_wait_for(int rows) {
    auto child = velmix_test::start_velmix(init_args("1"), options());
    while (child->running() && analyzed_count() < rows) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return child;
  }
};

TEST_F(LongRun, AnInterruptedRunKeepsWhatItStoredAndUpdateAnalysesTheRest) {
  for (int sig : {SIGINT, SIGKILL}) {
    SCOPED_TRACE(strsignal(sig));
    // A fresh database, so that only rows of this run are counted.
    fs::remove(dir_ / "songs.db");
    auto child = start_init_and_wait_for(2);
    child->signal(sig);
    auto r = child->wait();
    ASSERT_EQ(r.status, 128 + sig) << "the run ended before the signal came: " << r.err;

    EXPECT_EQ(db().scalar("pragma integrity_check"), "ok");
    int kept = analyzed_count();
    EXPECT_GE(kept, 2);
    EXPECT_LT(kept, kFiles);
    EXPECT_EQ(rows().size(), static_cast<std::size_t>(kept)) << "no failed rows";
    EXPECT_EQ(incomplete_count(), "0");

    auto update = velmix({"update"});
    ASSERT_EQ(update.status, 0) << update.err;
    auto missing = static_cast<std::size_t>(kFiles - kept);
    EXPECT_EQ(summary_of(update.err), (Summary{missing, missing, missing, 0})) << update.err;
    EXPECT_EQ(analyzed_count(), kFiles);
    EXPECT_EQ(incomplete_count(), "0");
  }
}

TEST_F(LongRun, AnInterruptedRescanLosesNothingAndTheNextUpdateFinishesIt) {
  ASSERT_EQ(velmix_test::run_velmix(init_args("1"), options()).status, 0);
  const auto before = db().rows("select id, path, analyzed from song order by id");
  ASSERT_EQ(before.size(), static_cast<std::size_t>(kFiles));
  // Stopped before its first result is stored, and after some of them.
  struct Moment {
    int sig;
    int reached;
  };
  for (const Moment m : {Moment{SIGKILL, 0}, Moment{SIGINT, 2}, Moment{SIGKILL, 5}}) {
    SCOPED_TRACE(fmt::format("{} after {} songs", strsignal(m.sig), m.reached));
    auto child = velmix_test::start_velmix(args({"rescan"}), options());
    while (child->running() && pending_count() == -1) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    while (child->running() && pending_count() > kFiles - m.reached) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    child->signal(m.sig);
    auto r = child->wait();
    ASSERT_EQ(r.status, 128 + m.sig) << "the run ended before the signal came: " << r.err;

    // Every song keeps its row, its id and an analysis.
    EXPECT_EQ(db().scalar("pragma integrity_check"), "ok");
    EXPECT_EQ(db().rows("select id, path, analyzed from song order by id"), before);
    EXPECT_EQ(incomplete_count(), "0");
    EXPECT_GT(pending_count(), 0) << "the songs not reached stay marked";
  }
  // The next update analyses what the last rescan had not reached, and
  // clears the marks.
  const int left = pending_count();
  ASSERT_GT(left, 0);
  auto update = velmix({"update"});
  ASSERT_EQ(update.status, 0) << update.err;
  EXPECT_NE(update.err.find(fmt::format("0 new, {} changed, 0 removed, 0 failed\n", left)), std::string::npos)
      << update.err;
  EXPECT_EQ(pending_count(), -1);
  EXPECT_EQ(db().rows("select id, path, analyzed from song order by id"), before);
  auto again = velmix({"update"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.err.find("No (new) songs found.\n"), std::string::npos) << again.err;
}

TEST_F(LongRun, MpdGoingAwayDuringTheAnalysisDoesNotStopIt) {
  auto child = start_init_and_wait_for(1);
  server_.stop();
  auto r = child->wait();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(analyzed_count(), kFiles);
  EXPECT_EQ(summary_of(r.err), (Summary{kFiles, kFiles, kFiles, 0})) << r.err;
}

// ---------------------------------------------------------------------------
// Cores.

TEST_F(Reliability, FeaturesDoNotDependOnTheNumberOfCores) {
  // Two files per core, so that with every core each worker has two and all
  // run at once; four different signals in four formats, and a sheet.
  const std::size_t cores = velmo::available_cores(1024);
  const std::size_t files = std::max<std::size_t>(4, 2 * cores);
  const std::vector<std::pair<std::string, std::string>> sources = {
      {"src/sine.mp3", "sine=frequency=440:sample_rate=44100:duration=2"},
      {"src/noise.flac", "anoisesrc=color=pink:seed=7:sample_rate=44100:duration=2"},
      {"src/chirp.ogg", "aevalsrc=sin(2*PI*(200+300*t)*t):s=44100:d=2"},
      {"src/chord.wav", "aevalsrc=0.5*sin(2*PI*262*t)+0.5*sin(2*PI*392*t):s=44100:d=2"},
  };
  fs::create_directories(dir_ / "src");
  for (const auto& [name, source] : sources) velmix_test::ffmpeg({"-f", "lavfi", "-i", source, (dir_ / name).string()});
  fs::create_directories(music() / "many");
  for (std::size_t i = 0; i < files; ++i) {
    const fs::path& source = dir_ / sources[i % sources.size()].first;
    fs::copy_file(source, music() / "many" / fmt::format("{:02}{}", i, source.extension().string()));
  }
  tone("album/album.flac", 6.0, 220.0);
  velmix_test::write_cue_sheet(music() / "album/album.cue", "album.flac", {0, 2, 4});
  server_.update();

  // Exact values: %.17g gives back every double, so equal texts are equal bits.
  auto features = [&] {
    return db().rows(
        "select song.path, feature_index, printf('%.17g', feature) from feature join song on song.id = song_id "
        "order by song.path, feature_index");
  };
  auto init = velmix_test::run_velmix(init_args("1"), options());
  ASSERT_EQ(init.status, 0) << init.err;
  auto one_core = features();
  ASSERT_EQ(one_core.size(), (files + 3) * velmo::NUMBER_FEATURES);

  auto r = velmix({"rescan", "--number-cores", std::to_string(cores)});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(features(), one_core);
}

}  // namespace
