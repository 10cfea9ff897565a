#pragma once
// The API's endpoints, each a function of its parameters (or its JSON
// body) to its JSON reply; routes.cpp wires them to their paths.

#include <string>

#include "velmix/serve/impl.h"

namespace velmix::serve {

using Server = WebServer::Impl;

// GET /api/status: MPD's state and the current song with its tags.
Reply api_status(Server& server, const Params& params);
// GET /api/songs?offset=&limit=: the analysed songs by path.
Reply api_songs(Server& server, const Params& params);
// GET /api/similar?path=&n=&similarity=... and the rules.
Reply api_similar(Server& server, const Params& params);
// GET /api/path?from=&to=&n=... and the rules.
Reply api_path(Server& server, const Params& params);
// GET /api/queue?since=VERSION: the queue, once the version has moved on
// from VERSION (at once without it, after 25 s at the latest).
Reply api_queue(Server& server, const Params& params);
// POST /api/queue and POST /api/save, with their JSON bodies.
Reply api_queue_post(Server& server, const std::string& body);
Reply api_save_post(Server& server, const std::string& body);

}  // namespace velmix::serve
