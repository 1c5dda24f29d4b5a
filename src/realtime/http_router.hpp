// The route table the HTTP sessions dispatch by. Kept free of Beast so that
// the route table's folder compiles without it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "handling/http.hpp"
#include "handling/route.hpp"

namespace kestrova::realtime {

using handling::HttpHandler;
using handling::HttpRequest;
using handling::HttpResponse;

// The answers given on one route pattern, by status, for the requests
// counter of the metrics (labelled by pattern, never by raw path, so that
// the labels stay few). Lives as long as the process.
class RouteAnswers {
 public:
  // Any status; those outside 100-599 are not counted.
  void Count(int status) noexcept;

 private:
  friend class RouteAnswersTable;
  std::atomic<std::uint64_t> byStatus_[500] = {};  // status - 100
};
// The process's counters of pattern ("unmatched" for every path without a
// route), made on first use.
RouteAnswers& AnswersFor(const std::string& pattern);

// Where a route is served (handling/route.hpp).
using handling::Face;

// Routes by exact method and path. Each route's mode says where its handler
// runs (the connection's I/O thread, a task, or answer-then-process); the
// HTTP sessions carry it out.
class Router {
 public:
  struct Route {
    handling::RouteHandler run;
    handling::Callers callers = handling::Callers::Anyone;
    std::string path;                 // the pattern, which tags an accepted event's log lines
    RouteAnswers* answers = nullptr;  // the path's, shared by its methods
    Face face = Face::Public;
  };

  // An entry of a feature's table.
  void Handle(const handling::HttpRoute& route);
  // A route of anyone's, on the I/O thread or as run says.
  void Handle(const std::string& method, const std::string& path, HttpHandler handler,
              Face face = Face::Public);
  void Handle(const std::string& method, const std::string& path, handling::RouteHandler run,
              Face face = Face::Public);
  // The answer to every request without a route; on the I/O thread.
  void NoRoute(HttpHandler handler);

  // The route for a request, else the not-found route (which may be empty).
  const Route& Find(std::string_view method, std::string_view path) const;

  // A copy with the Public routes only, and the same not-found route.
  Router PublicOnly() const;

 private:
  std::map<std::pair<std::string, std::string>, Route, std::less<>> routes_;
  Route noRoute_{{}, handling::Callers::Anyone, "unmatched", &AnswersFor("unmatched")};
};

}  // namespace kestrova::realtime
