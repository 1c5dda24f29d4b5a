/*
 * Keeps the route table and counts answers per route pattern. Registering a route looks up its
 * pattern's counters in a process-wide table and stores a pointer to them, so counting needs no
 * lookup. A metrics collector reads the same counters.
 */
#include "realtime/http_router.hpp"

#include <memory>
#include <mutex>

#include "metrics/registry.hpp"

namespace kestrova::realtime {

void RouteAnswers::Count(int status) noexcept {
  // Keeps the index within the 500 slots: 100 uses slot 0 and 599 slot 499.
  if (status < 100 || status > 599) return;
  byStatus_[status - 100].fetch_add(1, std::memory_order_relaxed);
}

// Every pattern's counters, and their one collector.
class RouteAnswersTable {
 public:
  static RouteAnswersTable& Instance() {
    // Never deleted, so the counter references handed out and the collector's this stay valid
    // until the process ends.
    static auto* table = new RouteAnswersTable;
    return *table;
  }

  RouteAnswers& For(const std::string& pattern) {
    std::lock_guard lock(mutex_);
    // The map owns each RouteAnswers through a pointer, so its address holds while other patterns
    // are added.
    auto& slot = byPattern_[pattern];
    if (!slot) slot = std::make_unique<RouteAnswers>();
    return *slot;
  }

 private:
  RouteAnswersTable() {
    // Registered in the constructor body, when the mutex and map that collect uses already exist.
    registration_ = metrics::Registry::Default().AddCollector(
        "kestrova_http_requests_total", "HTTP requests answered, by route pattern and status.",
        metrics::Type::Counter, [this](metrics::SampleWriter& out) { collect(out); });
  }

  void collect(metrics::SampleWriter& out) {
    std::lock_guard lock(mutex_);
    for (const auto& [pattern, answers] : byPattern_) {
      for (int i = 0; i < 500; ++i) {
        auto n = answers->byStatus_[i].load(std::memory_order_relaxed);
        // A status appears in the metrics only once it has been counted.
        if (n == 0) continue;
        out.Count({{"route", pattern}, {"status", std::to_string(100 + i)}}, n);
      }
    }
  }

  std::mutex mutex_;  // guards byPattern_ (the counters themselves are atomic)
  std::map<std::string, std::unique_ptr<RouteAnswers>> byPattern_;
  metrics::Registration registration_;
};

RouteAnswers& AnswersFor(const std::string& pattern) {
  return RouteAnswersTable::Instance().For(pattern);
}

void Router::Handle(const handling::HttpRoute& route) {
  // A second registration of the same method and path replaces the first.
  routes_[{route.method, route.path}] =
      Route{route.run, route.callers, route.path, &AnswersFor(route.path), route.face};
}

void Router::Handle(const std::string& method, const std::string& path, HttpHandler handler,
                    Face face) {
  Handle(method, path, handling::RunOnLoop(std::move(handler)), face);
}

void Router::Handle(const std::string& method, const std::string& path, handling::RouteHandler run,
                    Face face) {
  routes_[{method, path}] =
      Route{std::move(run), handling::Callers::Anyone, path, &AnswersFor(path), face};
}

void Router::NoRoute(HttpHandler handler) {
  // Only run changes; the "unmatched" path and its counters stay.
  noRoute_.run = handling::RunOnLoop(std::move(handler));
}

// Copied routes point to the same counters, so both routers add to one total. Routes registered
// later on the original do not reach the copy.
Router Router::PublicOnly() const {
  Router out;
  out.noRoute_ = noRoute_;
  for (const auto& [key, route] : routes_) {
    if (route.face == Face::Public) out.routes_.emplace(key, route);
  }
  return out;
}

// The reference points into this router, so the router must outlive its use.
const Router::Route& Router::Find(std::string_view method, std::string_view path) const {
  auto it = routes_.find(std::pair<std::string, std::string>(method, path));
  if (it == routes_.end()) return noRoute_;
  return it->second;
}

}  // namespace kestrova::realtime
