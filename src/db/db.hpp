// Database access: the pool, the records and the queries.
#pragma once

#include "db/pool.hpp"
#include "db/queries.hpp"
#include "db/records.hpp"
