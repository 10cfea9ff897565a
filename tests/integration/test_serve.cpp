// `velmix serve` end to end: the binary running as a process beside a real
// mpd, over a library whose stored features make every choice certain, and
// its HTTP API spoken to over loopback: every endpoint with good and bad
// input, the Host, Origin and token checks, MPD stopped and started again,
// SIGHUP and SIGTERM.

#include <sys/stat.h>

#include "serve_fixture.h"

namespace {

using namespace serve_test;
using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

TEST_F(Serve, ReadEndpointsAnswerWithTheLibraryAndMpd) {
  // The queue is filled before the server starts, with song 5 first and playing, which is why its
  // position is 0 and the queue length 2.
  play({5, 7});
  start();

  auto status = get("/api/status");
  ASSERT_EQ(status.status, 200) << status.raw;
  EXPECT_EQ(status.body["state"], "play");
  EXPECT_EQ(status.body["song"]["file"], song(5));
  EXPECT_EQ(status.body["song"]["title"], "Title 5");
  EXPECT_EQ(status.body["song"]["artist"], "Artist 5");
  EXPECT_EQ(status.body["song"]["pos"], 0);
  EXPECT_EQ(status.body["queue_length"], 2);

  // The offset counts from zero, so 2 with a limit of 3 gives songs 2, 3 and 4, while total stays
  // the size of the whole library.
  auto songs = get("/api/songs?offset=2&limit=3");
  ASSERT_EQ(songs.status, 200) << songs.raw;
  EXPECT_EQ(songs.body["total"], kSongs);
  EXPECT_EQ(files(songs.body["songs"]), (std::vector<std::string>{song(2), song(3), song(4)}));
  EXPECT_EQ(songs.body["songs"][0]["genre"], "Even");
  EXPECT_EQ(get("/api/songs?offset=40").body["songs"].size(), 0u);

  // The closest songs, as `velmix playlist --from-song --dry-run` has them
  // (the song given counts).
  auto similar = get("/api/similar?path=" + song(5) + "&n=3");
  ASSERT_EQ(similar.status, 200) << similar.raw;
  EXPECT_EQ(files(similar.body["songs"]), (std::vector<std::string>{song(5), song(4), song(6)}));
  // The command prints one JSON object a line, so each line is parsed by itself. The two lists
  // must agree in order as well as in content.
  auto cli = integration::run_velmix(dir_, {"playlist", "3", "--from-song", song(5), "--dry-run", "--json"},
                                     server_->env_socket());
  std::vector<std::string> cli_files;
  std::istringstream lines(cli.out);
  for (std::string line; std::getline(lines, line);) cli_files.push_back(json::parse(line)["file"]);
  EXPECT_EQ(files(similar.body["songs"]), cli_files);
  // Without a path, from the song playing, which comes first uncounted.
  EXPECT_EQ(files(get("/api/similar?n=2").body["songs"]), (std::vector<std::string>{song(5), song(4), song(6)}));
  // A rule given as a parameter.
  EXPECT_EQ(files(get("/api/similar?path=" + song(5) + "&n=3&exclude_artist=Artist%204").body["songs"]),
            (std::vector<std::string>{song(5), song(6), song(3)}));

  // n counts the songs between the two ends: 3 of them plus song 1 and song 9 make 5.
  auto path = get("/api/path?from=" + song(1) + "&to=" + song(9) + "&n=3");
  ASSERT_EQ(path.status, 200) << path.raw;
  const auto steps = files(path.body["songs"]);
  ASSERT_EQ(steps.size(), 5u) << path.raw;
  EXPECT_EQ(steps.front(), song(1));
  EXPECT_EQ(steps.back(), song(9));

  auto map = get("/api/map");
  ASSERT_EQ(map.status, 200);
  // The reply is a 16-byte header, then 24 bytes a song, then JSON text whose length is the
  // header's last word. With 100 songs the text would begin at byte 16 + 2400 = 2416. This check
  // comes first, and is fatal, because the copies below read that far into the buffer.
  ASSERT_GE(map.raw.size(), 16u + 24u * kSongs);
  EXPECT_EQ(map.raw.substr(0, 4), "VMAP");
  uint32_t header[4];
  // Copied out rather than read through a cast pointer, since the string's bytes need not be
  // aligned for uint32_t.
  std::memcpy(header, map.raw.data(), sizeof header);
  EXPECT_EQ(header[1], 1u);
  EXPECT_EQ(header[2], static_cast<uint32_t>(kSongs));
  EXPECT_EQ(map.raw.size(), 16u + 24u * kSongs + header[3]);
  json texts = json::parse(map.raw.substr(16 + 24 * kSongs));
  EXPECT_EQ(texts["files"][3], song(3));
  EXPECT_EQ(texts["genres"], (json{"", "Even", "Odd"}));
  // The songs spread along the first axis in the order of their features.
  std::vector<float> x(kSongs);
  // The first coordinates of all songs lie together right after the header, so one copy takes the
  // whole column and not a record per song.
  std::memcpy(x.data(), map.raw.data() + 16, sizeof(float) * kSongs);
  // Either direction will do, as the sign of the axis carries no meaning. Equal values would count
  // as sorted too, so the next check asks that the two ends differ.
  EXPECT_TRUE(std::ranges::is_sorted(x) || std::ranges::is_sorted(x, std::greater<>()));
  EXPECT_NE(x.front(), x.back());

  auto gzipped = get("/api/map", {{"Accept-Encoding", "gzip"}});
  ASSERT_EQ(gzipped.status, 200);
  EXPECT_EQ(httplib::detail::get_header_value(gzipped.headers, "Content-Encoding", 0, ""), std::string("gzip"));
  // These two bytes open a gzip stream, so raw holds the body still compressed.
  EXPECT_EQ(gzipped.raw.substr(0, 2), "\x1f\x8b");

  // The page, with the token written in.
  auto page = get("/");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.raw.find(token()), std::string::npos);
  EXPECT_EQ(get("/app.js").status, 200);
  EXPECT_EQ(get("/nothing").status, 404);
}

