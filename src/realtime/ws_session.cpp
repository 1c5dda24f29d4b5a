#include "realtime/ws_session.hpp"

#include "realtime/hub.hpp"
#include "tasks/task_pool.hpp"

#include <boost/asio/post.hpp>

namespace kestrova::realtime {

template <class Stream>
WsSession<Stream>::WsSession(Stream&& stream, const tcp::endpoint& remote)
    : Connection(remote.address().to_string(), remote.port()),
      ws_(std::move(stream)),
      timer_(ws_.get_executor()) {}

template <class Stream>
void WsSession<Stream>::Run(http::request<http::string_body> req) {
  ws_.read_message_max(MaxMessageSize);
  ws_.auto_fragment(false);
  // Unmasked server writes need no staging buffer of their own.
  ws_.write_buffer_bytes(8);
  websocket::stream_base::timeout opt{};
  opt.handshake_timeout = WriteWait;  // also bounds the closing handshake
  opt.idle_timeout = websocket::stream_base::none();
  opt.keep_alive_pings = false;
  ws_.set_option(opt);
  ws_.set_option(websocket::stream_base::decorator([](websocket::response_type&) {}));
  std::string userAgent = "unknown";
  if (auto it = req.find(http::field::user_agent); it != req.end()) userAgent = std::string(it->value());
  auto self = this->shared_from_this();
  // The request must outlive the handshake; the handler keeps it.
  auto held = std::make_shared<http::request<http::string_body>>(std::move(req));
  ws_.async_accept(*held, [self, held, userAgent = std::move(userAgent)](error_code ec) {
    if (!ec) OnConnect(self, userAgent);
    self->onAccept(ec);
  });
}

template <class Stream>
void WsSession<Stream>::onAccept(error_code ec) {
  if (ec) {
    // Not a valid upgrade: Beast has answered with its handshake error.
    finished_ = true;
    closed_ = true;
    error_code ignored;
    lowestLayer(ws_.next_layer()).close(ignored);
    return;
  }
  open_ = true;
  ws_.text(true);
  ws_.control_callback([this](websocket::frame_type, beast::string_view) {
    // Runs only inside a pending read, which holds a reference to us.
    lastRecv_ = clock::now();
  });
  lastRecv_ = clock::now();
  nextPing_ = lastRecv_ + PingPeriod;
  schedule();
  doRead();
}

template <class Stream>
void WsSession<Stream>::doRead() {
  if (finished_) return;
  ws_.async_read(buffer_, [self = this->shared_from_this()](error_code ec, std::size_t n) {
    self->onRead(ec, n);
  });
}

template <class Stream>
void WsSession<Stream>::onRead(error_code ec, std::size_t) {
  if (ec) {
    finish();
    return;
  }
  lastRecv_ = clock::now();
  if (!ws_.got_text()) {
    buffer_.consume(buffer_.size());
    doRead();
    return;
  }
  std::string message = beast::buffers_to_string(buffer_.data());
  buffer_.consume(buffer_.size());
  buffer_.shrink_to_fit();
  auto self = this->shared_from_this();
  tasks::Start([self, message = std::move(message)] {
    // Whatever the handler does, the connection must read on.
    struct Resume {
      std::shared_ptr<WsSession> s;
      ~Resume() {
        auto& sref = *s;
        asio::post(sref.ws_.get_executor(), [s = std::move(s)] { s->doRead(); });
      }
    } resume{self};
    OnMessage(self, message);
  });
}

template <class Stream>
void WsSession<Stream>::Send(std::shared_ptr<const std::string> frame) {
  if (!frame || IsClosed()) return;
  asio::post(ws_.get_executor(), [self = this->shared_from_this(), frame = std::move(frame)]() mutable {
    self->enqueue(std::move(frame));
  });
}

template <class Stream>
void WsSession<Stream>::enqueue(std::shared_ptr<const std::string> frame) {
  if (finished_ || closing_ || !open_) return;
  std::size_t waiting = queue_.size() - head_ - (writing_ ? 1 : 0);
  if (waiting >= MaxQueuedFrames) return;  // a full queue drops the frame
  queue_.push_back(std::move(frame));
  if (!writing_) doWrite();
}

template <class Stream>
void WsSession<Stream>::doWrite() {
  writing_ = true;
  writeStart_ = clock::now();
  if (timerAt_ > writeStart_ + WriteWait) armTimer(writeStart_ + WriteWait);
  ws_.async_write(asio::buffer(*queue_[head_]),
                  [self = this->shared_from_this()](error_code ec, std::size_t n) { self->onWrite(ec, n); });
}

template <class Stream>
void WsSession<Stream>::onWrite(error_code ec, std::size_t) {
  writing_ = false;
  if (ec) {
    finish();
    return;
  }
  if (finished_) return;
  queue_[head_].reset();
  ++head_;
  if (head_ == queue_.size()) {
    queue_.clear();
    head_ = 0;
    if (queue_.capacity() > 16) queue_.shrink_to_fit();
  } else if (head_ > MaxQueuedFrames) {
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
  if (closing_) return;
  if (head_ < queue_.size()) doWrite();
}

template <class Stream>
void WsSession<Stream>::Close() {
  if (IsClosed()) return;
  asio::post(ws_.get_executor(), [self = this->shared_from_this()] { self->closeGracefully(); });
}

template <class Stream>
void WsSession<Stream>::closeGracefully() {
  if (finished_ || closing_) return;
  if (!open_ || pinging_) {
    finish();
    return;
  }
  closing_ = true;
  closed_ = true;
  ws_.async_close(websocket::close_code::normal,
                  [self = this->shared_from_this()](error_code) { self->finish(); });
}

template <class Stream>
void WsSession<Stream>::armTimer(clock::time_point at) {
  timerAt_ = at;
  timer_.expires_at(at);
  timer_.async_wait([self = this->shared_from_this()](error_code ec) { self->onTimer(ec); });
}

template <class Stream>
void WsSession<Stream>::schedule() {
  auto at = std::min(nextPing_, lastRecv_ + PongWait);
  if (writing_) at = std::min(at, writeStart_ + WriteWait);
  armTimer(at);
}

template <class Stream>
void WsSession<Stream>::onTimer(error_code ec) {
  if (ec == asio::error::operation_aborted || finished_) return;
  auto now = clock::now();
  if (now < timerAt_) return;  // re-armed meanwhile; a newer wait is pending
  timerAt_ = clock::time_point::max();
  if ((writing_ && now >= writeStart_ + WriteWait) || now >= lastRecv_ + PongWait) {
    finish();
    return;
  }
  if (now >= nextPing_) {
    nextPing_ = now + PingPeriod;
    if (!pinging_ && !closing_) {
      pinging_ = true;
      ws_.async_ping({}, [self = this->shared_from_this()](error_code pingEc) {
        self->pinging_ = false;
        if (pingEc) self->finish();
      });
    }
  }
  schedule();
}

template <class Stream>
void WsSession<Stream>::finish() {
  if (finished_) return;
  finished_ = true;
  closed_ = true;
  error_code ignored;
  timer_.cancel();
  lowestLayer(ws_.next_layer()).close(ignored);
  queue_.clear();
  queue_.shrink_to_fit();
  head_ = 0;
  if (!open_) return;
  auto self = this->shared_from_this();
  tasks::Start([self] { OnDisconnect(self); });
}

template class WsSession<PlainStream>;
template class WsSession<TLSStream>;

}  // namespace kestrova::realtime
