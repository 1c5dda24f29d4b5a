#include "realtime/ws_session.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "config/config.hpp"
#include "logging/logger.hpp"
#include "metrics/registry.hpp"
#include "tasks/task_pool.hpp"

namespace kestrova::realtime {

namespace {

// Text frames per socket, counted per thread (one count per socket and
// frame is the hottest path there is) and summed at a scrape.
metrics::ThreadCounter& framesQueued = metrics::Registry::Default().AddThreadCounter(
    "kestrova_websocket_frames_queued_total", "Text frames queued for writing to a WebSocket.");
metrics::ThreadCounter& framesWritten = metrics::Registry::Default().AddThreadCounter(
    "kestrova_websocket_frames_written_total", "Text frames written whole to a WebSocket.");
metrics::ThreadCounter& framesDropped = metrics::Registry::Default().AddThreadCounter(
    "kestrova_websocket_frames_dropped_total",
    "Text frames dropped because the socket's queue was full.");
metrics::Gauge& openSessions = OpenWebSockets();
metrics::Counter& authTimeouts =
    metrics::Registry::Default().AddCounter("kestrova_websocket_auth_timeouts_total",
                                            "WebSockets closed with 1008 because they had not "
                                            "authenticated within node.limits.auth_timeout.");

// The reasons of the closes the server starts, short as control frames
// must be. Their codes: 1008 (policy violation) for a socket that has not
// authenticated in time, so that a client can tell "log in again" from
// "reconnect"; 1001 (going away) for a peer that went silent or stopped
// reading, as the server leaves a connection that is gone for it. Not
// 1011, which tells the client that the server failed; 1006 may not be
// sent at all.
constexpr std::string_view AuthTimeoutReason = "authentication timeout";
constexpr std::string_view PingTimeoutReason = "ping timeout";
constexpr std::string_view WriteTimeoutReason = "write timeout";

const Frame& emptyPayload() {
  static const Frame empty = std::make_shared<const std::string>();
  return empty;
}

}  // namespace

template <class Stream>
WsSession<Stream>::WsSession(Stream&& stream, const tcp::endpoint& remote,
                             std::shared_ptr<const Handlers> handlers, Loop& loop)
    : Connection(remote.address().to_string(), remote.port()),
      transport_(std::move(stream)),
      handlers_(std::move(handlers)),
      loop_(loop),
      reader_(MaxMessageSize) {}

template <class Stream>
WsSession<Stream>::~WsSession() {
  // Only a fault that unwound the connection's pending operation gets here
  // still ticked; that happens on the loop's thread.
  if (auto phase = this->phase(); phase != Phase::Upgrading && phase != Phase::Finished)
    loop_.Leave(this);
}

template <class Stream>
void WsSession<Stream>::Run(const http::request<http::string_body>& req, std::string early) {
  ws::HandshakeRequest handshake;
  handshake.method = std::string_view(req.method_string().data(), req.method_string().size());
  handshake.version = req.version();
  for (const auto& field : req) {
    handshake.headers.emplace_back(
        std::string_view(field.name_string().data(), field.name_string().size()),
        std::string_view(field.value().data(), field.value().size()));
  }
  auto answer = ws::AnswerHandshake(handshake);
  std::string userAgent = "unknown";
  if (auto it = req.find(http::field::user_agent); it != req.end())
    userAgent = std::string(it->value());
  std::string host;
  if (auto it = req.find(http::field::host); it != req.end()) host = std::string(it->value());
  this->SetRequestURL(std::string(Transport<Stream>::Scheme) + host);
  if (answer.accepted && !early.empty()) reader_.Append(early.data(), early.size());
  auto response = std::make_shared<const std::string>(std::move(answer.response));
  asio::async_write(transport_.Stream(), asio::buffer(*response),
                    [self = this->shared_from_this(), response, accepted = answer.accepted,
                     userAgent = std::move(userAgent)](error_code ec, std::size_t) {
                      if (ec || self->phase() == Phase::Finished) {
                        self->finish();
                        return;
                      }
                      self->onUpgraded(accepted, userAgent);
                    });
}

template <class Stream>
void WsSession<Stream>::onUpgraded(bool accepted, const std::string& userAgent) {
  if (!accepted) {
    // The refusal is out; the connection has nothing more to say.
    error_code ignored;
    socket().shutdown(tcp::socket::shutdown_send, ignored);
    finish();
    return;
  }
  enter(Phase::Open);
  openSessions.Inc();
  lastRecv_ = clock::now();
  nextPing_ = lastRecv_ + PingPeriod;
  authDeadline_ = lastRecv_ + config::GetLimits().AuthTimeout;
  loop_.Join(this);
  if (handlers_->ws.onConnect) handlers_->ws.onConnect(this->shared_from_this(), userAgent);
  readMore();
}

template <class Stream>
void WsSession<Stream>::Send(const Frame& frame) {
  if (!frame || IsClosed()) return;
  loop_.Post(this->shared_from_this(), frame);
}

template <class Stream>
void WsSession<Stream>::Deliver(const Frame& frame) {
  if (phase() != Phase::Open) return;
  if (out_.Waiting() >= MaxQueuedFrames) {  // a full queue drops the frame
    framesDropped.Inc();
    return;
  }
  write(ws::Opcode::Text, frame);
}

template <class Stream>
void WsSession<Stream>::pong(std::string payload) {
  if (out_.ReplacePong(payload)) return;
  if (out_.Waiting() >= MaxQueuedFrames) return;
  write(ws::Opcode::Pong, std::make_shared<const std::string>(std::move(payload)));
}

template <class Stream>
void WsSession<Stream>::write(ws::Opcode op, const Frame& payload) {
  if (phase() == Phase::Finished) return;
  if (op == ws::Opcode::Text) framesQueued.Inc();
  if (!out_.Empty() || out_.InFlight() || !transport_.Idle()) {
    out_.Push(op, payload);
    if (!out_.InFlight()) flush();
    return;
  }
  if (loop_.Gathering()) {
    // Written before the turn ends, with the other sockets' writes; the
    // frames that follow it meanwhile go in the same send.
    out_.Push(op, payload);
    out_.SetInFlight(true);
    loop_.QueueSend(this->shared_from_this());
    return;
  }
  // Nothing queued: the socket usually takes the whole frame now, and the
  // frame is never copied or queued.
  SendStep step = transport_.SendFrame(op, *payload);
  if (step.failed) {
    finish();
    return;
  }
  if (step.whole && transport_.Idle()) {
    onWritten(op);
    return;
  }
  out_.Push(op, payload);
  out_.Advance(step.handed);
  writeOn(step);
}

template <class Stream>
bool WsSession<Stream>::handedOn(std::size_t n) {
  return out_.Consume(n, !transport_.Idle(), [this](ws::Opcode op) {
    onWritten(op);
    return phase() != Phase::Finished;
  });
}

template <class Stream>
void WsSession<Stream>::writeOn(const SendStep& step) {
  if (step.noRoom || transport_.Full(out_)) {
    waitWritable();
  } else {
    flush();
  }
}

template <class Stream>
void WsSession<Stream>::flush() {
  // Queued frames go out together, as many as one send holds, until the
  // socket has no room; what the transport keeps of them goes first.
  while (!out_.Empty() || !transport_.Idle()) {
    SendStep step = transport_.Send(out_);
    if (step.failed) {
      finish();
      return;
    }
    if (!handedOn(step.handed)) return;
    if (step.noRoom || transport_.Full(out_)) {
      waitWritable();
      return;
    }
  }
}

template <class Stream>
bool WsSession<Stream>::Gather(GatheredSend& send) {
  if (phase() == Phase::Finished || out_.Empty()) {
    out_.SetInFlight(false);
    if (phase() == Phase::Finished) out_.Drop();
    return false;
  }
  std::size_t handed = 0;
  if (!transport_.Gather(out_, send, handed)) {
    out_.SetInFlight(false);
    finish();
    return false;
  }
  out_.Advance(handed);
  return true;
}

template <class Stream>
void WsSession<Stream>::Sent(GatheredSend& send, int result) {
  out_.SetInFlight(false);
  if (phase() == Phase::Finished) {
    // Ended while its send was on the way: the frames can go now.
    out_.Drop();
    return;
  }
  SendStep step = transport_.Sent(send, result);
  if (step.failed) {
    finish();
    return;
  }
  if (!handedOn(step.handed)) return;
  writeOn(step);
}

template <class Stream>
void WsSession<Stream>::waitWritable() {
  out_.SetInFlight(true);
  out_.Stalled(clock::now());
  socket().async_wait(tcp::socket::wait_write, [self = this->shared_from_this()](error_code ec) {
    self->out_.SetInFlight(false);
    if (ec) {
      self->finish();
      return;
    }
    if (self->phase() == Phase::Finished) return;
    self->flush();
  });
}

template <class Stream>
void WsSession<Stream>::onWritten(ws::Opcode op) {
  if (op == ws::Opcode::Text) framesWritten.Inc();
  if (reading_ == Reading::QueueFull && out_.Waiting() < MaxQueuedFrames) {
    reading_ = Reading::Idle;
    // Not from inside the write loop: reading may queue more frames.
    asio::post(loop_.Context(), [self = this->shared_from_this()] { self->readMore(); });
  }
  if (op != ws::Opcode::Close) return;
  if (phase() == Phase::ClosingNoWait) {
    finish();
    return;
  }
  enter(Phase::CloseSent);
  transport_.CloseSent();
}

template <class Stream>
void WsSession<Stream>::readMore() {
  if (phase() == Phase::Finished || reading_ == Reading::Held || reading_ == Reading::Pending)
    return;
  // A client that does not take what it is sent gets nothing read either:
  // its requests would only queue more answers.
  if (out_.Waiting() >= MaxQueuedFrames) {
    reading_ = Reading::QueueFull;
    return;
  }
  if (handleBuffered()) return;
  // Everything the peer sent before it ended its stream has been acted on.
  if (transport_.Ended()) {
    finish();
    return;
  }
  reading_ = Reading::Pending;
  auto self = this->shared_from_this();
  if (transport_.MayHaveInput()) {
    // Bytes may be waiting whose readiness went by while reading was
    // paused, or more than one read takes: look without waiting, on a
    // later turn, so that a client that keeps sending shares the loop.
    asio::post(loop_.Context(), [self] {
      self->reading_ = Reading::Idle;
      if (self->phase() == Phase::Finished) return;
      self->onReadable();
    });
    return;
  }
  socket().async_wait(tcp::socket::wait_read, [self](error_code ec) {
    self->reading_ = Reading::Idle;
    if (ec) {
      self->finish();
      return;
    }
    if (self->phase() == Phase::Finished) return;
    self->onReadable();
  });
}

template <class Stream>
void WsSession<Stream>::onReadable() {
  switch (transport_.Read(reader_)) {
    case ReadStep::Over:
      finish();
      return;
    case ReadStep::Data:
      lastRecv_ = clock::now();
      break;
    case ReadStep::Nothing:
    case ReadStep::Ended:
      break;
  }
  // What the transport wrote while reading goes out now.
  if (!transport_.Idle() && !out_.InFlight()) {
    flush();
    if (phase() == Phase::Finished) return;
  }
  readMore();
}

template <class Stream>
bool WsSession<Stream>::handleBuffered() {
  using Kind = ws::FrameReader::Kind;
  for (;;) {
    auto event = reader_.Next();
    switch (event.kind) {
      case Kind::NeedMore:
        return false;
      case Kind::Binary:
      case Kind::Pong:
        break;
      case Kind::Ping:
        if (phase() == Phase::Open) pong(std::move(event.data));
        if (phase() == Phase::Finished) return true;
        if (out_.Waiting() >= MaxQueuedFrames) {
          reading_ = Reading::QueueFull;
          return true;
        }
        break;
      case Kind::Text: {
        // A server that is stopping starts no new work.
        if (phase() != Phase::Open || handlers_->drain->Draining()) break;
        // Checked here too, not only by the ticker: a client that always
        // has its next frame waiting would otherwise never be seen idle.
        if (authLate(clock::now())) {
          authTimeouts.Inc();
          startClose(ws::ClosePolicyViolation, AuthTimeoutReason);
          return true;
        }
        auto self = this->shared_from_this();
        auto message = std::make_shared<const std::string>(std::move(event.data));
        bool started = handlers_->tasks->TryStart([self, message] {
          // Whatever the handler does, the connection must read on: once
          // the handler is done, or the work it handed on (a reply that
          // waits on another server) with the hold.
          tasks::RunHeld(
              [self] {
                auto& loop = self->loop_;
                asio::post(loop.Context(), [s = self] { s->resume(); });
              },
              [&] {
                logging::FlushScope flushAtEnd;  // the message's log lines in one write
                if (self->handlers_->ws.onMessage) self->handlers_->ws.onMessage(self, *message);
              });
        });
        if (!started) {
          // The workers are swamped: the client hears so at once and may
          // send again; the connection reads on.
          if (out_.Waiting() < MaxQueuedFrames && handlers_->ws.busyReply) {
            write(ws::Opcode::Text,
                  std::make_shared<const std::string>(handlers_->ws.busyReply(*message)));
          }
          if (phase() == Phase::Finished) return true;
          break;
        }
        reading_ = Reading::Held;
        return true;
      }
      case Kind::Close:
        switch (phase()) {
          case Phase::Open:
            // The peer's close is in: ours, once out, ends the connection.
            startClose(event.code != 0 ? event.code : ws::CloseNormal, {}, AfterClose::End);
            break;
          case Phase::Closing:
            // We asked first; this is the answer, and ours is still on
            // its way.
            enter(Phase::ClosingNoWait);
            break;
          case Phase::CloseSent:
            finish();
            break;
          default:
            break;
        }
        return true;
      case Kind::Fail:
        // A peer that broke the protocol is told why and not waited for.
        if (phase() == Phase::Open) {
          startClose(event.code, {}, AfterClose::End);
        } else if (phase() == Phase::Closing) {
          enter(Phase::ClosingNoWait);
        }
        return true;
    }
  }
}

template <class Stream>
void WsSession<Stream>::resume() {
  reading_ = Reading::Idle;
  if (phase() == Phase::Finished) {
    reportClosed();
    return;
  }
  readMore();
}

template <class Stream>
void WsSession<Stream>::Close() {
  if (IsClosed()) return;
  asio::post(loop_.Context(), [self = this->shared_from_this()] {
    switch (self->phase()) {
      case Phase::Upgrading:
        self->finish();
        break;
      case Phase::Open:
        self->startClose(ws::CloseNormal);
        break;
      default:
        break;
    }
  });
}

template <class Stream>
void WsSession<Stream>::startClose(std::uint16_t code, std::string_view reason, AfterClose after) {
  if (phase() != Phase::Open) return;
  enter(after == AfterClose::AwaitPeer ? Phase::Closing : Phase::ClosingNoWait);
  closeStart_ = clock::now();
  write(ws::Opcode::Close, std::make_shared<const std::string>(ws::ClosePayload(code, reason)));
}

template <class Stream>
void WsSession<Stream>::abandon(std::uint16_t code, std::string_view reason) {
  if (phase() == Phase::Finished) return;
  enter(Phase::ClosingNoWait);
  closeStart_ = clock::now();
  // A frame may not be cut: the one partly on the wire stays ahead of the
  // close frame, the ones behind it go.
  out_.DropUnbegun();
  out_.Push(ws::Opcode::Close, std::make_shared<const std::string>(ws::ClosePayload(code, reason)));
  // Every send here is non-blocking: what the kernel takes now goes out
  // before the end of stream, the rest never.
  flush();
  finish();
}

template <class Stream>
void WsSession<Stream>::Tick(clock::time_point now) {
  auto phase = this->phase();
  if (phase == Phase::Upgrading || phase == Phase::Finished) return;
  if (phase != Phase::Open) {
    // The close handshake is bounded too: a peer that neither answers nor
    // ends its stream, or does not take our close frame, is cut.
    if (now - closeStart_ >= WriteWait) finish();
    return;
  }
  if (handlers_->drain->Phase() == services::DrainPhase::Closing)
    return startClose(ws::CloseGoingAway);
  if (out_.Late(now, WriteWait)) return abandon(ws::CloseGoingAway, WriteTimeoutReason);
  // Nothing heard for the pong wait: the peer is gone or stuck, so it is
  // told and not waited for.
  if (now - lastRecv_ >= PongWait)
    return startClose(ws::CloseGoingAway, PingTimeoutReason, AfterClose::End);
  // A handler at work may be the authentication itself; its end is
  // checked when the next frame is taken up, or at the next tick.
  if (reading_ != Reading::Held && authLate(now)) {
    authTimeouts.Inc();
    return startClose(ws::ClosePolicyViolation, AuthTimeoutReason);
  }
  if (now >= nextPing_) {
    nextPing_ = now + PingPeriod;
    write(ws::Opcode::Ping, emptyPayload());
  }
}

template <class Stream>
void WsSession<Stream>::finish() {
  auto was = phase();
  if (was == Phase::Finished) return;
  enter(Phase::Finished);
  error_code ignored;
  socket().close(ignored);
  // A pending write may still read the head frame; the frames go when it
  // is over, or with the session.
  if (!out_.InFlight()) out_.Drop();
  if (was == Phase::Upgrading) return;
  loop_.Leave(this);
  // A handler still at work may yet register this connection; the close
  // is reported after it, so that nothing stays registered for a socket
  // that is gone.
  if (reading_ != Reading::Held) reportClosed();
}

template <class Stream>
void WsSession<Stream>::reportClosed() {
  auto self = this->shared_from_this();
  if (handlers_->ws.onDisconnect)
    handlers_->tasks->Start([self] { self->handlers_->ws.onDisconnect(self); });
  // After the task is queued: a stop that sees no session open and no
  // task left has missed no disconnect.
  openSessions.Dec();
}

template class WsSession<PlainStream>;
template class WsSession<TLSStream>;

}  // namespace kestrova::realtime
