/*
 * Drives one WebSocket connection from the calling thread, with no thread of its own. Connect and
 * the senders block, while a pending asynchronous read puts text frames in a queue. Its handler
 * runs only while Read, WaitClosed or Close runs the io_context, so frames that arrive in between
 * wait for the next such call. Connect must succeed before anything is sent.
 */
#include "testutil/ws_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <deque>

namespace kestrova::testutil {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
namespace json = support::json;

struct WsClient::Impl {
  // Declared before the streams, so it is destroyed after them.
  asio::io_context ioc;
  asio::ssl::context tls{asio::ssl::context::tls_client};
  std::unique_ptr<websocket::stream<tcp::socket>> plain;
  std::unique_ptr<websocket::stream<beast::ssl_stream<tcp::socket>>> secure;
  beast::flat_buffer buffer;
  std::deque<std::string> frames;
  bool closed = false;
  int closeCode = 0;
  std::string closeReason;
  bool reading = false;

  // Runs f on whichever stream Connect made; f is generic because the two types differ. One must
  // exist, as the else branch dereferences secure unchecked.
  template <class F>
  void with(F&& f) {
    if (plain) f(*plain);
    else f(*secure);
  }

  // Keeps at most one read outstanding, as a Beast stream allows; the handler starts the next one
  // after each message.
  void startRead() {
    if (closed || reading) return;
    reading = true;
    with([this](auto& ws) {
      ws.async_read(buffer, [this, &ws](beast::error_code ec, std::size_t) {
        reading = false;
        if (ec) {
          closed = true;
          // Other errors, such as a dropped connection, leave the code at 0 and the reason empty.
          if (ec == websocket::error::closed) {
            closeCode = ws.reason().code;
            closeReason = std::string(ws.reason().reason.c_str());
          }
          return;
        }
        // Binary messages are dropped here. The buffer is emptied either way, since async_read
        // appends and the next frame would otherwise begin with this one's bytes.
        if (ws.got_text()) frames.push_back(beast::buffers_to_string(buffer.data()));
        buffer.consume(buffer.size());
        startRead();
      });
    });
  }

