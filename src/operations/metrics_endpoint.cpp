/*
 * Serves the metrics registry over HTTP and registers the server's callback series in it.
 * RegisterServerMetrics gives the registry functions that look at sockets, users, the database
 * pool and the task pools; they run later, each time OnReceiveMetrics calls Render on a registry
 * that holds them. The returned registrations must be kept for as long as the series should
 * appear.
 */
#include "operations/metrics_endpoint.hpp"

#include <arpa/inet.h>

#include <string>

#include "db/pool.hpp"
#include "handling/endpoint.hpp"
#include "metrics/exposition.hpp"
#include "operations/process_metrics.hpp"
#include "registry/registry.hpp"
#include "tasks/task_pool.hpp"

namespace kestrova::operations {

bool IsLoopbackAddress(std::string_view ip) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string text(ip);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

void OnReceiveMetrics(const HttpRequest& req, HttpResponse& res) {
  // The batch-host check runs only for peers that are not loopback. When it fails, nothing more is
  // written to res here.
  if (!IsLoopbackAddress(req.RemoteIP) && !handling::CheckBatchHost(req, res, MetricsRoute.path))
    return;
  res.Status = 200;
  res.ContentType = metrics::ExpositionContentType;
  res.Body = metrics::Registry::Default().Render();
}

std::vector<metrics::Registration> RegisterServerMetrics(tasks::Pools& pools,
                                                         metrics::Registry& registry) {
  using metrics::SampleWriter;
  using metrics::Type;
  // Starts from the process series, so the caller holds one vector that keeps everything
  // registered.
  auto out = RegisterProcessMetrics(registry);

  // The registry's own counts, under its read lock for a moment.
  out.push_back(
      registry.AddCollector("kestrova_websocket_connections_authenticated",
                            "WebSocket connections registered by an authenticated session.",
                            Type::Gauge, [](SampleWriter& w) {
                              registry::ReadView view;
                              w.Count({}, view.GetSocketCount());
                            }));
  out.push_back(registry.AddCollector(
      "kestrova_users_online", "Users with at least one authenticated WebSocket on this server.",
      Type::Gauge, [](SampleWriter& w) {
        std::uint64_t users = 0;
        registry::ReadView view;
        for (const auto& [id, user] : view.GetAll()) {
          for (const auto& [sessionID, session] : user.Sessions) {
            // One matching session is enough, and the break keeps a user with several from being
            // counted more than once.
            if (!session.AutoState.empty()) {
              ++users;
              break;
            }
          }
        }
        w.Count({}, users);
      }));

  // The pool's counts take its lock, which is never held while talking to
  // the database: a hung database does not hold up a scrape.
  out.push_back(registry.AddCollector("kestrova_db_pool_connections_open",
                                      "Database connections open: lent out, being opened, or idle.",
                                      Type::Gauge, [](SampleWriter& w) {
                                        // Without a pool no sample is written, and Render then
                                        // leaves the family out instead of showing 0. The pool is
                                        // looked up at each scrape, not held by the collector.
                                        if (auto pool = db::CurrentPool())
                                          w.Count({}, pool->OpenCount());
                                      }));
  out.push_back(registry.AddCollector("kestrova_db_pool_waiting",
                                      "Callers waiting for a database connection.", Type::Gauge,
                                      [](SampleWriter& w) {
                                        if (auto pool = db::CurrentPool())
                                          w.Count({}, pool->WaitingCount());
                                      }));

  // Every named pool, made or not (one not made yet has nothing queued).
  auto eachPool = [&pools](auto value) {
    // value picks the figure to read and is copied into the collector, while pools is kept by
    // reference and read at each scrape.
    return [&pools, value](SampleWriter& w) {
      // Built anew for each scrape because the loop strikes out the pools it finds. If only
      // "default" and "ai" exist, the other three names are left and get a 0. A created pool not
      // listed here is still written, under its own name.
      std::vector<std::string> names{"default", "forwarding", "posting", "push", "ai"};
      for (auto* pool : pools.Created()) {
        w.Count({{"pool", pool->Name()}}, value(*pool));
        std::erase(names, pool->Name());
      }
      for (const auto& name : names) w.Count({{"pool", name}}, 0);
    };
  };
  out.push_back(registry.AddCollector("kestrova_task_pool_queued",
                                      "Tasks waiting for a worker, by task pool.", Type::Gauge,
                                      eachPool([](tasks::TaskPool& p) { return p.Queued(); })));
  out.push_back(registry.AddCollector("kestrova_task_pool_running",
                                      "Tasks a worker is running, by task pool.", Type::Gauge,
                                      eachPool([](tasks::TaskPool& p) { return p.Running(); })));
  out.push_back(registry.AddCollector(
      "kestrova_task_pool_refused_total",
      "Work refused because the task pool's queue was full, by task pool.", Type::Counter,
      eachPool([](tasks::TaskPool& p) { return p.Refused(); })));
  return out;
}

}  // namespace kestrova::operations