TEST_F(Serve, BadInputIsRefusedNamingTheParameterAndChangesNothing) {
  play({5, 7});
  start();
  // One refused request and the name its answer must give in "parameter". A value inside a nested
  // object is named with a dot, as in "similar.n", and a body that is no object at all is named
  // "body".
  struct Case {
    std::string method, path;
    json body;
    std::string parameter;
  };
  const std::vector<Case> cases = {
      {"GET", "/api/songs?limit=0", {}, "limit"},
      {"GET", "/api/songs?offset=-1", {}, "offset"},
      {"GET", "/api/songs?colour=red", {}, "colour"},
      {"GET", "/api/status?x=1", {}, "x"},
      {"GET", "/api/similar?n=many", {}, "n"},
      {"GET", "/api/similar?path=nowhere.flac", {}, "path"},
      {"GET", "/api/similar?similarity=mood", {}, "similarity"},
      {"GET", "/api/similar?distance=manhattan", {}, "distance"},
      {"GET", "/api/similar?min_duration=soon", {}, "min_duration"},
      {"GET", "/api/similar?artist_gap=-2", {}, "artist_gap"},
      {"GET", "/api/similar?variety=0", {}, "variety"},
      {"GET", "/api/similar?exclude_artist=", {}, "exclude_artist"},
      {"GET", "/api/similar?n=2&n=3", {}, "n"},
      {"GET", "/api/similar?min_duration=100&max_duration=10", {}, "min_duration"},
      {"GET", "/api/path?from=" + song(1), {}, "to"},
      {"GET", "/api/path?to=gone.flac", {}, "to"},
      {"GET", "/api/path?to=" + song(3) + "&seed_song=true", {}, "seed_song"},
      {"GET", "/api/map?scale=2", {}, "scale"},
      {"GET", "/api/queue?since=later", {}, "since"},
      {"POST", "/api/queue", "not an object", "body"},
      {"POST", "/api/queue", {{"mode", "shuffle"}, {"paths", {song(1)}}}, "mode"},
      {"POST", "/api/queue", {{"paths", {song(1), "gone.flac"}}}, "paths"},
      {"POST", "/api/queue", {{"paths", json::array()}}, "paths"},
      {"POST", "/api/queue", {{"mode", "next"}}, "paths"},
      {"POST", "/api/queue", {{"paths", {song(1)}}, {"similar", {{"n", 3}}}}, "paths"},
      {"POST", "/api/queue", {{"similar", {{"n", "lots"}}}}, "similar.n"},
      {"POST", "/api/queue", {{"similar", {{"path", "gone.flac"}}}}, "similar.path"},
      {"POST", "/api/queue", {{"path", {{"from", song(1)}}}}, "path.to"},
      {"POST", "/api/queue", {{"paths", {song(1)}}, {"play", "yes"}}, "play"},
      {"POST", "/api/queue", {{"paths", {song(1)}}, {"position", 3}}, "position"},
      {"POST", "/api/save", {{"paths", {song(1)}}}, "name"},
      {"POST", "/api/save", {{"name", "x"}, {"paths", {song(1)}}, {"replace", 1}}, "replace"},
      {"POST", "/api/save", {{"name", "x"}, {"similar", {{"variety", "none"}}}}, "similar.variety"},
  };
  // Taken once before the loop: the comparison after it covers all the cases together, and the
  // empty list of stored playlists does the same for the refused saves.
  const auto before = queue();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body.dump());
    Answer a;
    if (c.method == "GET") {
      a = get(c.path);
    } else if (c.body.is_string()) {
      auto cl = client();
      // get gives the text without JSON quotes, so what arrives does not parse as JSON. The token
      // is added by hand because this request does not go through post.
      a = answer(cl.Post(c.path, {{"X-Velmix-Token", token()}}, c.body.get<std::string>(), "application/json"));
    } else {
      a = post(c.path, c.body);
    }
    EXPECT_EQ(a.status, 400) << a.raw;
    // value with a default turns a missing key into an empty string, so the case fails with the
    // raw answer shown instead of throwing.
    EXPECT_EQ(a.body.value("parameter", ""), c.parameter) << a.raw;
    EXPECT_FALSE(a.body.value("error", "").empty()) << a.raw;
  }
  EXPECT_EQ(queue(), before);
  EXPECT_TRUE(server_->command("listplaylists").empty());
}

