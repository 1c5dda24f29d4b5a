// One HTTP connection: reads a request (header first, then the body, capped
// at 30 MiB), hands GET "/" to the WebSocket hub and everything else to the
// route table, writes the answer and, with keep-alive, reads the next
// request.
//
// A client that sends nothing, or a header a line at a time, is cut: the
// connection is a member of its loop, whose ticker holds it to the limits
// of the phase it is in (TLS handshake, header, idle keep-alive, a body
// that stops arriving, an answer the client does not take), and a request's
// header and body together to the request limit, whatever their gaps.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "config/config.hpp"
#include "realtime/http_limits.hpp"
#include "realtime/io_loop.hpp"
#include "realtime/net.hpp"
#include "realtime/tls_config.hpp"
#include "realtime/ws_handlers.hpp"
#include "support/json_budget.hpp"

namespace kestrova::realtime {

template <class Stream>
class HttpSession final : public LoopMember,
                          public std::enable_shared_from_this<HttpSession<Stream>> {
 public:
  HttpSession(Stream&& stream, const tcp::endpoint& remote,
              std::shared_ptr<const Handlers> handlers, Loop& loop, const config::Limits& limits);
  ~HttpSession() override;

  // On the loop's thread.
  void Run();

  void Deliver(const Frame&) override {}
  void Tick(std::chrono::steady_clock::time_point now) override;

 private:
  using clock = std::chrono::steady_clock;
  enum class Phase { Handshake, Header, Idle, Body, Handling, Writing, Lingering, Done };

  void enter(Phase phase, clock::duration limit);
  void doReadHeader();
  void onHeader(error_code ec);
  void doReadBody();
  // A chunked body, read a piece at a time so that its growth is charged
  // to the bodies in flight as it comes.
  void readChunkedBody();
  void onBody(error_code ec);
  // The bodies in flight leave no room for this one: 503, and the
  // connection closes without reading the body.
  void refuseBody();
  // Answers with a plain-text status and closes; for requests that cannot
  // be read or must not be served.
  void refuse(int status, std::string_view text);
  void upgrade();
  void dispatch(bool closeAfter);
  // A route in the OnTask mode: its handler on a task, 503 when none can be
  // had.
  void startTask(const Router::Route& route);
  // The route's callers' check, then its handler in its mode; on the
  // thread the mode says. Writes the access line unless an early answer
  // had it already.
  void runHandler(const Router::Route& route);
  // An answer-then-process route: the handler reads the request and hands
  // back its work, which is started here, and the answer is "ok" (or 503).
  void acceptEvent(const Router::Route& route);
  // A handler on a task gave its answer before returning (HttpResponse::
  // AnswerNow); on that task.
  void answerEarly(HttpResponse answer);
  // The task of a handler ended; on the loop's thread.
  void onHandlerDone();
  // A handler threw: standard error and a trace file hear of it, and the
  // client gets 500 unless an answer was made already.
  void recoverFromPanic(const char* what);
  void writeAccessLine(const HttpResponse& res);
  // Answers with res_ once the handler is done with the request.
  void writeResponse();
  void sendAnswer(HttpResponse& res);
  void onWrite(error_code ec);
  // After a refusal: our side is closed, and what the client still sends is
  // read and dropped for a moment, so that closing with unread bytes does
  // not reset the connection before the client has read the refusal.
  void linger();
  void shutdown();
  // Runs step; a fault in it ends this connection only.
  template <class F>
  void guarded(F&& step);

  Stream stream_;
  tcp::endpoint remote_;
  std::shared_ptr<const Handlers> handlers_;
  Loop& loop_;  // the socket's; a WebSocket session stays on it
  const config::Limits limits_;
  beast::flat_buffer buffer_{MaxReadBuffer};
  std::optional<RequestParser> parser_;
  // The request body's share of the bodies in flight: its declared length
  // once the header is in (a chunked body's size as it grows), until the
  // body is dropped with the answer. Its parse is charged on its own.
  support::Reservation bodyHeld_{support::BodiesInFlight()};
  HttpRequest req_;
  HttpResponse res_;
  const Router::Route* route_ = nullptr;  // the request's, for the requests counter
  // Held while a request is being answered: a graceful stop waits for it.
  std::optional<services::DrainGate::Request> inFlight_;
  bool keepAlive_ = true;
  bool linger_ = false;  // the answer is a refusal
  bool joined_ = false;  // a member of loop_, ticked
  Phase phase_ = Phase::Header;
  clock::time_point deadline_ = clock::time_point::max();
  std::size_t bodySeen_ = 0;  // body bytes at the last tick, to see a body stall
  // When the request being read began (its first byte, or the connection
  // for the first request): header and body must be in by RequestTimeout.
  clock::time_point requestStarted_{};
  std::chrono::steady_clock::time_point started_;
  std::string wire_;  // the answer as written

  // A handler on a task, as the loop's thread sees it. It may answer in the
  // middle of its work (HttpResponse::AnswerNow): the answer goes out at
  // once, and the next request is not read (into req_) until the handler
  // has returned, since it still reads this one.
  enum class Task {
    None,           // no handler on a task
    Running,        // nothing answered yet
    AnswerWriting,  // the early answer is being written
    AnswerWritten,  // ... and its write has ended (taskAnswerError_)
  };
  Task task_ = Task::None;
  error_code taskAnswerError_;
};

extern template class HttpSession<PlainStream>;
extern template class HttpSession<TLSStream>;

}  // namespace kestrova::realtime
