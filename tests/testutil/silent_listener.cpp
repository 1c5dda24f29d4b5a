/*
 * Binds a loopback port and accepts connections on a background thread, which shares the list of
 * sockets with the counting methods under a mutex. Accepted sockets stay open until destruction,
 * so a client sees neither data nor a close.
 */
#include "testutil/silent_listener.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kestrova::testutil {

SilentListener::SilentListener() {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 1024) != 0) {
    ADD_FAILURE() << "cannot listen";
    return;
  }
  // Port 0 was bound, so the kernel chose the port; getsockname tells which.
  socklen_t len = sizeof addr;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 100 ms timeout lets the loop see stop_ even when nobody connects.
      if (::poll(&p, 1, 100) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::lock_guard lock(mutex_);
      accepted_.push_back(c);
    }
  });
}

SilentListener::~SilentListener() {
  stop_ = true;
  // Joining first means nothing touches accepted_ or fd_ while they are closed.
  if (thread_.joinable()) thread_.join();
  for (int c : accepted_) ::close(c);
  if (fd_ >= 0) ::close(fd_);
}

std::size_t SilentListener::Accepted() {
  std::lock_guard lock(mutex_);
  return accepted_.size();
}

bool SilentListener::WaitAccepted(std::size_t n, std::chrono::seconds deadline) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (Accepted() >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace kestrova::testutil