TEST_F(Serve, QueueAndSaveGoThroughTheCompositionAndTheConfiguredRules) {
  // The rule has to be in the configuration before start, since the server is expected to apply it
  // to requests that do not mention it.
  write_rules({{"exclude_artist", {"Artist 6"}}});
  play({5, 10, 11});
  start();
  // After the song playing, keeping the rest.
  auto next = post("/api/queue", {{"mode", "next"}, {"paths", {song(2), song(3)}}});
  ASSERT_EQ(next.status, 200) << next.raw;
  EXPECT_EQ(queue(), (std::vector<std::string>{song(5), song(2), song(3), song(10), song(11)}));
  // At the end.
  ASSERT_EQ(post("/api/queue", {{"paths", {song(1)}}}).status, 200);
  EXPECT_EQ(queue(), (std::vector<std::string>{song(5), song(2), song(3), song(10), song(11), song(1)}));
  // The closest songs from the one playing, in place of the rest: the
  // configuration's rule leaves out Artist 6.
  auto replace = post("/api/queue", {{"mode", "replace"}, {"similar", {{"n", 3}}}});
  ASSERT_EQ(replace.status, 200) << replace.raw;
  EXPECT_EQ(queue(), (std::vector<std::string>{song(5), song(4), song(3), song(2)}));
  // "queued" lists what was added, so song 5, which was kept, is not in it.
  EXPECT_EQ(files(replace.body["queued"]), (std::vector<std::string>{song(4), song(3), song(2)}));
  // no_rules sets the configuration's rules aside, as --no-rules does.
  ASSERT_EQ(post("/api/queue", {{"mode", "replace"}, {"similar", {{"n", 2}, {"no_rules", true}}}}).status, 200);
  EXPECT_EQ(queue(), (std::vector<std::string>{song(5), song(4), song(6)}));
  // A path between two songs, appended.
  auto path = post("/api/queue", {{"path", {{"from", song(0)}, {"to", song(2)}, {"n", 1}}}});
  ASSERT_EQ(path.status, 200) << path.raw;
  EXPECT_EQ(queue(), (std::vector<std::string>{song(5), song(4), song(6), song(0), song(1), song(2)}));

  // A stored playlist; an existing one only with replace.
  auto saved = post("/api/save", {{"name", "Evening"}, {"similar", {{"path", song(8)}, {"n", 3}}}});
  ASSERT_EQ(saved.status, 200) << saved.raw;
  EXPECT_EQ(server_->command("listplaylist Evening"),
            (std::vector<std::string>{"file: " + song(8), "file: " + song(7), "file: " + song(9)}));
  auto again = post("/api/save", {{"name", "Evening"}, {"paths", {song(1)}}});
  EXPECT_EQ(again.status, 409) << again.raw;
  ASSERT_EQ(post("/api/save", {{"name", "Evening"}, {"paths", {song(1)}}, {"replace", true}}).status, 200);
  // Replacing swaps the whole content: one song is left, not the three from before with a fourth
  // behind them.
  EXPECT_EQ(server_->command("listplaylist Evening"), (std::vector<std::string>{"file: " + song(1)}));
}

