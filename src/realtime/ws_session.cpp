#include "realtime/ws_session.hpp"

#include "config/config.hpp"
#include "logging/logger.hpp"
#include "metrics/registry.hpp"
#include "realtime/server.hpp"
#include "tasks/task_pool.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <type_traits>

namespace kestrova::realtime {

namespace {

constexpr bool wouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

// Text frames per socket, counted per thread (one count per socket and
// frame is the hottest path there is) and summed at a scrape.
metrics::ThreadCounter& framesQueued = metrics::Registry::Default().AddThreadCounter(
    "kestrova_websocket_frames_queued_total", "Text frames queued for writing to a WebSocket.");
metrics::ThreadCounter& framesWritten = metrics::Registry::Default().AddThreadCounter(
    "kestrova_websocket_frames_written_total", "Text frames written whole to a WebSocket.");
metrics::ThreadCounter& framesDropped = metrics::Registry::Default().AddThreadCounter(
    "kestrova_websocket_frames_dropped_total", "Text frames dropped because the socket's queue was full.");
metrics::Gauge& openSessions = OpenWebSockets();
metrics::Counter& authTimeouts = metrics::Registry::Default().AddCounter(
    "kestrova_websocket_auth_timeouts_total",
    "WebSockets closed with 1008 because they had not authenticated within node.limits.auth_timeout.");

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

// A plain socket is read with one buffer per loop thread: an idle
// connection then holds no read buffer at all. (A TLS one reads through
// its stream's loop buffers.)
constexpr std::size_t ReadChunk = 64 * 1024;

const Frame& emptyPayload() {
  static const Frame empty = std::make_shared<const std::string>();
  return empty;
}

std::size_t frameSize(ws::Opcode op, const std::string& payload) {
  std::uint8_t header[ws::MaxHeaderSize];
  return ws::EncodeHeader(op, payload.size(), header) + payload.size();
}

}  // namespace

template <class Stream>
WsSession<Stream>::WsSession(Stream&& stream, const tcp::endpoint& remote,
                             std::shared_ptr<const Handlers> handlers, Loop& loop)
    : Connection(remote.address().to_string(), remote.port()),
      stream_(std::move(stream)),
      handlers_(std::move(handlers)),
      loop_(loop),
      reader_(MaxMessageSize) {}

template <class Stream>
WsSession<Stream>::~WsSession() {
  // Only a fault that unwound the connection's pending operation gets here
  // still ticked; that happens on the loop's thread.
  if (joined_) loop_.Leave(this);
}

template <class Stream>
void WsSession<Stream>::Run(const http::request<http::string_body>& req, std::string early) {
  ws::HandshakeRequest handshake;
  handshake.method = std::string_view(req.method_string().data(), req.method_string().size());
  handshake.version = req.version();
  for (const auto& field : req) {
    handshake.headers.emplace_back(std::string_view(field.name_string().data(), field.name_string().size()),
                                   std::string_view(field.value().data(), field.value().size()));
  }
  auto answer = ws::AnswerHandshake(handshake);
  std::string userAgent = "unknown";
  if (auto it = req.find(http::field::user_agent); it != req.end()) userAgent = std::string(it->value());
  std::string host;
  if (auto it = req.find(http::field::host); it != req.end()) host = std::string(it->value());
  this->SetRequestURL((std::is_same_v<Stream, TLSStream> ? "https://" : "http://") + host);
  if (answer.accepted && !early.empty()) reader_.Append(early.data(), early.size());
  auto response = std::make_shared<const std::string>(std::move(answer.response));
  asio::async_write(stream_, asio::buffer(*response),
                    [self = this->shared_from_this(), response, accepted = answer.accepted,
                     userAgent = std::move(userAgent)](error_code ec, std::size_t) {
                      if (ec || self->finished_) {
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
  open_ = true;
  openSessions.Inc();
  lastRecv_ = clock::now();
  nextPing_ = lastRecv_ + PingPeriod;
  authDeadline_ = lastRecv_ + config::GetLimits().AuthTimeout;
  loop_.Join(this);
  joined_ = true;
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
  if (finished_ || closing_ || !open_) return;
  if (waiting() >= MaxQueuedFrames) {  // a full queue drops the frame
    framesDropped.Inc();
    return;
  }
  write(ws::Opcode::Text, frame);
}

template <class Stream>
std::size_t WsSession<Stream>::waiting() const {
  std::size_t queued = queue_.size() - head_;
  bool headStarted = queued > 0 && (writing_ || offset_ > 0);
  return queued - (headStarted ? 1 : 0);
}

template <class Stream>
void WsSession<Stream>::pong(std::string payload) {
  if (pongAt_ != static_cast<std::size_t>(-1)) {
    bool started = pongAt_ == head_ && (writing_ || offset_ > 0);
    if (!started) {
      queue_[pongAt_].payload = std::make_shared<const std::string>(std::move(payload));
      return;
    }
  }
  if (waiting() >= MaxQueuedFrames) return;
  auto before = queue_.size();
  write(ws::Opcode::Pong, std::make_shared<const std::string>(std::move(payload)));
  // Still queued: later pings update it in place.
  if (!finished_ && queue_.size() > before) pongAt_ = queue_.size() - 1;
}

template <class Stream>
void WsSession<Stream>::write(ws::Opcode op, const Frame& payload) {
  if (finished_) return;
  if (op == ws::Opcode::Text) framesQueued.Inc();
  if constexpr (std::is_same_v<Stream, PlainStream>) {
    if (head_ == queue_.size() && !writing_ && loop_.Gathering()) {
      // Written before the turn ends, with the other sockets' writes; the
      // frames that follow it meanwhile go in the same send.
      queue_.push_back(Out{payload, op});
      writing_ = true;
      loop_.QueueSend(this->shared_from_this());
      return;
    }
    if (head_ == queue_.size() && !writing_) {
      // Nothing queued: the kernel usually takes the whole frame now, and
      // the frame is never copied or queued.
      GatheredSend send;
      send.fd = socket().native_handle();
      send.Add(op, *payload, 0);
      send.Seal();
      int n = SendNow(send);
      if (n >= 0 && static_cast<std::size_t>(n) == frameSize(op, *payload)) {
        onWritten(op);
        return;
      }
      if (n < 0 && !wouldBlock(-n)) {
        finish();
        return;
      }
      queue_.push_back(Out{payload, op});
      offset_ = n > 0 ? static_cast<std::size_t>(n) : 0;
      waitWritable();
      return;
    }
  } else {
    if (head_ == queue_.size() && !writing_ && !stream_.HasUnsent() && loop_.Gathering()) {
      // Encrypted when the turn's sends are gathered, then sent with them.
      queue_.push_back(Out{payload, op});
      offset_ = 0;
      writing_ = true;
      loop_.QueueSend(this->shared_from_this());
      return;
    }
    if (head_ == queue_.size() && !writing_ && !stream_.HasUnsent()) {
      // As on a plain socket: with nothing queued the frame is usually
      // encrypted and taken whole now, never queued.
      offset_ = 0;
      if (!sendCipher(op, payload.get())) {
        finish();
        return;
      }
      if (offset_ == frameSize(op, *payload) && !stream_.HasUnsent()) {
        offset_ = 0;
        onWritten(op);
        return;
      }
      queue_.push_back(Out{payload, op});
      if (stream_.HasUnsent()) {
        waitWritable();
      } else {
        flush();  // a frame of more than one record
      }
      return;
    }
  }
  queue_.push_back(Out{payload, op});
  if (!writing_) flush();
}

template <class Stream>
void WsSession<Stream>::flush() {
  if constexpr (std::is_same_v<Stream, PlainStream>) {
    // Queued frames go out together, as many as one send holds.
    while (head_ < queue_.size()) {
      GatheredSend send;
      gather(send);
      int n = SendNow(send);
      if (n < 0) {
        if (wouldBlock(-n)) {
          waitWritable();
        } else {
          finish();
        }
        return;
      }
      if (!consume(static_cast<std::size_t>(n))) return;
      if (offset_ > 0) {
        // The kernel took part of a frame: it has no more room now.
        waitWritable();
        return;
      }
    }
    compact();
  } else {
    // A frame is written once all of it is encrypted and its ciphertext
    // is with the kernel; ciphertext OpenSSL wrote while reading goes out
    // in turn, even with no frame queued.
    while (stream_.HasUnsent() || head_ < queue_.size()) {
      if (head_ < queue_.size() && !stream_.HasUnsent() &&
          offset_ == frameSize(queue_[head_].op, *queue_[head_].payload)) {
        auto op = queue_[head_].op;
        queue_[head_].payload.reset();
        ++head_;
        offset_ = 0;
        blockedSince_ = {};
        onWritten(op);
        if (finished_) return;
        continue;
      }
      const Out* out = head_ < queue_.size() ? &queue_[head_] : nullptr;
      if (!sendCipher(out ? out->op : ws::Opcode::Text, out ? out->payload.get() : nullptr)) {
        finish();
        return;
      }
      if (stream_.HasUnsent()) {
        waitWritable();
        return;
      }
    }
    compact();
  }
}

template <class Stream>
bool WsSession<Stream>::sendCipher(ws::Opcode op, const std::string* frame) {
  if constexpr (std::is_same_v<Stream, TLSStream>) {
    std::string_view bytes;
    bool kept = stream_.HasUnsent();
    if (kept) {
      bytes = stream_.Unsent();
    } else {
      if (!frame) return true;
      std::string& cipher = TLSStream::LoopCipher();
      cipher.clear();
      if (!encryptChunk(op, *frame)) return false;
      bytes = cipher;
    }
    ssize_t sent;
    do {
      sent = ::send(socket().native_handle(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) {
      if (!wouldBlock(errno)) return false;
      sent = 0;
    }
    auto taken = static_cast<std::size_t>(sent);
    if (kept) {
      stream_.Sent(taken);
    } else if (taken < bytes.size()) {
      stream_.Keep(bytes.data() + taken, bytes.size() - taken);
    }
    return true;
  } else {
    (void)op;
    (void)frame;
    return false;
  }
}

template <class Stream>
bool WsSession<Stream>::encryptChunk(ws::Opcode op, const std::string& frame) {
  if constexpr (std::is_same_v<Stream, TLSStream>) {
    std::uint8_t header[ws::MaxHeaderSize];
    std::size_t headerSize = ws::EncodeHeader(op, frame.size(), header);
    const char* plain;
    std::size_t n;
    if (offset_ < headerSize) {
      // The header and the start of the payload in one record.
      char* gathered = TLSStream::LoopPlain();
      n = headerSize - offset_;
      std::memcpy(gathered, header + offset_, n);
      std::size_t take = std::min(frame.size(), TLSStream::ChunkSize - n);
      if (take > 0) std::memcpy(gathered + n, frame.data(), take);
      n += take;
      plain = gathered;
    } else {
      std::size_t at = offset_ - headerSize;
      plain = frame.data() + at;
      n = std::min(frame.size() - at, TLSStream::ChunkSize);
    }
    if (!stream_.Encrypt(plain, n)) return false;
    offset_ += n;
    return true;
  } else {
    (void)op;
    (void)frame;
    return false;
  }
}

template <class Stream>
bool WsSession<Stream>::consume(std::size_t n) {
  while (head_ < queue_.size()) {
    const Out& out = queue_[head_];
    std::size_t rest = frameSize(out.op, *out.payload) - offset_;
    if (n < rest) {
      offset_ += n;
      return true;
    }
    n -= rest;
    auto op = out.op;
    queue_[head_].payload.reset();
    ++head_;
    offset_ = 0;
    blockedSince_ = {};
    onWritten(op);
    if (finished_) return false;
  }
  return true;
}

template <class Stream>
void WsSession<Stream>::compact() {
  queue_.clear();
  head_ = 0;
  if (queue_.capacity() > 16) queue_.shrink_to_fit();
}

template <class Stream>
void WsSession<Stream>::dropQueue() {
  std::vector<Out>().swap(queue_);
  head_ = 0;
  offset_ = 0;
}

template <class Stream>
bool WsSession<Stream>::Gather(GatheredSend& send) {
  if (finished_ || head_ == queue_.size()) {
    writing_ = false;
    if (finished_) dropQueue();
    return false;
  }
  if constexpr (std::is_same_v<Stream, TLSStream>) {
    // The head frame's ciphertext, into the send's own buffer: the loop's
    // is reused by the next connection before the batch goes out. A large
    // frame's rest follows through the direct path.
    constexpr std::size_t MaxGathered = 64 * 1024;
    std::string& cipher = TLSStream::LoopCipher();
    cipher.clear();
    const Out& out = queue_[head_];
    std::size_t whole = frameSize(out.op, *out.payload);
    std::size_t start = offset_;
    while (offset_ < whole && offset_ - start < MaxGathered) {
      if (!encryptChunk(out.op, *out.payload)) {
        writing_ = false;
        finish();
        return false;
      }
    }
    std::swap(send.cipher, cipher);
    send.fd = socket().native_handle();
    send.iov[0] = {send.cipher.data(), send.cipher.size()};
    send.count = 1;
    send.Seal();
  } else {
    gather(send);
  }
  return true;
}

template <class Stream>
void WsSession<Stream>::gather(GatheredSend& send) {
  send.fd = socket().native_handle();
  std::size_t offset = offset_;
  for (std::size_t i = head_; i < queue_.size() && send.Add(queue_[i].op, *queue_[i].payload, offset); ++i) {
    offset = 0;
  }
  send.Seal();
}

template <class Stream>
void WsSession<Stream>::Sent(GatheredSend& send, int result) {
  writing_ = false;
  if (finished_) {
    // Ended while its send was on the way: the frames can go now.
    dropQueue();
    return;
  }
  if constexpr (std::is_same_v<Stream, TLSStream>) {
    if (result < 0 && !wouldBlock(-result)) {
      finish();
      return;
    }
    auto taken = static_cast<std::size_t>(std::max(result, 0));
    bool all = taken >= send.cipher.size();
    if (!all) stream_.Keep(send.cipher.data() + taken, send.cipher.size() - taken);
    // A buffer grown by a large frame is not kept for the next turn.
    if (send.cipher.capacity() > 256 * 1024) std::string().swap(send.cipher);
    if (!all) {
      waitWritable();
      return;
    }
    // What was encrypted is out; the frame is written once all of it is.
    flush();
    return;
  }
  if (result < 0) {
    if (wouldBlock(-result)) {
      waitWritable();
    } else {
      finish();
    }
    return;
  }
  if (!consume(static_cast<std::size_t>(result))) return;
  if (head_ == queue_.size()) {
    compact();
  } else if (offset_ > 0) {
    // The kernel took part: the rest waits for room.
    waitWritable();
  } else {
    // More frames than one send holds.
    flush();
  }
}

template <class Stream>
void WsSession<Stream>::waitWritable() {
  writing_ = true;
  if (blockedSince_ == clock::time_point{}) blockedSince_ = clock::now();
  socket().async_wait(tcp::socket::wait_write, [self = this->shared_from_this()](error_code ec) {
    self->writing_ = false;
    if (ec) {
      self->finish();
      return;
    }
    if (self->finished_) return;
    self->flush();
  });
}

template <class Stream>
void WsSession<Stream>::onWritten(ws::Opcode op) {
  if (op == ws::Opcode::Text) framesWritten.Inc();
  if (op == ws::Opcode::Pong && pongAt_ != static_cast<std::size_t>(-1) && pongAt_ < head_) {
    pongAt_ = static_cast<std::size_t>(-1);
  }
  if (readBlocked_ && waiting() < MaxQueuedFrames) {
    readBlocked_ = false;
    // Not from inside the write loop: reading may queue more frames.
    asio::post(loop_.Context(), [self = this->shared_from_this()] { self->readMore(); });
  }
  if (op != ws::Opcode::Close) return;
  closeSent_ = true;
  if (closeReceived_ || !waitForPeer_) {
    finish();
    return;
  }
  // Our close frame is out; the peer answers with its own and hangs up.
  if constexpr (std::is_same_v<Stream, PlainStream>) {
    error_code ignored;
    socket().shutdown(tcp::socket::shutdown_send, ignored);
  }
}

template <class Stream>
void WsSession<Stream>::readMore() {
  if (finished_ || paused_ || reading_) return;
  // A client that does not take what it is sent gets nothing read either:
  // its requests would only queue more answers.
  if (waiting() >= MaxQueuedFrames) {
    readBlocked_ = true;
    return;
  }
  if (handleBuffered()) return;
  reading_ = true;
  if constexpr (std::is_same_v<Stream, PlainStream>) {
    socket().async_wait(tcp::socket::wait_read, [self = this->shared_from_this()](error_code ec) {
      self->reading_ = false;
      if (ec) {
        self->finish();
        return;
      }
      if (self->finished_) return;
      thread_local std::unique_ptr<char[]> chunk(new char[ReadChunk]);
      ssize_t n;
      do {
        n = ::recv(self->socket().native_handle(), chunk.get(), ReadChunk, MSG_DONTWAIT);
      } while (n < 0 && errno == EINTR);
      if (n == 0 || (n < 0 && !wouldBlock(errno))) {
        self->finish();
        return;
      }
      if (n > 0) {
        self->lastRecv_ = clock::now();
        self->reader_.Append(chunk.get(), static_cast<std::size_t>(n));
      }
      self->readMore();
    });
  } else {
    // Everything the peer sent before it ended its stream has been acted on.
    if (peerEnded_) {
      reading_ = false;
      finish();
      return;
    }
    auto self = this->shared_from_this();
    if (stream_.MayHaveInput()) {
      // Bytes may be waiting whose readiness went by while reading was
      // paused, or more than one read takes: look without waiting, on a
      // later turn, so that a client that keeps sending shares the loop.
      asio::post(loop_.Context(), [self] {
        self->reading_ = false;
        if (self->finished_) return;
        self->readTLS();
      });
    } else {
      socket().async_wait(tcp::socket::wait_read, [self](error_code ec) {
        self->reading_ = false;
        if (ec) {
          self->finish();
          return;
        }
        if (self->finished_) return;
        self->readTLS();
      });
    }
  }
}

template <class Stream>
void WsSession<Stream>::readTLS() {
  if constexpr (std::is_same_v<Stream, TLSStream>) {
    auto status = stream_.ReadAvailable([this](const char* bytes, std::size_t n) { reader_.Append(bytes, n); });
    if (status == TLSStream::Status::Failed) {
      finish();
      return;
    }
    if (status == TLSStream::Status::Ok) lastRecv_ = clock::now();
    if (status == TLSStream::Status::Ended) peerEnded_ = true;
    if (stream_.HasUnsent() && !writing_) {
      flush();
      if (finished_) return;
    }
    readMore();
  }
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
        if (!closing_) pong(std::move(event.data));
        if (finished_) return true;
        if (waiting() >= MaxQueuedFrames) {
          readBlocked_ = true;
          return true;
        }
        break;
      case Kind::Text: {
        // A server that is stopping starts no new work.
        if (closing_ || CurrentDrainPhase() != DrainPhase::Serving) break;
        // Checked here too, not only by the ticker: a client that always
        // has its next frame waiting would otherwise never be seen idle.
        if (authLate(clock::now())) {
          authTimeouts.Inc();
          startClose(ws::ClosePolicyViolation, AuthTimeoutReason);
          return true;
        }
        auto self = this->shared_from_this();
        auto message = std::make_shared<const std::string>(std::move(event.data));
        bool started = tasks::TryStart([self, message] {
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
          if (waiting() < MaxQueuedFrames && handlers_->ws.busyReply) {
            write(ws::Opcode::Text, std::make_shared<const std::string>(handlers_->ws.busyReply(*message)));
          }
          if (finished_) return true;
          break;
        }
        paused_ = true;
        return true;
      }
      case Kind::Close:
        closeReceived_ = true;
        if (closing_) {
          // We asked first; this is the answer.
          if (closeSent_) finish();
          return true;
        }
        startClose(event.code != 0 ? event.code : ws::CloseNormal);
        return true;
      case Kind::Fail:
        // A peer that broke the protocol is told why and not waited for.
        closeReceived_ = true;
        startClose(event.code);
        return true;
    }
  }
}

template <class Stream>
void WsSession<Stream>::resume() {
  paused_ = false;
  if (finished_) {
    if (open_) reportClosed();
    return;
  }
  readMore();
}

template <class Stream>
void WsSession<Stream>::Close() {
  if (IsClosed()) return;
  asio::post(loop_.Context(), [self = this->shared_from_this()] {
    if (self->finished_ || self->closing_) return;
    if (!self->open_) {
      self->finish();
      return;
    }
    self->startClose(ws::CloseNormal);
  });
}

template <class Stream>
void WsSession<Stream>::startClose(std::uint16_t code, std::string_view reason, bool waitForPeer) {
  if (closing_ || finished_) return;
  closing_ = true;
  closed_ = true;
  waitForPeer_ = waitForPeer;
  closeStart_ = clock::now();
  write(ws::Opcode::Close, std::make_shared<const std::string>(ws::ClosePayload(code, reason)));
}

template <class Stream>
void WsSession<Stream>::abandon(std::uint16_t code, std::string_view reason) {
  if (finished_) return;
  closing_ = true;
  closed_ = true;
  waitForPeer_ = false;
  closeStart_ = clock::now();
  // A frame may not be cut: the one partly on the wire stays ahead of the
  // close frame, the ones behind it go.
  std::size_t keep = head_ + (head_ < queue_.size() && offset_ > 0 ? 1 : 0);
  if (keep < queue_.size()) queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(keep), queue_.end());
  if (pongAt_ != static_cast<std::size_t>(-1) && pongAt_ >= keep) pongAt_ = static_cast<std::size_t>(-1);
  if (head_ == queue_.size()) offset_ = 0;
  queue_.push_back(Out{std::make_shared<const std::string>(ws::ClosePayload(code, reason)), ws::Opcode::Close});
  // Every send here is non-blocking: what the kernel takes now goes out
  // before the end of stream, the rest never.
  flush();
  finish();
}

template <class Stream>
void WsSession<Stream>::Tick(clock::time_point now) {
  if (finished_ || !open_) return;
  bool writeLate = head_ < queue_.size() && blockedSince_ != clock::time_point{} && now - blockedSince_ >= WriteWait;
  if (closing_) {
    // The close handshake is bounded too: a peer that neither answers nor
    // ends its stream, or does not take our close frame, is cut.
    if (now - closeStart_ >= WriteWait) finish();
    return;
  }
  if (CurrentDrainPhase() == DrainPhase::Closing) return startClose(ws::CloseGoingAway);
  if (writeLate) return abandon(ws::CloseGoingAway, WriteTimeoutReason);
  // Nothing heard for the pong wait: the peer is gone or stuck, so it is
  // told and not waited for.
  if (now - lastRecv_ >= PongWait) return startClose(ws::CloseGoingAway, PingTimeoutReason, false);
  // A handler at work may be the authentication itself; its end is
  // checked when the next frame is taken up, or at the next tick.
  if (!paused_ && authLate(now)) {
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
  if (finished_) return;
  finished_ = true;
  closed_ = true;
  error_code ignored;
  socket().close(ignored);
  // A pending write may still read the head frame; the frames go when it
  // is over, or with the session.
  if (!writing_) dropQueue();
  if (!open_) return;
  loop_.Leave(this);
  joined_ = false;
  // A handler still at work may yet register this connection; the close
  // is reported after it, so that nothing stays registered for a socket
  // that is gone.
  if (!paused_) reportClosed();
}

template <class Stream>
void WsSession<Stream>::reportClosed() {
  auto self = this->shared_from_this();
  if (handlers_->ws.onDisconnect) tasks::Start([self] { self->handlers_->ws.onDisconnect(self); });
  // After the task is queued: a stop that sees no session open and no
  // task left has missed no disconnect.
  openSessions.Dec();
}

template class WsSession<PlainStream>;
template class WsSession<TLSStream>;

}  // namespace kestrova::realtime
