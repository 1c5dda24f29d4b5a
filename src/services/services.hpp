// What start-up builds once and hands to the features' tables: the server's
// task pools and push dispatch. A feature's handlers capture what they use
// of it; below the features, functions take the one service they need as a
// parameter or a member, never the bundle. Every member outlives the
// handlers that hold it: start-up keeps its services to the end of the
// process, a test keeps its own to the end of the test.
#pragma once

#include <utility>

#include "push/send_push_notification.hpp"
#include "tasks/task_pool.hpp"

namespace kestrova::services {

struct Services {
  tasks::Pools& tasks;
  const push::Dispatcher& pushes;
};

// A handler that takes the services first, as the tables take it: with the
// services bound (a copy of the references, so the bundle itself need not
// outlive the table).
template <class R, class... Args>
auto Bind(const Services& services, R (*handler)(const Services&, Args...)) {
  return [services, handler](Args... args) -> R {
    return handler(services, std::forward<Args>(args)...);
  };
}

}  // namespace kestrova::services
