// GET /metrics: the metrics registry in the Prometheus text format, for
// the batch hosts and this machine only; and the series that are read at
// the scrape from the registry, the database pool and the task pools.
#pragma once

#include <string_view>
#include <vector>

#include "handling/http.hpp"
#include "handling/route.hpp"
#include "metrics/registry.hpp"
#include "tasks/task_pool.hpp"

namespace kestrova::operations {

using handling::HttpRequest;
using handling::HttpResponse;

inline constexpr handling::RouteName MetricsRoute{"/metrics", "onReceiveMetrics"};

// 127.0.0.0/8 or ::1 (or an IPv4-mapped loopback address).
bool IsLoopbackAddress(std::string_view ip);

// A loopback peer may scrape; any other must pass the batch-host check,
// and is refused exactly as the batch-host routes refuse it (403, logged).
void OnReceiveMetrics(const HttpRequest& req, HttpResponse& res);

// Registers the series read at each scrape: authenticated sockets and
// users online (registry), the database pool's open connections and
// waiting callers, each named task pool's queue, running tasks and
// refusals, and the process_* series. They stay registered while the
// returned registrations live, and pools must outlive them.
std::vector<metrics::Registration> RegisterServerMetrics(
    tasks::Pools& pools, metrics::Registry& registry = metrics::Registry::Default());

}  // namespace kestrova::operations
