/*
 * Stands in for a connection by keeping its state in memory behind one mutex. Sent frames pile up
 * until Close, after which new ones are dropped while the old stay readable. Tests look at
 * snapshots copied out under the lock, or poll the frame count.
 */
#include "testutil/recording_socket.hpp"

#include <thread>

namespace kestrova::testutil {

RecordingSocket::RecordingSocket(std::string socketID) {
  // An empty id leaves the key out; Get then returns an empty string just the same.
  if (!socketID.empty()) store_["socketId"] = std::move(socketID);
}

void RecordingSocket::Send(const std::shared_ptr<const std::string>& frame) {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  frames_.push_back(std::move(frame));
}

void RecordingSocket::Close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
}

bool RecordingSocket::IsClosed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::string RecordingSocket::RequestURL() const {
  std::lock_guard lock(mutex_);
  return requestURL_;
}

void RecordingSocket::SetRequestURL(std::string url) {
  std::lock_guard lock(mutex_);
  requestURL_ = std::move(url);
}

std::string RecordingSocket::Get(const std::string& key) const {
  std::lock_guard lock(mutex_);
  // find does not insert a missing key, as operator[] would.
  auto it = store_.find(key);
  return it == store_.end() ? std::string() : it->second;
}

void RecordingSocket::Set(const std::string& key, std::string value) {
  std::lock_guard lock(mutex_);
  store_[key] = std::move(value);
}

std::vector<std::shared_ptr<const std::string>> RecordingSocket::Frames() const {
  std::lock_guard lock(mutex_);
  // Copies the pointers only; the texts themselves stay shared.
  return frames_;
}

std::vector<std::string> RecordingSocket::Texts() const {
  std::vector<std::string> out;
  for (const auto& f : Frames()) out.push_back(*f);
  return out;
}

std::size_t RecordingSocket::FrameCount() const {
  std::lock_guard lock(mutex_);
  return frames_.size();
}

bool RecordingSocket::WaitForFrames(std::size_t n, std::chrono::milliseconds deadline) const {
  auto until = std::chrono::steady_clock::now() + deadline;
  // The count is checked before the clock, so n of 0 succeeds at once whatever the deadline.
  while (FrameCount() < n) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace kestrova::testutil
