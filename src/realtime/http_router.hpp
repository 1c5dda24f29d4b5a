// The route table the HTTP sessions dispatch by. Kept free of Beast so that
// the route table's folder compiles without it.
#pragma once

#include "handling/http.hpp"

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

// Routes by exact method and path. Handlers marked blocking (they query the
// database or another server) run on the task pool; the others run on the
// connection's I/O thread and must not wait for anything.
class Router {
 public:
  struct Route {
    HttpHandler handler;
    bool blocking = false;
  };

  void Handle(const std::string& method, const std::string& path, HttpHandler handler,
              bool blocking = false);
  void NoRoute(HttpHandler handler, bool blocking = false);

  // The route for a request, else the not-found route (which may be empty).
  const Route& Find(std::string_view method, std::string_view path) const;

 private:
  std::map<std::pair<std::string, std::string>, Route, std::less<>> routes_;
  Route noRoute_;
};

}  // namespace kestrova::realtime
