// The route table the HTTP sessions dispatch by. Kept free of Beast so that
// the route table's folder compiles without it.
#pragma once

#include "handling/http.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// Where a route is served once the server has an internal listener that
// takes over what only machines call (node.internal_only): Public routes
// stay on the public listener as well, Internal ones leave it and answer
// there as unknown paths do. The internal listener serves every route.
enum class Face { Public, Internal };

// Routes by exact method and path. Handlers marked blocking (they query the
// database or another server) run on the task pool; the others run on the
// connection's I/O thread and must not wait for anything.
class Router {
 public:
  struct Route {
    HttpHandler handler;
    bool blocking = false;
    RouteAnswers* answers = nullptr;  // the path's, shared by its methods
    Face face = Face::Public;
  };

  void Handle(const std::string& method, const std::string& path, HttpHandler handler,
              bool blocking = false, Face face = Face::Public);
  void NoRoute(HttpHandler handler, bool blocking = false);

  // The route for a request, else the not-found route (which may be empty).
  const Route& Find(std::string_view method, std::string_view path) const;

  // A copy with the Public routes only, and the same not-found route.
  Router PublicOnly() const;

 private:
  std::map<std::pair<std::string, std::string>, Route, std::less<>> routes_;
  Route noRoute_{{}, false, &AnswersFor("unmatched")};
};

}  // namespace kestrova::realtime
