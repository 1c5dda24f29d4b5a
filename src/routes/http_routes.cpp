/*
 * Builds one list out of the features' route tables and hands each route, then the not-found
 * handler, to the router. The list is made afresh on every call and nothing is kept between calls.
 * A matched request goes to its feature's own handler; one that matches no route ends in NoRoute.
 */
#include "routes/http_routes.hpp"

#include <iterator>

#include "ai/chatgpt_endpoint.hpp"
#include "calls/call_routes.hpp"
#include "chat/chat_event_endpoints.hpp"
#include "chat/message_routes.hpp"
#include "config/args.hpp"
#include "frontend/service.hpp"
#include "handling/binding.hpp"
#include "logging/log.hpp"
#include "operations/operations_routes.hpp"

namespace kestrova::routes {

namespace {

void join(std::vector<HttpRoute>& table, std::vector<HttpRoute> feature) {
  // The feature's table arrives by value, so its routes can be moved out and their handlers need
  // not be copied.
  table.insert(table.end(), std::make_move_iterator(feature.begin()),
               std::make_move_iterator(feature.end()));
}

}  // namespace

std::vector<HttpRoute> HttpRoutes(bool devApis, const services::Services& services,
                                  const services::DrainGate& drain) {
  std::vector<HttpRoute> table;
  join(table, frontend::HttpRoutes(services));
  join(table, chat::MessageRoutes(services));
  join(table, chat::ChatEventRoutes(services));
  join(table, ai::HttpRoutes(services));
  join(table, calls::HttpRoutes(services));
  if (devApis) join(table, frontend::DevRoutes());
  join(table, operations::HttpRoutes(drain));
  return table;
}

void SetUpRouter(realtime::Router& router, const services::Services& services,
                 const services::DrainGate& drain) {
  // The flag is looked at only when Read() tests false; otherwise the development routes stay out.
  bool devApis = !config::args::Read() && config::args::Get().UseDevAPIs;
  for (const auto& route : HttpRoutes(devApis, services, drain)) router.Handle(route);
  router.NoRoute(NoRoute);
}

void NoRoute(const handling::HttpRequest& req, handling::HttpResponse& res) {
  // An unreadable body changes only the log line; the answer is 404 either way.
  auto body = handling::ReadBodyForString(req);
  if (body.err) {
    logging::Infof("",
                   "Unexpected route access. method: [{}] url: [{}] body: [(cannot be analyzed)]",
                   req.Method, req.Path);
  } else {
    logging::Infof("", "Unexpected route access. method: [{}] url: [{}] body: [{}]", req.Method,
                   req.Path, body.value);
  }
  res.Text(404, "404 NotFound");
}

}  // namespace kestrova::routes
