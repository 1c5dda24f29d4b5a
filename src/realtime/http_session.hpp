// One HTTP connection: reads a request (body capped at 30 MiB), hands GET
// "/" to the WebSocket hub and everything else to the route table, writes
// the answer and, with keep-alive, reads the next request.
#pragma once

#include "realtime/http_router.hpp"
#include "realtime/io_loop.hpp"
#include "realtime/net.hpp"
#include "realtime/tls_config.hpp"

#include <chrono>
#include <memory>
#include <optional>

namespace kestrova::realtime {

template <class Stream>
class HttpSession final : public std::enable_shared_from_this<HttpSession<Stream>> {
 public:
  HttpSession(Stream&& stream, const tcp::endpoint& remote, std::shared_ptr<const Router> router, Loop& loop);

  void Run();

 private:
  void doRead();
  void onRead(error_code ec, std::size_t bytes);
  void dispatch(bool closeAfter);
  void runHandler(const Router::Route& route);
  void writeResponse();
  void onWrite(error_code ec, std::size_t bytes);
  void shutdown();

  Stream stream_;
  tcp::endpoint remote_;
  std::shared_ptr<const Router> router_;
  Loop& loop_;  // the socket's; a WebSocket session stays on it
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  HttpRequest req_;
  HttpResponse res_;
  bool keepAlive_ = true;
  std::chrono::steady_clock::time_point started_;
  std::string wire_;  // the answer as written
};

extern template class HttpSession<PlainStream>;
extern template class HttpSession<TLSStream>;

}  // namespace kestrova::realtime
