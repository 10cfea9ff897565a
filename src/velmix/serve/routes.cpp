// The routes: the gate before every request, the page's files and the
// API's endpoints, and the JSON of their replies.

// Ours first: glibc's resolver header, which httplib.h includes, makes
// "_res" a macro that Eigen's headers then trip over.
#include "velmix/serve/api.h"
#include "velmix/serve/page.h"
#include "velmo/core/log.h"

#include <fmt/format.h>
#include <httplib.h>
#include <malloc.h>
#include <zlib.h>

namespace velmix {
namespace {

using httplib::Request;
using httplib::Response;
using serve::ApiError;
using serve::Reply;

// With the replace handler, invalid UTF-8 in a body is replaced; by default dump would throw on
// it. Error texts can carry bytes of the request, such as its path.
void send_json(Response& res, int status, const nlohmann::ordered_json& body) {
  res.status = status;
  res.set_content(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), "application/json");
}

// A value goes out with status 200. An error goes out with its own status as {"error": ...}, with
// "parameter" added only when one is at fault.
void send(Response& res, const Reply& reply) {
  if (reply) return send_json(res, 200, *reply);
  nlohmann::ordered_json body = {{"error", reply.error().message}};
  if (reply.error().parameter) body["parameter"] = *reply.error().parameter;
  send_json(res, reply.error().status, body);
}

// Copies the query into the server's own type, with a repeated name kept once per value, so that
// the API functions need nothing of httplib.
serve::Params params_of(const Request& req) { return serve::Params(req.params.begin(), req.params.end()); }

// The types must be right, since route() sends nosniff and browsers then refuse a script or style
// sheet of another type. A new kind of page file needs its line here.
const char* content_type(std::string_view name) {
  if (name.ends_with(".html")) return "text/html; charset=utf-8";
  if (name.ends_with(".js")) return "text/javascript; charset=utf-8";
  if (name.ends_with(".css")) return "text/css; charset=utf-8";
  return "application/octet-stream";
}

// The text in gzip's format (RFC 1952), as one block.
std::optional<std::string> gzipped(const std::string& text) {
  z_stream stream{};
  // 15 is the largest window; adding 16 makes zlib write gzip's header and trailer instead of its
  // own.
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return std::nullopt;
  }
  // The bound depends on the stream's settings, so it is asked for after deflateInit2. With that
  // much room a single call with Z_FINISH can complete.
  std::string out(deflateBound(&stream, text.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int done = deflate(&stream, Z_FINISH);
  // Cuts the buffer from the bound to what was written. deflateEnd then runs before the result is
  // tested, so the stream is released on failure too.
  out.resize(stream.total_out);
  deflateEnd(&stream);
  if (done != Z_STREAM_END) return std::nullopt;
  return out;
}

// A request without the header gives an empty text and gets the plain form.
bool accepts_gzip(const Request& req) {
  const std::string accepted = req.get_header_value("Accept-Encoding");
  return accepted.find("gzip") != std::string::npos;
}

}  // namespace

// Sets up the server held in http, which must exist by now. The handlers keep this, so the Impl
// has to outlive their use.
void WebServer::Impl::route() {
  httplib::Server& server = *http;
  // Nothing of what is served may be kept, framed by another site or taken
  // for another type than it says.
  server.set_default_headers(
      {{"Cache-Control", "no-store"},
       {"X-Content-Type-Options", "nosniff"},
       {"X-Frame-Options", "DENY"},
       {"Referrer-Policy", "no-referrer"},
       {"Content-Security-Policy",
        "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'; form-action 'none'"}});
  // 1 MiB; httplib refuses a longer body itself.
  server.set_payload_max_length(1 << 20);

  // Runs before the routes are matched. Handled ends the request with the reply set here;
  // Unhandled lets it go on.
  server.set_pre_routing_handler([this](const Request& req, Response& res) {
    if (!gate.host_allowed(req.get_header_value("Host"))) {
      send_json(res, 403, {{"error", "This server does not answer to that Host name (see --allow-host)."}});
      return httplib::Server::HandlerResponse::Handled;
    }
    // has_header tells an absent Origin from an empty one, which get_header_value alone would not.
    const std::optional<std::string> origin =
        req.has_header("Origin") ? std::optional(req.get_header_value("Origin")) : std::nullopt;
    if (!gate.origin_allowed(origin)) {
      send_json(res, 403, {{"error", "Requests from another site are refused."}});
      return httplib::Server::HandlerResponse::Handled;
    }
    // GET and HEAD pass without the token, so a route that changes MPD has to use another method.
    if (req.method != "GET" && req.method != "HEAD" &&
        !serve::same_token(req.get_header_value("X-Velmix-Token"), token)) {
      send_json(res, 403, {{"error", "This request changes MPD: it needs the server's token in X-Velmix-Token."}});
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // The reply says only that the request failed; the exception's text is not sent.
  server.set_exception_handler([](const Request&, Response& res, std::exception_ptr) {
    send_json(res, 500, {{"error", "The server failed on this request."}});
  });
  server.set_error_handler([](const Request& req, Response& res) {
    // httplib calls this for the API's own error replies as well. Only a 404 without a body is
    // filled in, so their JSON stays as it is.
    if (res.status == 404 && res.body.empty()) {
      send_json(res, 404, {{"error", fmt::format("There is nothing at {}.", req.path)}});
    }
  });

  // index.html is served at "/" alone, and app.js at "/app.js". Each handler holds its own copy of
  // the PageFile, whose views point into the binary.
  for (const serve::PageFile& file : serve::page_files()) {
    const std::string path = file.name == "index.html" ? "/" : "/" + std::string(file.name);
    server.Get(path, [this, file](const Request&, Response& res) {
      std::string body(file.body);
      if (file.name == "index.html") {
        // The page reads the token from here; only this origin can read the page.
        const std::string mark = "@VELMIX_TOKEN@";
        // body is a new copy for each request, so the built-in page keeps its mark. When the token
        // is not to be in the page, the mark is simply taken out.
        if (auto at = body.find(mark); at != std::string::npos)
          body.replace(at, mark.size(), token_in_page ? token : "");
      }
      res.set_content(body, content_type(file.name));
    });
  }

  server.Get("/api/status",
             [this](const Request& req, Response& res) { send(res, serve::api_status(*this, params_of(req))); });
  server.Get("/api/songs",
             [this](const Request& req, Response& res) { send(res, serve::api_songs(*this, params_of(req))); });
  server.Get("/api/similar",
             [this](const Request& req, Response& res) { send(res, serve::api_similar(*this, params_of(req))); });
  server.Get("/api/path",
             [this](const Request& req, Response& res) { send(res, serve::api_path(*this, params_of(req))); });
  server.Get("/api/queue",
             [this](const Request& req, Response& res) { send(res, serve::api_queue(*this, params_of(req))); });
  // The POST routes hand over the raw body, and the token has been checked before they run.
  server.Post("/api/queue",
              [this](const Request& req, Response& res) { send(res, serve::api_queue_post(*this, req.body)); });
  server.Post("/api/save",
              [this](const Request& req, Response& res) { send(res, serve::api_save_post(*this, req.body)); });
  server.Get("/api/map", [this](const Request& req, Response& res) {
    // The map takes no parameters; the first one found is named in the refusal.
    if (!req.params.empty()) {
      const std::string name = req.params.begin()->first;
      return send(res, std::unexpected(ApiError{400, fmt::format("There is no parameter '{}' here.", name), name}));
    }
    // The shared pointer keeps this snapshot alive until it is packed, even if a reload swaps in
    // another meanwhile.
    std::string packed = current_map()->packed();
    if (accepts_gzip(req)) {
      // If compression fails, the plain form is sent without the encoding header.
      if (auto small = gzipped(packed)) {
        res.set_header("Content-Encoding", "gzip");
        packed = std::move(*small);
      }
    }
    // Set for both forms, because which one is sent depends on that request header.
    res.set_header("Vary", "Accept-Encoding");
    res.set_content(std::move(packed), "application/octet-stream");
    // Packing a large map takes a multiple of what it sends: given back.
    malloc_trim(0);
  });
}

}  // namespace velmix
