#include "realtime/http_session.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <iostream>

#include "handling/binding.hpp"
#include "handling/endpoint.hpp"
#include "handling/reply.hpp"
#include "logging/log.hpp"
#include "logging/logger.hpp"
#include "realtime/access_log.hpp"
#include "realtime/ws_session.hpp"
#include "support/text.hpp"
#include "tasks/task_pool.hpp"

namespace kestrova::realtime {

template <class Stream>
HttpSession<Stream>::HttpSession(Stream&& stream, const tcp::endpoint& remote,
                                 std::shared_ptr<const Handlers> handlers, Loop& loop,
                                 const config::Limits& limits)
    : stream_(std::move(stream)),
      remote_(remote),
      handlers_(std::move(handlers)),
      loop_(loop),
      limits_(limits) {}

template <class Stream>
HttpSession<Stream>::~HttpSession() {
  // Only a fault that unwound the connection's pending operation gets here
  // still ticked; that happens on the loop's thread.
  if (joined_) loop_.Leave(this);
}

template <class Stream>
template <class F>
void HttpSession<Stream>::guarded(F&& step) {
  try {
    step();
  } catch (const std::exception& e) {
    logging::Error("panic", KTError::New(e.what()),
                   "recovered from a fault on an HTTP connection: remoteAddr:[",
                   remote_.address().to_string(), "]");
    shutdown();
  }
}

template <class Stream>
void HttpSession<Stream>::enter(Phase phase, clock::duration limit) {
  phase_ = phase;
  deadline_ = limit == clock::duration::max() ? clock::time_point::max() : clock::now() + limit;
}

template <class Stream>
void HttpSession<Stream>::Tick(clock::time_point now) {
  if (phase_ == Phase::Idle && buffer_.size() > 0) {
    // The next request has begun: from now on it has the header's limit,
    // and its whole-request limit counts from here.
    phase_ = Phase::Header;
    deadline_ = now + limits_.HeaderTimeout;
    requestStarted_ = now;
  } else if (phase_ == Phase::Body && parser_) {
    // A body may take long; one that stops coming may not.
    std::size_t seen = parser_->get().body().size() + buffer_.size();
    if (seen != bodySeen_) {
      bodySeen_ = seen;
      deadline_ = now + limits_.HeaderTimeout;
    }
  }
  // Header and body together within the request limit, however the bytes
  // are spaced: a body trickled a byte at a time must not hold the
  // connection for hours by resetting the stall limit above.
  bool reading = phase_ == Phase::Header || phase_ == Phase::Body;
  if (now < deadline_ && !(reading && now - requestStarted_ >= limits_.RequestTimeout)) return;
  // Closing the socket ends the pending operation, whose handler ends the
  // session.
  deadline_ = clock::time_point::max();
  error_code ignored;
  LowestLayer(stream_).close(ignored);
}

template <class Stream>
void HttpSession<Stream>::Run() {
  loop_.Join(this);
  joined_ = true;
  // The first request's limit counts from the connection.
  requestStarted_ = clock::now();
  if constexpr (std::is_same_v<Stream, TLSStream>) {
    enter(Phase::Handshake, limits_.TLSHandshakeTimeout);
    stream_.async_handshake(asio::ssl::stream_base::server,
                            [self = this->shared_from_this()](error_code ec) {
                              if (ec) return self->shutdown();
                              self->enter(Phase::Header, self->limits_.HeaderTimeout);
                              self->doReadHeader();
                            });
  } else {
    enter(Phase::Header, limits_.HeaderTimeout);
    doReadHeader();
  }
}

template <class Stream>
void HttpSession<Stream>::doReadHeader() {
  parser_.emplace();
  LimitRequestParser(*parser_);
  http::async_read_header(stream_, buffer_, *parser_,
                          [self = this->shared_from_this()](error_code ec, std::size_t) {
                            self->guarded([&] { self->onHeader(ec); });
                          });
}

template <class Stream>
void HttpSession<Stream>::onHeader(error_code ec) {
  // A whole header that came within one tick of an idle connection was
  // never seen beginning: its request counts from now.
  if (phase_ == Phase::Idle) requestStarted_ = clock::now();
  // A declared length over the cap fails as soon as the header is in; the
  // handler hears of it as of any body that could not be read.
  if (ec == http::error::body_limit) return onBody(ec);
  if (ec) {
    if (auto refusal = RefuseUnreadable(ec, parser_->got_some() || buffer_.size() > 0)) {
      return refuse(refusal.status, refusal.text);
    }
    return shutdown();
  }
  if (auto refusal = CheckRequestHeader(parser_->get().base()))
    return refuse(refusal.status, refusal.text);
  const auto& msg = parser_->get();
  std::string_view target(msg.target().data(), msg.target().size());
  bool websocket = msg.method() == http::verb::get && target.substr(0, target.find('?')) == "/";
  bool hasBody = parser_->chunked() || parser_->content_length().value_or(0) > 0;
  if (websocket && !hasBody && handlers_->webSockets) return upgrade();
  // The declared length is held before a byte of the body is read.
  if (!bodyHeld_.GrowTo(parser_->content_length().value_or(0))) return refuseBody();
  doReadBody();
}

template <class Stream>
void HttpSession<Stream>::doReadBody() {
  enter(Phase::Body, limits_.HeaderTimeout);
  bodySeen_ = 0;
  if (parser_->chunked()) return readChunkedBody();
  http::async_read(stream_, buffer_, *parser_,
                   [self = this->shared_from_this()](error_code ec, std::size_t) {
                     self->guarded([&] { self->onBody(ec); });
                   });
}

template <class Stream>
void HttpSession<Stream>::readChunkedBody() {
  http::async_read_some(stream_, buffer_, *parser_,
                        [self = this->shared_from_this()](error_code ec, std::size_t) {
                          self->guarded([&] {
                            if (!ec || ec == http::error::body_limit) {
                              // What the body's string holds, its spare capacity included.
                              if (!self->bodyHeld_.GrowTo(self->parser_->get().body().capacity()))
                                return self->refuseBody();
                            }
                            if (!ec && !self->parser_->is_done()) return self->readChunkedBody();
                            self->onBody(ec);
                          });
                        });
}

template <class Stream>
void HttpSession<Stream>::refuseBody() {
  handling::CountRefusedBody(true);
  res_ = HttpResponse{};
  res_.JSON(503, handling::CreateNGResponse(KTError::New(std::string(support::InFlightText))));
  keepAlive_ = false;
  linger_ = true;
  writeResponse();
}

template <class Stream>
void HttpSession<Stream>::onBody(error_code ec) {
  bool closeAfter = false;
  if (ec == http::error::body_limit) {
    // The handler still runs and sees the failed read, as a reader of a
    // capped body would; the rest of the body is never read, so the
    // connection ends after the answer.
    req_.BodyError = "http: request body too large";
    closeAfter = true;
  } else if (ec) {
    if (auto refusal = RefuseUnreadable(ec, true)) return refuse(refusal.status, refusal.text);
    return shutdown();
  }
  const auto& msg = parser_->get();
  std::string_view target(msg.target().data(), msg.target().size());
  if (msg.method() == http::verb::get && target.substr(0, target.find('?')) == "/" && !closeAfter &&
      handlers_->webSockets) {
    return upgrade();
  }
  dispatch(closeAfter);
}

template <class Stream>
void HttpSession<Stream>::upgrade() {
  // The WebSocket session takes the stream over, with what the client sent
  // behind the request; from here on its own limits hold.
  loop_.Leave(this);
  joined_ = false;
  phase_ = Phase::Done;
  std::string early = beast::buffers_to_string(buffer_.data());
  auto session = std::make_shared<WsSession<Stream>>(std::move(stream_), remote_, handlers_, loop_);
  session->Run(parser_->release(), std::move(early));
}

template <class Stream>
void HttpSession<Stream>::refuse(int status, std::string_view text) {
  res_ = HttpResponse{};
  res_.Text(status, std::string(text));
  keepAlive_ = false;
  linger_ = true;
  writeResponse();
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
  // While the server stops, each answer is the connection's last.
  keepAlive_ = msg.keep_alive() && !closeAfter && !handlers_->drain->Draining();
  res_ = HttpResponse{};
  inFlight_.emplace(*handlers_->drain);

  const auto& route = handlers_->http.Find(req_.Method, req_.Path);
  route_ = &route;
  if (route.run.mode == handling::Mode::OnTask) return startTask(route);
  runHandler(route);
  writeResponse();
}

template <class Stream>
void HttpSession<Stream>::startTask(const Router::Route& route) {
  enter(Phase::Handling, clock::duration::max());
  task_ = Task::Running;
  taskAnswerError_ = {};
  // The session outlives the call: the task holds it until it ends.
  res_.SendEarly = [this](HttpResponse answer) { answerEarly(std::move(answer)); };
  bool started = handlers_->tasks->TryStart([self = this->shared_from_this(), &route] {
    self->runHandler(route);
    auto& s = *self;
    // Posted after the early answer's write, if any, from this same
    // thread: the loop sees the answer before the end of the handler.
    asio::post(s.stream_.get_executor(), [self] { self->guarded([&] { self->onHandlerDone(); }); });
  });
  if (!started) {
    task_ = Task::None;
    res_ = HttpResponse{};
    handling::AnswerBusy(res_);
    writeAccessLine(res_);
    writeResponse();
  }
}

template <class Stream>
void HttpSession<Stream>::answerEarly(HttpResponse answer) {
  writeAccessLine(answer);
  asio::post(stream_.get_executor(),
             [self = this->shared_from_this(), answer = std::move(answer)]() mutable {
               self->guarded([&] {
                 self->task_ = Task::AnswerWriting;
                 self->sendAnswer(answer);
               });
             });
}

template <class Stream>
void HttpSession<Stream>::onHandlerDone() {
  auto task = std::exchange(task_, Task::None);
  res_.SendEarly = nullptr;
  if (task == Task::Running) return writeResponse();
  // The answer went out while the handler worked; now the connection may
  // go on to the next request, once that write is done.
  req_.Body.clear();
  req_.Body.shrink_to_fit();
  bodyHeld_.Reset();
  if (task == Task::AnswerWritten) onWrite(taskAnswerError_);
}

template <class Stream>
void HttpSession<Stream>::runHandler(const Router::Route& route) {
  // The request's log lines and its access line reach their files together.
  logging::FlushScope flushAtEnd;
  try {
    if (handling::AdmitCallers(route.callers, req_, res_, route.path)) {
      if (route.run.mode == handling::Mode::AnswerThenProcess) {
        acceptEvent(route);
      } else if (route.run.handler) {
        route.run.handler(req_, res_);
      } else {
        res_.Text(404, "404 page not found");
      }
    }
  } catch (const std::exception& e) {
    recoverFromPanic(e.what());
  } catch (...) {
    recoverFromPanic("unknown exception");
  }
  // An early answer had its access line when it was given.
  if (route.run.mode == handling::Mode::OnTask && res_.Answered()) return;
  if (!res_.Written()) res_.Status = 200;
  writeAccessLine(res_);
}

template <class Stream>
void HttpSession<Stream>::acceptEvent(const Router::Route& route) {
  auto work = route.run.accept(req_, res_);
  if (!work) return;  // refused, and answered so
  if (!handling::StartAcceptedWork(*handlers_->tasks, route.run.pool, route.path, std::move(work)))
    return handling::AnswerBusy(res_);
  res_.JSON(200, handling::CreateOKResponse());
}

template <class Stream>
void HttpSession<Stream>::recoverFromPanic(const char* what) {
  // The stack goes to standard error as well as into the trace file; it is
  // named by the process's one symbolising thread, never on this one.
  auto err = KTError::New(what);
  std::string text = "panic recovered:\n";
  text.append(what).push_back('\n');
  for (const auto& frame : err.StackTraces()) {
    text.append(frame.Function).append("\n\t").append(frame.File).push_back(':');
    support::AppendDecimal(text, frame.Line);
    text.push_back('\n');
  }
  std::cerr << text << std::flush;
  logging::Error("panic", err, "recovered from a fault in an HTTP handler: path:[", req_.Path, "]");
  if (!res_.Written()) res_.Status = 500;
}

template <class Stream>
void HttpSession<Stream>::writeAccessLine(const HttpResponse& res) {
  auto latency = std::chrono::steady_clock::now() - started_;
  if (route_ && route_->answers) route_->answers->Count(res.Status);
  auto ua = req_.Header("User-Agent");
  WriteAccessLog(AccessEntry{req_.RemoteIP, req_.Method, req_.Path, req_.Proto, res.Status,
                             std::chrono::duration_cast<std::chrono::nanoseconds>(latency),
                             ua ? std::string_view(*ua) : std::string_view(), res.Errors});
}

template <class Stream>
void HttpSession<Stream>::writeResponse() {
  req_.Body.clear();
  req_.Body.shrink_to_fit();
  bodyHeld_.Reset();
  sendAnswer(res_);
}

template <class Stream>
void HttpSession<Stream>::sendAnswer(HttpResponse& res) {
  // A client that never takes its answer would hold the connection.
  enter(Phase::Writing, limits_.IdleTimeout);
  // Answers are small: the status line, the headers and the body go out
  // as one buffer in one write, without a serializer.
  auto status = http::int_to_status(static_cast<unsigned>(res.Status));
  auto reason = http::obsolete_reason(status);
  wire_.assign("HTTP/1.1 ");
  support::AppendDecimal(wire_, res.Status);
  wire_.push_back(' ');
  wire_.append(reason.data(), reason.size());
  wire_.append("\r\n");
  if (!res.ContentType.empty())
    wire_.append("Content-Type: ").append(res.ContentType).append("\r\n");
  if (!keepAlive_) wire_.append("Connection: close\r\n");
  wire_.append("Content-Length: ");
  support::AppendDecimal(wire_, res.Body.size());
  wire_.append("\r\n\r\n");
  wire_.append(res.Body);
  res.Body.clear();
  asio::async_write(stream_, asio::buffer(wire_),
                    [self = this->shared_from_this()](error_code ec, std::size_t) {
                      self->guarded([&] { self->onWrite(ec); });
                    });
}

template <class Stream>
void HttpSession<Stream>::onWrite(error_code ec) {
  if (wire_.capacity() > 65536) std::string().swap(wire_);
  if (task_ == Task::AnswerWriting) {
    // An early answer: the handler still reads the request, so the next
    // one waits for its end (onHandlerDone), without a deadline meanwhile.
    task_ = Task::AnswerWritten;
    taskAnswerError_ = ec;
    enter(Phase::Handling, clock::duration::max());
    return;
  }
  inFlight_.reset();  // the answer is out
  if (!ec && linger_) return linger();
  if (ec || !keepAlive_) return shutdown();
  req_.BodyError.clear();
  if (buffer_.size() == 0 && buffer_.capacity() > 65536) buffer_.shrink_to_fit();
  // A pipelined request may be in already; otherwise the connection idles
  // until the ticker sees the next one begin.
  if (buffer_.size() > 0) {
    enter(Phase::Header, limits_.HeaderTimeout);
    requestStarted_ = clock::now();
  } else {
    enter(Phase::Idle, limits_.IdleTimeout);
  }
  doReadHeader();
}

template <class Stream>
void HttpSession<Stream>::linger() {
  if (phase_ != Phase::Lingering) {
    enter(Phase::Lingering, std::chrono::seconds(2));
    error_code ignored;
    LowestLayer(stream_).shutdown(tcp::socket::shutdown_send, ignored);
    buffer_.clear();
  }
  auto space = buffer_.prepare(std::min<std::size_t>(4096, buffer_.max_size()));
  LowestLayer(stream_).async_read_some(
      space, [self = this->shared_from_this()](error_code ec, std::size_t) {
        if (ec || self->phase_ != Phase::Lingering) return self->shutdown();
        self->linger();
      });
}

template <class Stream>
void HttpSession<Stream>::shutdown() {
  inFlight_.reset();
  // A handler still running holds the body; the reservation goes with the
  // session then.
  if (task_ == Task::None) bodyHeld_.Reset();
  phase_ = Phase::Done;
  deadline_ = clock::time_point::max();
  if (joined_) {
    loop_.Leave(this);
    joined_ = false;
  }
  error_code ignored;
  auto& sock = LowestLayer(stream_);
  sock.shutdown(tcp::socket::shutdown_send, ignored);
  sock.close(ignored);
}

template class HttpSession<PlainStream>;
template class HttpSession<TLSStream>;

}  // namespace kestrova::realtime
