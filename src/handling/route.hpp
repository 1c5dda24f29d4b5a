// How a feature declares an HTTP route: its method, its path, the name its
// handler logs under, where the handler runs (its mode), who calls it and
// on which listener it is served. Each feature exports its routes once, as
// a table of these; routes/ joins the tables, and the network carries out
// each route's mode. Free of Beast, like the requests themselves.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "handling/http.hpp"
#include "support/kt_error.hpp"

namespace kestrova::handling {

// A route's identity: its path and its handler's name, the tag of the
// handler's log lines. A feature names each of its routes once, and its
// table and its handler both read them from here.
struct RouteName {
  std::string_view path;
  std::string_view name;

  // The name the other servers are posted this route under: the path
  // without its slash.
  std::string ForwardPath() const { return std::string(path.substr(1)); }
};

// Where a route's handler runs, and when the request is answered.
enum class Mode {
  // On the connection's I/O thread, answered when the handler returns. The
  // handler must not wait for anything.
  OnLoop,
  // On a worker of the task pool (503 when its queue is full), answered
  // when the handler returns: it may query the database or another server.
  // A handler that must answer in the middle of its work does so with
  // HttpResponse::AnswerNow; the connection then reads its next request
  // once the handler has returned.
  OnTask,
  // The handler reads the request on the I/O thread and hands back its
  // work; the request is answered {"result":"ok"} at once and the work runs
  // on a task (WorkPool), or 503 when it cannot be queued. A handler that
  // refuses the request answers it itself and hands back no work.
  AnswerThenProcess,
};

// Where the work of an answer-then-process route runs.
enum class WorkPool {
  // The task pool, in the order of acceptance while the database cannot be
  // reached (handling::StartEventWork).
  Events,
  // The AI relay's own pool: a request may take a minute.
  AIRelay,
};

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

// Where a route is served once the server has an internal listener that
// takes over what only machines call (node.internal_only): Public routes
// stay on the public listener as well, Internal ones leave it and answer
// there as unknown paths do. The internal listener serves every route.
enum class Face { Public, Internal };

// The work of one accepted event. It returns an error only when the
// database could not be reached before anything of the event was sent,
// pushed or forwarded; it is then run again from the start
// (handling/event_work.hpp).
using EventWork = std::function<KTError()>;
// The reading half of an answer-then-process route.
using EventHandler = std::function<EventWork(const HttpRequest&, HttpResponse&)>;

// A route's handler with its mode; made by the three functions below.
struct RouteHandler {
  Mode mode = Mode::OnLoop;
  HttpHandler handler;  // OnLoop, OnTask
  EventHandler accept;  // AnswerThenProcess
  WorkPool pool = WorkPool::Events;
};

inline RouteHandler RunOnLoop(HttpHandler handler) {
  return {Mode::OnLoop, std::move(handler), {}};
}
inline RouteHandler RunOnTask(HttpHandler handler) {
  return {Mode::OnTask, std::move(handler), {}};
}
inline RouteHandler AnswerThenProcess(EventHandler accept, WorkPool pool = WorkPool::Events) {
  return {Mode::AnswerThenProcess, {}, std::move(accept), pool};
}

// One entry of a feature's route table.
struct HttpRoute {
  std::string method;
  std::string path;
  std::string name;  // the handler's log tag
  RouteHandler run;
  Callers callers = Callers::Application;
  Face face = Face::Internal;

  HttpRoute(std::string_view method, RouteName route, RouteHandler run, Callers callers, Face face)
      : method(method),
        path(route.path),
        name(route.name),
        run(std::move(run)),
        callers(callers),
        face(face) {}
};

}  // namespace kestrova::handling
