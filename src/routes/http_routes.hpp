// The HTTP route table: the features' tables joined, each route as its
// feature declares it (path, handler name, mode, who calls it, where it is
// served).
#pragma once

#include <vector>

#include "handling/route.hpp"
#include "realtime/http_router.hpp"
#include "services/drain_gate.hpp"
#include "services/services.hpp"

namespace kestrova::routes {

using handling::Callers;
using handling::HttpRoute;

// Every route in the order it is registered, its handlers on the services
// and /health on the server's drain gate; the development tools' routes
// only with devApis (the process's -use-dev-apis).
std::vector<HttpRoute> HttpRoutes(bool devApis, const services::Services& services,
                                  const services::DrainGate& drain);

// Registers HttpRoutes and the not-found answer.
void SetUpRouter(realtime::Router& router, const services::Services& services,
                 const services::DrainGate& drain);

// Unknown routes: logged with their body, answered 404.
void NoRoute(const handling::HttpRequest& req, handling::HttpResponse& res);

}  // namespace kestrova::routes
