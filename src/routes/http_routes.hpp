// The HTTP route table: the one place that lists the HTTP handlers.
#pragma once

#include "handling/http.hpp"
#include "realtime/http_router.hpp"

namespace kestrova::routes {

// Registers every route and the not-found answer; "/store_check" only
// when the process was started with -use-dev-apis. Beside the API, GET
// "/metrics" and GET "/health" for operations.
void SetUpRouter(realtime::Router& router);

// Unknown routes: logged with their body, answered 404.
void noRoute(const handling::HttpRequest& req, handling::HttpResponse& res);

}  // namespace kestrova::routes