  // Runs handlers until pred holds or the deadline passes.
  template <class Pred>
  bool runUntil(Pred pred, std::chrono::milliseconds deadline) {
    auto until = std::chrono::steady_clock::now() + deadline;
    while (!pred()) {
      auto now = std::chrono::steady_clock::now();
      if (now >= until) return false;
      // A context that ran out of work stays stopped, and run_one_for would return at once without
      // this. Each pass runs at most one handler, then checks pred again.
      ioc.restart();
      ioc.run_one_for(until - now);
    }
    return true;
  }
};

WsClient::WsClient() : impl_(std::make_unique<Impl>()) {}
WsClient::~WsClient() { Close(); }

bool WsClient::Connect(int port, const std::string& userAgent, const std::string& caFile) {
  try {
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
    // Applied while the handshake builds the upgrade request, so the option has to be set before
    // handshake.
    auto decorate = websocket::stream_base::decorator([userAgent](websocket::request_type& req) {
      req.set(beast::http::field::user_agent, userAgent);
    });
    std::string host = "127.0.0.1:" + std::to_string(port);
    if (caFile.empty()) {
      impl_->plain = std::make_unique<websocket::stream<tcp::socket>>(impl_->ioc);
      impl_->plain->next_layer().connect(ep);
      impl_->plain->set_option(std::move(decorate));
      impl_->plain->handshake(host, "/");
    } else {
      impl_->tls.load_verify_file(caFile);
      impl_->tls.set_verify_mode(asio::ssl::verify_peer);
      impl_->secure = std::make_unique<websocket::stream<beast::ssl_stream<tcp::socket>>>(impl_->ioc, impl_->tls);
      beast::get_lowest_layer(*impl_->secure).connect(ep);
      // The connection goes to an IP address, but SNI and the name check use "localhost", so the
      // server's certificate must be valid for that name. Both must be set before the TLS
      // handshake.
      SSL_set_tlsext_host_name(impl_->secure->next_layer().native_handle(), "localhost");
      impl_->secure->next_layer().set_verify_callback(asio::ssl::host_name_verification("localhost"));
      impl_->secure->next_layer().handshake(asio::ssl::stream_base::client);
      impl_->secure->set_option(std::move(decorate));
      impl_->secure->handshake(host, "/");
    }
  } catch (const std::exception& e) {
    error_ = e.what();
    return false;
  }
  impl_->startRead();
  return true;
}

bool WsClient::SendText(const std::string& text) {
  if (impl_->closed) return false;
  bool ok = true;
  impl_->with([&](auto& ws) {
    beast::error_code ec;
    ws.text(true);
    ws.write(asio::buffer(text), ec);
    if (ec) ok = false;
  });
  return ok;
}

bool WsClient::SendBinary(const std::string& bytes) {
  if (impl_->closed) return false;
  bool ok = true;
  impl_->with([&](auto& ws) {
    beast::error_code ec;
    // The message type persists on the stream, so it is chosen before each write.
    ws.binary(true);
    ws.write(asio::buffer(bytes), ec);
    ws.text(true);
    if (ec) ok = false;
  });
  return ok;
}

bool WsClient::Ping() {
  if (impl_->closed) return false;
  bool ok = true;
  impl_->with([&](auto& ws) {
    beast::error_code ec;
    ws.ping({}, ec);
    if (ec) ok = false;
  });
  return ok;
}

bool WsClient::SendJson(const json::object& frame) { return SendText(support::Encode(frame)); }

std::optional<std::string> WsClient::Read(std::chrono::milliseconds deadline) {
  // Frames queued before the connection closed can still be read; nothing is returned only once
  // the queue is empty.
  impl_->runUntil([this] { return !impl_->frames.empty() || impl_->closed; }, deadline);
  if (impl_->frames.empty()) return std::nullopt;
  std::string f = std::move(impl_->frames.front());
  impl_->frames.pop_front();
  return f;
}

std::optional<json::object> WsClient::ReadJson(std::chrono::milliseconds deadline) {
  auto text = Read(deadline);
  if (!text) return std::nullopt;
  auto [v, err] = support::Parse(*text);
  // A frame that isn't a JSON object is consumed and gives the same result as a deadline.
  if (err || !v.is_object()) return std::nullopt;
  return v.get_object();
}

// Replies are not matched to requests: if an unread frame is already queued, that one is returned
// and the reply stays for the next read.
std::optional<json::object> WsClient::Call(const json::object& frame, std::chrono::milliseconds deadline) {
  if (!SendJson(frame)) return std::nullopt;
  return ReadJson(deadline);
}

bool WsClient::WaitClosed(std::chrono::milliseconds deadline) {
  return impl_->runUntil([this] { return impl_->closed; }, deadline);
}

bool WsClient::IsClosed() const { return impl_->closed; }

int WsClient::CloseCode() const { return impl_->closeCode; }

const std::string& WsClient::CloseReason() const { return impl_->closeReason; }

// Drops the TCP connection without a close handshake. A second call finds no stream and returns,
// so the destructor may follow an explicit Close.
void WsClient::Close() {
  if (!impl_ || (!impl_->plain && !impl_->secure)) return;
  beast::error_code ec;
  // Closing the socket aborts the pending read, and poll then runs its handler while the stream it
  // refers to still exists. Resetting the streams first would leave that handler with a dangling
  // reference.
  impl_->with([&](auto& ws) { beast::get_lowest_layer(ws).close(ec); });
  impl_->ioc.restart();
  impl_->ioc.poll();
  impl_->plain.reset();
  impl_->secure.reset();
  // Makes later sends return false before they reach the streams, which are now null.
  impl_->closed = true;
}

}  // namespace kestrova::testutil
