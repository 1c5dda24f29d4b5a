// One WebSocket connection: reads a frame, hands it to the task pool, and
// reads the next one only when the handler is done; writes frames from a
// bounded queue, one at a time. Everything but Send, Close and the store
// runs on the connection's strand.
#pragma once

#include "realtime/connection.hpp"
#include "realtime/net.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

namespace kestrova::realtime {

template <class Stream>
class WsSession final : public Connection, public std::enable_shared_from_this<WsSession<Stream>> {
 public:
  WsSession(Stream&& stream, const tcp::endpoint& remote);

  // Completes the upgrade of req and starts reading.
  void Run(http::request<http::string_body> req);

  void Send(std::shared_ptr<const std::string> frame) override;
  void Close() override;
  bool IsClosed() const override { return closed_.load(std::memory_order_relaxed); }

 private:
  using clock = std::chrono::steady_clock;

  void onAccept(error_code ec);
  void doRead();
  void onRead(error_code ec, std::size_t bytes);
  void enqueue(std::shared_ptr<const std::string> frame);
  void doWrite();
  void onWrite(error_code ec, std::size_t bytes);
  void closeGracefully();
  // Keep-alive and time limits share one timer: it wakes at the earliest of
  // the next ping, the pong deadline and the running write's deadline.
  void armTimer(clock::time_point at);
  void onTimer(error_code ec);
  void schedule();
  // Ends the connection once: closes the socket and reports the close.
  void finish();

  websocket::stream<Stream> ws_;
  // Holds one incoming message; emptied and released after each one, so an
  // idle connection keeps no read buffer.
  beast::flat_buffer buffer_;
  asio::steady_timer timer_;
  clock::time_point timerAt_ = clock::time_point::max();
  clock::time_point lastRecv_;
  clock::time_point nextPing_;
  clock::time_point writeStart_;
  // Frames waiting to be written; queue_[head_] is being written when
  // writing_ is set.
  std::vector<std::shared_ptr<const std::string>> queue_;
  std::size_t head_ = 0;
  bool writing_ = false;
  bool pinging_ = false;
  bool closing_ = false;
  bool finished_ = false;
  bool open_ = false;  // the upgrade completed
  std::atomic<bool> closed_{false};  // read by Send from any thread
};

extern template class WsSession<PlainStream>;
extern template class WsSession<TLSStream>;

}  // namespace kestrova::realtime
