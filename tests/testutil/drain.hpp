// Waiting until the tasks a test started have finished: a task may still
// log or touch the registry after the test saw its frames, and at process
// exit that races with the destruction of what it touches.
#pragma once

#include <gtest/gtest.h>

#include <latch>
#include <memory>

#include "tasks/task_pool.hpp"

namespace kestrova::testutil {

// Returns once every task posted to pool before the call has finished: all
// of its workers at once hold a marker, which no earlier task can run
// beside.
inline void Drain(tasks::TaskPool& pool) {
  auto all = std::make_shared<std::latch>(static_cast<std::ptrdiff_t>(pool.Threads()) + 1);
  for (std::size_t i = 0; i < pool.Threads(); ++i) pool.Post([all] { all->arrive_and_wait(); });
  all->arrive_and_wait();
}

}  // namespace kestrova::testutil
