#include "realtime/http_session.hpp"

#include "logging/logger.hpp"
#include "realtime/access_log.hpp"
#include "realtime/ws_session.hpp"
#include "support/text.hpp"
#include "tasks/task_pool.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/stacktrace.hpp>

#include <iostream>
#include <sstream>

namespace kestrova::realtime {

namespace {

constexpr std::uint32_t MaxHeaderBytes = 1 << 20;

}  // namespace

template <class Stream>
HttpSession<Stream>::HttpSession(Stream&& stream, const tcp::endpoint& remote,
                                 std::shared_ptr<const Router> router, Loop& loop)
    : stream_(std::move(stream)), remote_(remote), router_(std::move(router)), loop_(loop) {}

template <class Stream>
void HttpSession<Stream>::Run() {
  if constexpr (std::is_same_v<Stream, TLSStream>) {
    stream_.async_handshake(asio::ssl::stream_base::server,
                            [self = this->shared_from_this()](error_code ec) {
                              if (ec) return self->shutdown();
                              self->doRead();
                            });
  } else {
    doRead();
  }
}

template <class Stream>
void HttpSession<Stream>::doRead() {
  parser_.emplace();
  parser_->body_limit(MaxBodySize);
  parser_->header_limit(MaxHeaderBytes);
  http::async_read(stream_, buffer_, *parser_,
                   [self = this->shared_from_this()](error_code ec, std::size_t n) { self->onRead(ec, n); });
}

template <class Stream>
void HttpSession<Stream>::onRead(error_code ec, std::size_t) {
  bool closeAfter = false;
  if (ec == http::error::body_limit) {
    // The handler still runs and sees the failed read, as a reader of a
    // capped body would; the rest of the body is never read, so the
    // connection ends after the answer.
    req_.BodyError = "http: request body too large";
    closeAfter = true;
  } else if (ec) {
    if (ec != http::error::end_of_stream && parser_->is_header_done() == false &&
        buffer_.size() > 0) {
      // A request we cannot parse: answer as HTTP servers do, then close.
      res_ = HttpResponse{};
      res_.Text(400, "400 Bad Request");
      keepAlive_ = false;
      writeResponse();
      return;
    }
    shutdown();
    return;
  }
  auto& msg = parser_->get();
  std::string_view target(msg.target().data(), msg.target().size());
  std::string_view path = target.substr(0, target.find('?'));
  if (msg.method() == http::verb::get && path == "/" && !closeAfter) {
    // The WebSocket face: the session takes the stream over, with what
    // the client sent behind the request.
    std::string early = beast::buffers_to_string(buffer_.data());
    auto session = std::make_shared<WsSession<Stream>>(std::move(stream_), remote_, loop_);
    session->Run(parser_->release(), std::move(early));
    return;
  }
  dispatch(closeAfter);
}

template <class Stream>
void HttpSession<Stream>::dispatch(bool closeAfter) {
  started_ = std::chrono::steady_clock::now();
  auto msg = parser_->release();
  parser_.reset();
  std::string_view target(msg.target().data(), msg.target().size());
  auto q = target.find('?');
  // A keep-alive connection reuses the record's strings from request to
  // request: assign, never build anew.
  auto method = msg.method_string();
  req_.Method.assign(method.data(), method.size());
  req_.Path.assign(target.substr(0, q));
  if (q == std::string_view::npos) {
    req_.Query.clear();
  } else {
    req_.Query.assign(target.substr(q + 1));
  }
  req_.Proto.assign("HTTP/1.1");
  req_.Proto[5] = static_cast<char>('0' + msg.version() / 10 % 10);
  req_.Proto[7] = static_cast<char>('0' + msg.version() % 10);
  std::size_t n = 0;
  for (const auto& h : msg) {
    auto name = h.name_string();
    auto value = h.value();
    if (n == req_.Headers.size()) req_.Headers.emplace_back();
    req_.Headers[n].first.assign(name.data(), name.size());
    req_.Headers[n].second.assign(value.data(), value.size());
    ++n;
  }
  req_.Headers.resize(n);
  req_.Body = std::move(msg.body());
  if (req_.RemoteIP.empty()) req_.RemoteIP = remote_.address().to_string();
  keepAlive_ = msg.keep_alive() && !closeAfter;
  res_ = HttpResponse{};

  const auto& route = router_->Find(req_.Method, req_.Path);
  if (route.blocking) {
    tasks::Start([self = this->shared_from_this(), &route] {
      self->runHandler(route);
      auto& s = *self;
      asio::post(s.stream_.get_executor(), [self] { self->writeResponse(); });
    });
    return;
  }
  runHandler(route);
  writeResponse();
}

template <class Stream>
void HttpSession<Stream>::runHandler(const Router::Route& route) {
  // The request's log lines and its access line reach their files together.
  logging::FlushScope flushAtEnd;
  try {
    if (route.handler) {
      route.handler(req_, res_);
    } else {
      res_.Text(404, "404 page not found");
    }
  } catch (const std::exception& e) {
    std::ostringstream trace;
    trace << boost::stacktrace::stacktrace();
    std::cerr << "panic recovered:\n" << e.what() << "\n" << trace.str() << std::flush;
    if (!res_.Written()) res_.Status = 500;
  } catch (...) {
    std::ostringstream trace;
    trace << boost::stacktrace::stacktrace();
    std::cerr << "panic recovered:\n" << trace.str() << std::flush;
    if (!res_.Written()) res_.Status = 500;
  }
  if (!res_.Written()) res_.Status = 200;
  auto latency = std::chrono::steady_clock::now() - started_;
  auto ua = req_.Header("User-Agent");
  WriteAccessLog(AccessEntry{req_.RemoteIP, req_.Method, req_.Path, req_.Proto, res_.Status,
                             std::chrono::duration_cast<std::chrono::nanoseconds>(latency),
                             ua ? std::string_view(*ua) : std::string_view(), res_.Errors});
}

template <class Stream>
void HttpSession<Stream>::writeResponse() {
  // Answers are small: the status line, the headers and the body go out
  // as one buffer in one write, without a serializer.
  auto status = http::int_to_status(static_cast<unsigned>(res_.Status));
  auto reason = http::obsolete_reason(status);
  wire_.assign("HTTP/1.1 ");
  support::AppendDecimal(wire_, res_.Status);
  wire_.push_back(' ');
  wire_.append(reason.data(), reason.size());
  wire_.append("\r\n");
  if (!res_.ContentType.empty()) wire_.append("Content-Type: ").append(res_.ContentType).append("\r\n");
  if (!keepAlive_) wire_.append("Connection: close\r\n");
  wire_.append("Content-Length: ");
  support::AppendDecimal(wire_, res_.Body.size());
  wire_.append("\r\n\r\n");
  wire_.append(res_.Body);
  res_.Body.clear();
  req_.Body.clear();
  req_.Body.shrink_to_fit();
  asio::async_write(stream_, asio::buffer(wire_), [self = this->shared_from_this()](error_code ec, std::size_t n) {
    self->onWrite(ec, n);
  });
}

template <class Stream>
void HttpSession<Stream>::onWrite(error_code ec, std::size_t) {
  if (wire_.capacity() > 65536) std::string().swap(wire_);
  if (ec || !keepAlive_) return shutdown();
  req_.BodyError.clear();
  if (buffer_.size() == 0 && buffer_.capacity() > 65536) buffer_.shrink_to_fit();
  doRead();
}

template <class Stream>
void HttpSession<Stream>::shutdown() {
  error_code ignored;
  auto& sock = lowestLayer(stream_);
  sock.shutdown(tcp::socket::shutdown_send, ignored);
  sock.close(ignored);
}

template class HttpSession<PlainStream>;
template class HttpSession<TLSStream>;

}  // namespace kestrova::realtime
