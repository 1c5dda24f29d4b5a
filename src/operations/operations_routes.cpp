#include "operations/operations_routes.hpp"

#include "operations/health.hpp"
#include "operations/metrics_endpoint.hpp"

namespace kestrova::operations {

std::vector<handling::HttpRoute> HttpRoutes(const services::DrainGate& drain) {
  using handling::Callers;
  using handling::Face;
  // The scrape reads the registry and /proc on a task; the health check
  // never waits and answers on the I/O thread, so that a load balancer
  // hears from a server whose workers are all busy.
  return {
      {"GET", MetricsRoute, handling::RunOnTask(&OnReceiveMetrics), Callers::Operations,
       Face::Internal},
      {"GET", HealthRoute, handling::RunOnLoop([&drain](const HttpRequest& req, HttpResponse& res) {
         OnReceiveHealth(drain, req, res);
       }),
       Callers::Operations, Face::Internal},
  };
}

}  // namespace kestrova::operations
