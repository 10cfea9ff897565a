// The web server's life: the checks before it starts, the library it
// serves and reads again, and its end.

// Ours first: glibc's resolver header, which httplib.h includes, makes
// "_res" a macro that Eigen's headers then trip over.
#include "velmix/compose/compose.h"
#include "velmix/serve/impl.h"
#include "velmo/core/log.h"
#include "velmo/core/text.h"

#include <fmt/format.h>
#include <httplib.h>
#include <malloc.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace velmix {
namespace {

spdlog::logger& log() { return velmo::logger("velmix::serve"); }

// Requests served at once: the page holds one waiting for the queue's
// next change, scripts a few more.
constexpr std::size_t kThreads = 8;

}  // namespace

std::expected<std::shared_ptr<MPDLibrary>, serve::ApiError> WebServer::Impl::connected() {
  std::lock_guard lock(state_mutex);
  if (library) return library;
  if (!pending) return std::unexpected(serve::ApiError{503, "The library could not be read.", std::nullopt});
  auto client = MPDLibrary::get_mpd_conn();
  if (!client) return std::unexpected(serve::ApiError{503, "MPD is not reachable: " + client.error().message});
  library = std::make_shared<MPDLibrary>(std::move(*pending), std::move(*client));
  pending.reset();
  return library;
}

std::shared_ptr<const serve::MapSnapshot> WebServer::Impl::current_map() {
  std::lock_guard lock(state_mutex);
  return map;
}

std::uint64_t WebServer::Impl::current_map_number() {
  std::lock_guard lock(state_mutex);
  return map_number;
}

Result<void> WebServer::Impl::reload() {
  std::lock_guard reloading(reload_mutex);
  auto opened = open();
  if (!opened) return std::unexpected(std::move(opened.error()));
  auto similarity = similarity_in_force(opened->config(), settings.similarity);
  if (!similarity) return std::unexpected(std::move(similarity.error()));
  auto snapshot = serve::MapSnapshot::load(*opened, *similarity);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  const std::size_t songs = (*snapshot)->placed();
  {
    // A request under way keeps the library it took until it ends.
    std::lock_guard lock(state_mutex);
    pending.emplace(std::move(*opened));
    library.reset();
    map = std::move(*snapshot);
    ++map_number;
  }
  // The old map and what reading the new one took go back to the system.
  malloc_trim(0);
  log().info("{} analysed songs on the map", songs);
  changes.bump();
  return {};
}

WebServer::WebServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WebServer::~WebServer() { stop(); }

Result<std::unique_ptr<WebServer>> WebServer::start(ServeSettings settings, LibraryOpener open) {
  auto impl = std::make_unique<Impl>();
  auto listen = serve::parse_listen(settings.listen);
  if (!listen) return std::unexpected(std::move(listen.error()));
  if (!listen->loopback && !settings.token_file) {
    return error(fmt::format(
        "Listening on {} lets other machines reach the page: give --token-file FILE with a token of your own, which "
        "the page asks for before it changes anything.",
        velmo::printable(settings.listen)));
  }
  impl->listen = *listen;
  if (settings.token_file) {
    auto token = serve::read_token_file(*settings.token_file);
    if (!token) return std::unexpected(std::move(token.error()));
    impl->token = std::move(*token);
    impl->token_in_page = false;
  } else {
    auto token = serve::make_token();
    if (!token) return std::unexpected(std::move(token.error()));
    auto file = serve::write_runtime_token(*token);
    if (!file) return std::unexpected(std::move(file.error()));
    impl->token = std::move(*token);
    log().info("the token is in {}", velmo::path_to_quoted(file->string()));
  }
  auto address = mpd_address_from_env();
  if (!address) return std::unexpected(std::move(address.error()));
  impl->address = std::move(*address);
  impl->settings = std::move(settings);
  impl->open = std::move(open);
  if (auto ok = impl->reload(); !ok) return std::unexpected(std::move(ok.error()));

  // One allocator arena for the process: a playlist reads the whole
  // library, and with an arena per thread of the pool each thread kept the
  // largest request it had served (some 14 MB at 100,000 songs, each),
  // where one arena serves the next request from what the last one freed.
  mallopt(M_ARENA_MAX, 1);
  impl->http = std::make_unique<httplib::Server>();
  impl->http->new_task_queue = [] { return new httplib::ThreadPool(kThreads); };
  const int port = impl->listen.port == 0
                       ? impl->http->bind_to_any_port(impl->listen.host)
                       : (impl->http->bind_to_port(impl->listen.host, impl->listen.port) ? impl->listen.port : -1);
  if (port <= 0) {
    return error(fmt::format("could not listen on {}: {}", velmo::printable(impl->settings.listen),
                             velmo::os_error_text(errno)));
  }
  impl->port = static_cast<std::uint16_t>(port);
  impl->gate = serve::Gate(impl->listen, impl->port, impl->settings.allow_hosts);
  impl->route();

  impl->stop_event = velmo::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!impl->stop_event) return error("could not make an event descriptor: " + velmo::os_error_text(errno));
  impl->http_thread = std::thread([server = impl->http.get()] { server->listen_after_bind(); });
  impl->follower = std::thread([impl = impl.get()] { impl->follow_mpd(); });
  auto server = std::unique_ptr<WebServer>(new WebServer(std::move(impl)));
  log().info("serving the map on {}", server->url());
  return server;
}

Result<void> WebServer::reload() { return impl_->reload(); }

void WebServer::stop() {
  if (!impl_ || !impl_->http) return;
  if (impl_->stop_event) {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(impl_->stop_event.get(), &one, sizeof one);
  }
  impl_->changes.stop();
  impl_->http->stop();
  if (impl_->http_thread.joinable()) impl_->http_thread.join();
  if (impl_->follower.joinable()) impl_->follower.join();
  impl_->http.reset();
}

std::string WebServer::url() const {
  const std::string& host = impl_->listen.host;
  return fmt::format("http://{}:{}/", host.find(':') != std::string::npos ? "[" + host + "]" : host, impl_->port);
}

}  // namespace velmix
