// The HTTP route table: the one place that lists the HTTP handlers, and
// says of each who calls it, which decides who may.
#pragma once

#include "handling/http.hpp"
#include "realtime/http_router.hpp"

#include <string>
#include <vector>

namespace kestrova::routes {

// Who calls a route.
enum class Callers {
  // The main application, or a peer server passing a copy on, acting for a
  // user whose login session the request names. A session proves nothing
  // of the sender (any logged-in user holds one, in their cookie), so these
  // answer only the batch hosts (node.allowBatchHost), before anything of
  // the request is read; node.event_routes_from "anyone" lifts that.
  Application,
  // The same callers without a user's session: the handler checks the
  // batch hosts itself, whatever node.event_routes_from says.
  BatchHosts,
  // An administrator's browser with its own "chatSid" cookie: anyone.
  Browsers,
  // Checks without authentication (another server's administrator check,
  // development tools): anyone.
  Anyone,
  // GET /metrics (this machine and the batch hosts) and GET /health
  // (anyone): their own rules.
  Operations,
};

struct HttpRoute {
  std::string method;
  std::string path;
  handling::HttpHandler handler;
  // Queries the database or another server: runs on the task pool.
  bool blocking = false;
  Callers callers = Callers::Application;
  // Internal: off the public listener when node.internal_only is set.
  // Public: what browsers call, and the call answers and WebRTC relays
  // that peers post to the address a caller's WebSocket came in on.
  realtime::Face face = realtime::Face::Internal;
};

// Every route in the order it is registered; "/store_check" only with
// devApis (the process's -use-dev-apis).
std::vector<HttpRoute> HttpRoutes(bool devApis);

// Registers HttpRoutes (with the batch-host check in front of every
// Application route) and the not-found answer.
void SetUpRouter(realtime::Router& router);

// Unknown routes: logged with their body, answered 404.
void noRoute(const handling::HttpRequest& req, handling::HttpResponse& res);

}  // namespace kestrova::routes
