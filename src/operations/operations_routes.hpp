// The operators' HTTP routes: the metrics scrape and the health check.
#pragma once

#include <vector>

#include "handling/route.hpp"

namespace kestrova::operations {

std::vector<handling::HttpRoute> HttpRoutes();

}  // namespace kestrova::operations
