// A small WebSocket client for tests (Beast), plain or TLS. One read is
// always pending, so frames are collected as they arrive and Read waits
// with a deadline without ever cancelling the stream.
#pragma once

#include "support/json.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace kestrova::testutil {

class WsClient {
 public:
  WsClient();
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // Connects to 127.0.0.1:port and upgrades GET "/". caFile non-empty:
  // TLS, verifying the server's chain against that CA file.
  bool Connect(int port, const std::string& userAgent = "kestrova-test",
               const std::string& caFile = "");
  const std::string& Error() const { return error_; }

  bool SendText(const std::string& text);
  bool SendBinary(const std::string& bytes);
  bool SendJson(const support::json::object& frame);
  // A ping frame, as a browser's keep-alive sends; the pong is read and
  // dropped with the other frames.
  bool Ping();

  // The next text frame, or nothing at the deadline or when the connection
  // ended.
  std::optional<std::string> Read(std::chrono::milliseconds deadline = std::chrono::seconds(10));
  std::optional<support::json::object> ReadJson(
      std::chrono::milliseconds deadline = std::chrono::seconds(10));
  // Sends frame and returns the next frame.
  std::optional<support::json::object> Call(const support::json::object& frame,
                                            std::chrono::milliseconds deadline = std::chrono::seconds(10));
  // Whether the server ended the connection before the deadline (frames
  // that arrive meanwhile are kept).
  bool WaitClosed(std::chrono::milliseconds deadline = std::chrono::seconds(10));
  bool IsClosed() const;
  // The code of the server's close frame once closed (0: none came).
  int CloseCode() const;
  // The reason text of that close frame.
  const std::string& CloseReason() const;
  void Close();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::string error_;
};

}  // namespace kestrova::testutil