TEST_F(Serve, RefusesForeignHostsOriginsAndRequestsWithoutTheToken) {
  play({5});
  start({"--allow-host", "music.example"});
  const fs::path file = dir_ / "run" / "velmix" / "serve-token";
  // The mask drops the bits outside read, write and execute, and what remains must be read and
  // write for the owner and nothing for anyone else.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(token().size(), 64u);

  const std::string port = std::to_string(port_);
  struct Case {
    std::string host;
    int status;
  };
  // The loopback names pass with the server's own port, in upper case too, but not without a port
  // or with a different one. The name given to --allow-host passes with and without the port. A
  // name nobody allowed is refused even with the right port.
  for (const Case& c : std::vector<Case>{{"127.0.0.1:" + port, 200},
                                         {"localhost:" + port, 200},
                                         {"[::1]:" + port, 200},
                                         {"LOCALHOST:" + port, 200},
                                         {"music.example", 200},
                                         {"music.example:" + port, 200},
                                         {"localhost", 403},
                                         {"localhost:1", 403},
                                         {"rebound.example:" + port, 403},
                                         {"", 403}}) {
    SCOPED_TRACE(c.host);
    auto cl = client();
    // Changes the header alone; the connection still goes to the server's loopback address, which
    // is what a page under a foreign name would bring about.
    cl.set_default_headers({{"Host", c.host}});
    EXPECT_EQ(answer(cl.Get("/api/songs")).status, c.status);
  }
  // The origin is checked on reads as well, though they need no token.
  EXPECT_EQ(get("/api/songs", {{"Origin", "http://evil.example"}}).status, 403);
  EXPECT_EQ(get("/api/songs", {{"Origin", "http://127.0.0.1:" + port}}).status, 200);
  const json body = {{"paths", {song(1)}}};
  // A right origin does not stand in for the token.
  EXPECT_EQ(post("/api/queue", body, "", {{"Origin", "http://127.0.0.1:" + port}}).status, 403);
  EXPECT_EQ(post("/api/queue", body, std::string(64, '0')).status, 403);
  // The token argument is the same as in the accepted post at the end, so the origin alone gets
  // this one refused.
  EXPECT_EQ(post("/api/queue", body, std::nullopt, {{"Origin", "http://evil.example"}}).status, 403);
  EXPECT_EQ(post("/api/save", {{"name", "x"}, {"paths", {song(1)}}}, "").status, 403);
  // Looked at before the one post that may pass, so a refused request that still added its song
  // would show.
  EXPECT_EQ(queue(), (std::vector<std::string>{song(5)}));
  EXPECT_EQ(post("/api/queue", body, std::nullopt, {{"Origin", "http://localhost:" + port}}).status, 200);
  EXPECT_EQ(queue(), (std::vector<std::string>{song(5), song(1)}));
}

