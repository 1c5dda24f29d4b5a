// The services a test runs handlers and notifiers with: task pools of its
// own (sized as the test needs) and push dispatch on their push pool, to
// the test's sender (by default one that logs and drops). They
// go with the test: the pools finish what was queued, then their workers
// are joined.
#pragma once

#include <memory>
#include <utility>

#include "push/send_push_notification.hpp"
#include "services/services.hpp"
#include "tasks/task_pool.hpp"

namespace kestrova::testutil {

class TestServices {
 public:
  explicit TestServices(tasks::Pools::Sizes sizes = {}) : TestServices(nullptr, sizes) {}
  explicit TestServices(std::shared_ptr<push::PushSender> sender, tasks::Pools::Sizes sizes = {})
      : tasks_(sizes), pushes_(tasks_.Push(), std::move(sender)), services_{tasks_, pushes_} {}
  TestServices(const TestServices&) = delete;
  TestServices& operator=(const TestServices&) = delete;

  const services::Services& Get() const { return services_; }
  operator const services::Services&() const {
    return services_;
  }  // NOLINT: as the handlers take it
  tasks::Pools& Tasks() { return tasks_; }
  const push::Dispatcher& Pushes() const { return pushes_; }

 private:
  tasks::Pools tasks_;
  push::Dispatcher pushes_;
  services::Services services_;
};

// One default worker: tasks then run in the order they were started, so a
// task started after a notifier's deliveries runs after them too.
inline tasks::Pools::Sizes OneDefaultWorker() {
  tasks::Pools::Sizes sizes;
  sizes.defaultThreads = 1;
  return sizes;
}

// The pools of the servers a test runs in its own process. A stopped server
// stays until the process ends, as tasks may still hold its connections;
// so do these, one set for every server of the process.
inline tasks::Pools& LastingPools() {
  static auto* pools = new tasks::Pools;
  return *pools;
}

}  // namespace kestrova::testutil
