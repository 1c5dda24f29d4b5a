// The operators' HTTP routes: the metrics scrape and the health check.
#pragma once

#include <vector>

#include "handling/route.hpp"
#include "services/drain_gate.hpp"

namespace kestrova::operations {

// drain: the server's stop, which /health reports.
std::vector<handling::HttpRoute> HttpRoutes(const services::DrainGate& drain);

}  // namespace kestrova::operations