TEST_F(Serve, TheTokenFileIsNeededBeyondLoopbackAndKeepsTheTokenOutOfThePage) {
  // The address takes in all interfaces and no token file is given, so the process is expected to
  // end by itself. That is why start is told false and the test waits for the exit.
  start({"--listen", "0.0.0.0:" + std::to_string(free_port())}, false);
  auto refused = child_->wait();
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("--token-file"), std::string::npos) << refused.err;

  // A token of three characters is too short, and the server refuses to start with it.
  velmix_test::write_file(dir_ / "short", "abc\n");
  start({"--token-file", (dir_ / "short").string()}, false);
  EXPECT_EQ(child_->wait().status, 1);

  const std::string secret = "correct-horse-battery-staple";
  // The newline belongs to the file and not to the token: the post below sends the secret without
  // it and is accepted.
  velmix_test::write_file(dir_ / "token", secret + "\n");
  play({5});
  start({"--token-file", (dir_ / "token").string()});
  // A generated token is written into the page; one from a file must not be, so whoever opens the
  // page has to know it already.
  EXPECT_EQ(get("/").raw.find(secret), std::string::npos);
  EXPECT_EQ(post("/api/queue", {{"paths", {song(2)}}}, secret).status, 200);
  EXPECT_EQ(queue(), (std::vector<std::string>{song(5), song(2)}));
}

