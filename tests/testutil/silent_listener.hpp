// A listener on 127.0.0.1 that accepts every connection and never reads
// from it or answers: a peer or a database server that hangs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

namespace kestrova::testutil {

class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  int Port() const { return port_; }
  std::size_t Accepted();
  bool WaitAccepted(std::size_t n, std::chrono::seconds deadline);

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;  // guards accepted_
  std::vector<int> accepted_;
  std::thread thread_;
};

}  // namespace kestrova::testutil
