// A registry::Socket without a network: it keeps every frame queued on it
// and remembers whether it was asked to close.
#pragma once

#include "registry/socket.hpp"

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kestrova::testutil {

class RecordingSocket : public registry::Socket {
 public:
  explicit RecordingSocket(std::string socketID = {});

  void Send(const std::shared_ptr<const std::string>& frame) override;
  void Close() override;
  bool IsClosed() const override;
  std::string Get(const std::string& key) const override;
  void Set(const std::string& key, std::string value) override;
  std::string RemoteAddress() const override { return "127.0.0.1"; }
  std::string RequestURL() const override;
  void SetRequestURL(std::string url);

  std::vector<std::shared_ptr<const std::string>> Frames() const;
  // The frames' texts, in the order they were queued.
  std::vector<std::string> Texts() const;
  std::size_t FrameCount() const;
  // Polls until at least n frames arrived or the deadline passed.
  bool WaitForFrames(std::size_t n, std::chrono::milliseconds deadline = std::chrono::seconds(10)) const;

 private:
  mutable std::mutex mutex_;  // guards everything below
  std::vector<std::shared_ptr<const std::string>> frames_;
  std::map<std::string, std::string> store_;
  std::string requestURL_;
  bool closed_ = false;
};

}  // namespace kestrova::testutil