TEST_F(Serve, FollowsMpdThroughARestartAndTheLibraryThroughSighup) {
  play({5});
  start();
  // The queue's long poll returns once MPD's queue changes.
  auto first = get("/api/queue");
  ASSERT_EQ(first.status, 200) << first.raw;
  EXPECT_EQ(files(first.body["songs"]), (std::vector<std::string>{song(5)}));
  // Adds the song from a second thread after a pause, so that the request below has time to be
  // waiting when the queue changes.
  std::thread adder([&] {
    std::this_thread::sleep_for(300ms);
    server_->add(song(3));
  });
  // Each answer comes once something changed (the player, the queue, the
  // follower connecting): the queue with the new song comes well before
  // the 25 s a wait lasts at most.
  const auto asked = std::chrono::steady_clock::now();
  Answer changed = first;
  // An answer may come for some other change, so the loop asks again, handing on the version it
  // last saw. Five rounds bound it if the song never shows.
  for (int k = 0; k < 5 && files(changed.body["songs"]).size() < 2; ++k) {
    changed = get("/api/queue?since=" + changed.body["version"].dump());
    ASSERT_EQ(changed.status, 200) << changed.raw;
  }
  adder.join();
  // Well under the longest wait, so an answer that came because the poll ran out would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s);
  EXPECT_EQ(files(changed.body["songs"]), (std::vector<std::string>{song(5), song(3)}));

  server_->stop();
  EXPECT_EQ(get("/api/status").status, 503);
  EXPECT_EQ(get("/api/songs").status, 200);  // the map needs no MPD
  EXPECT_EQ(post("/api/queue", {{"paths", {song(1)}}}).status, 503);
  server_->start();
  // The server needs a moment to connect again, so the status is asked for repeatedly before the
  // post that must succeed at once.
  ASSERT_TRUE(eventually([&] { return get("/api/status").status == 200; })) << logs();
  ASSERT_EQ(post("/api/queue", {{"paths", {song(1)}}}).status, 200);
  // Songs 5 and 3 are still queued after MPD's restart, and song 1 is there once: the post
  // answered with 503 was not kept and carried out later.
  EXPECT_EQ(queue(), (std::vector<std::string>{song(5), song(3), song(1)}));

  // A song analysed meanwhile shows after SIGHUP.
  {
    // The test writes to the library directly, beside the running server. The block closes this
    // handle before the signal is sent.
    auto library = velmix::open_library(dir_ / "config.json");
    ASSERT_TRUE(library);
    fs::copy_file(silence_->path() / "long.flac", server_->music_dir() / "extra.flac");
    velmo::LibrarySong s;
    s.song.path = server_->music_dir() / "extra.flac";
    s.song.duration = 300s;
    ASSERT_TRUE(library->store_song(s));
  }
  // Read before the signal, because once the server has loaded the library again the old value can
  // no longer be had.
  const json map_before = get("/api/queue").body["map"];
  child_->signal(SIGHUP);
  EXPECT_TRUE(eventually([&] { return get("/api/songs").body["total"] == kSongs + 1; }));
  // The page reads the map again when the queue's reply names another.
  EXPECT_NE(get("/api/queue").body["map"], map_before);

  // Being told to end counts as a normal end, so the exit status is 0.
  child_->signal(SIGTERM);
  auto ended = child_->wait();
  EXPECT_EQ(ended.status, 0) << ended.err;
}

TEST_F(Serve, RunsInsideTheServiceWithHttp) {
  play({5});
  // The last argument runs autoqueue in place of serve. With --ahead 2 the service keeps two songs
  // behind the playing one, which makes the queue of 3 awaited below.
  start({"--debounce", "0.2", "--no-analyze", "--ahead", "2"}, true, "autoqueue");
  // The service tops the queue up; the server answers beside it.
  ASSERT_TRUE(eventually([&] { return queue().size() == 3; })) << logs();
  auto status = get("/api/status");
  ASSERT_EQ(status.status, 200) << status.raw;
  EXPECT_EQ(status.body["song"]["file"], song(5));
  ASSERT_EQ(post("/api/queue", {{"paths", {song(11)}}}).status, 200);
  // Only the last place is compared, since the service picked the songs before it.
  EXPECT_EQ(queue().back(), song(11));
  // The token is asked for in this mode too.
  EXPECT_EQ(post("/api/queue", {{"paths", {song(1)}}}, "").status, 403);

  // SIGHUP reads the server's library again with the service's setup.
  {
    auto library = velmix::open_library(dir_ / "config.json");
    ASSERT_TRUE(library);
    velmo::LibrarySong s;
    s.song.path = server_->music_dir() / "extra.flac";
    s.song.duration = 300s;
    ASSERT_TRUE(library->store_song(s));
  }
  // The signal goes to the one process that holds both the service and the server, and the song
  // just stored must then show in the total.
  child_->signal(SIGHUP);
  EXPECT_TRUE(eventually([&] { return get("/api/songs").body["total"] == kSongs + 1; }));
  child_->signal(SIGTERM);
  auto ended = child_->wait();
  EXPECT_EQ(ended.status, 0) << ended.err;
  // The line is looked for in the output gathered when the process ended, so this check comes
  // after wait.
  EXPECT_NE(ended.err.find("serving the map on http://127.0.0.1:"), std::string::npos) << ended.err;

  // The web server's options without it are refused.
  auto refused = integration::run_velmix(dir_, {"autoqueue", "--allow-host", "x.example"}, server_->env_socket());
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("--http"), std::string::npos) << refused.err;
}

}  // namespace
