#include "realtime/http_router.hpp"

namespace kestrova::realtime {

void Router::Handle(const std::string& method, const std::string& path, HttpHandler handler,
                    bool blocking) {
  routes_[{method, path}] = Route{std::move(handler), blocking};
}

void Router::NoRoute(HttpHandler handler, bool blocking) {
  noRoute_ = Route{std::move(handler), blocking};
}

const Router::Route& Router::Find(std::string_view method, std::string_view path) const {
  auto it = routes_.find(std::pair<std::string, std::string>(method, path));
  if (it == routes_.end()) return noRoute_;
  return it->second;
}

}  // namespace kestrova::realtime
