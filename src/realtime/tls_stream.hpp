// The server side of a TLS connection that holds no I/O buffers of its own
// while it idles. Per connection there is only OpenSSL's state (which frees
// its record buffers between records); ciphertext passes through buffers of
// the I/O loop's thread, lent to the connection for one step: a handshake
// step, a read or a write. Bytes stay with the connection only while they
// must: ciphertext the kernel did not take, and ciphertext read beyond what
// a reader asked for.
//
// Two faces. The HTTP session reads and writes through asio's stream
// requirements (async_handshake, async_read_some, async_write_some). The
// WebSocket session drives the socket itself, as on a plain connection:
// non-blocking steps that decrypt what has arrived and encrypt into the
// loop's buffer, which the session sends.
//
// A connection lives on one loop thread: every step runs there. Only the
// destructor may run elsewhere.
#pragma once

#include <algorithm>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>

typedef struct ssl_st SSL;

namespace kestrova::realtime {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

class TLSStream {
 public:
  using executor_type = tcp::socket::executor_type;
  using next_layer_type = tcp::socket;
  using lowest_layer_type = tcp::socket;

  // Plaintext encrypted in one step at most: one full record.
  static constexpr std::size_t ChunkSize = 16 * 1024;

  // A server connection on socket, with the listener's certificate.
  TLSStream(tcp::socket&& socket, asio::ssl::context& ctx);
  TLSStream(TLSStream&& other) noexcept;
  TLSStream& operator=(TLSStream&&) = delete;
  TLSStream(const TLSStream&) = delete;
  ~TLSStream();

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  tcp::socket& next_layer() noexcept { return socket_; }
  tcp::socket& lowest_layer() noexcept { return socket_; }
  SSL* native_handle() noexcept { return ssl_; }

  // --- asio's stream requirements -----------------------------------------
  // Each completes with the ciphertext it produced handed to the kernel
  // whole. End of stream: asio::error::eof after the peer's close_notify,
  // asio::ssl::error::stream_truncated when the TCP stream ended without it.

  // Server side only.
  template <class Token>
  auto async_handshake(asio::ssl::stream_base::handshake_type, Token&& token);
  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token);
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token);

  // --- Non-blocking steps, for a session that drives the socket itself ----
  enum class Status {
    Ok,          // bytes came in (maybe only part of a record)
    WouldBlock,  // nothing there: wait for readability
    Ended,       // the peer ended the stream (close_notify, or a plain EOF)
    Failed,      // a TLS or socket error: the connection is over
  };

  // Decrypts what is buffered and what one recv brings, handing the
  // plaintext to sink(const char*, std::size_t) as it comes. Ciphertext
  // that OpenSSL writes meanwhile (an alert, a key update) is kept as
  // unsent. Plaintext handed over before an end or failure is good.
  template <class Sink>
  Status ReadAvailable(Sink&& sink) {
    return readAvailable(
        [](void* s, const char* p, std::size_t n) {
          (*static_cast<std::remove_reference_t<Sink>*>(s))(p, n);
        },
        &sink);
  }
  // Whether input may be waiting without a readiness event to announce it:
  // bytes read but not decrypted, plaintext OpenSSL holds, or a socket not
  // read down to "would block" since it was last known empty.
  bool MayHaveInput() const;

  // Encrypts n bytes (at most ChunkSize) onto the end of LoopCipher().
  // false: the TLS state failed and the connection is over.
  bool Encrypt(const char* data, std::size_t n);
  // The calling loop thread's ciphertext buffer, which Encrypt fills. The
  // caller empties it before a step and sends what it holds.
  static std::string& LoopCipher();
  // The calling loop thread's plaintext scratch of ChunkSize bytes, for
  // gathering a record's plaintext from pieces.
  static char* LoopPlain();

  // Ciphertext the kernel did not take, oldest first; it goes out before
  // anything newer.
  bool HasUnsent() const { return unsentAt_ < unsent_.size(); }
  std::string_view Unsent() const { return std::string_view(unsent_).substr(unsentAt_); }
  // The first n bytes of Unsent() went out.
  void Sent(std::size_t n);
  // Keeps ciphertext the kernel did not take, behind what is kept already.
  void Keep(const char* data, std::size_t n);

  // What a step's BIO reads from and writes to; lives on the stack for one
  // step. Only the source file knows it.
  struct Io;

 private:
  class Step;
  enum class Outcome { Done, WantRead, Closed, Truncated, Failed };

  template <class Buffers>
  class ReadOp;
  template <class Buffers>
  class WriteOp;
  class HandshakeOp;

  Status readAvailable(void (*sink)(void*, const char*, std::size_t), void* sinkState);
  // The steps of the asio operations; output is sent at once, and what the
  // kernel does not take is kept as unsent.
  Outcome handshakeStep(error_code& ec);
  Outcome readStep(void* data, std::size_t size, std::size_t& n, error_code& ec);
  Outcome writeStep(const void* data, std::size_t size, std::size_t& n, error_code& ec);
  // One send of the unsent ciphertext. false: the socket failed (ec).
  bool sendUnsent(error_code& ec);
  // Sends the loop's ciphertext after what is unsent; keeps the rest.
  bool emit(error_code& ec);
  // The error of a failed SSL call, for the asio face.
  error_code failure(const Io& io, int sslError) const;

  tcp::socket socket_;
  SSL* ssl_ = nullptr;
  // Ciphertext read but not yet fed to OpenSSL; usually empty.
  std::string pendingIn_;
  // Ciphertext the kernel did not take; unsent_[unsentAt_..] is still due.
  std::string unsent_;
  std::size_t unsentAt_ = 0;
  // The last recv found the socket empty; only a readiness event brings
  // more.
  bool drained_ = false;
  // A send failed: every later operation fails with it.
  int sendErrno_ = 0;
};

inline tcp::socket& LowestLayer(TLSStream& s) { return s.next_layer(); }

// --- the asio operations ----------------------------------------------------
// Each tries its step at once and waits for the socket only when the step
// cannot go on; a completion that needed no wait is posted, never made from
// inside the initiating call.

template <class Buffers>
class TLSStream::ReadOp {
 public:
  ReadOp(TLSStream& s, const Buffers& buffers) : s_(s), buffers_(buffers) {}

  template <class Self>
  void operator()(Self& self, error_code ec = {}, std::size_t n = 0) {
    if (posted_) return self.complete(ec, n);
    if (ec) return self.complete(ec, 0);
    asio::mutable_buffer into;
    for (auto it = asio::buffer_sequence_begin(buffers_); it != asio::buffer_sequence_end(buffers_);
         ++it) {
      if (asio::mutable_buffer(*it).size() > 0) {
        into = *it;
        break;
      }
    }
    if (into.size() == 0) return finish(self, {}, 0);
    switch (s_.readStep(into.data(), into.size(), n, ec)) {
      case Outcome::Done:
        return finish(self, {}, n);
      case Outcome::WantRead:
        waited_ = true;
        return s_.socket_.async_wait(tcp::socket::wait_read, std::move(self));
      default:
        return finish(self, ec, 0);
    }
  }

 private:
  template <class Self>
  void finish(Self& self, error_code ec, std::size_t n) {
    if (waited_) return self.complete(ec, n);
    posted_ = true;
    asio::post(beast::bind_front_handler(std::move(self), ec, n));
  }

  TLSStream& s_;
  Buffers buffers_;
  bool waited_ = false;
  bool posted_ = false;
};

template <class Buffers>
class TLSStream::WriteOp {
 public:
  WriteOp(TLSStream& s, const Buffers& buffers) : s_(s), buffers_(buffers) {}

  template <class Self>
  void operator()(Self& self, error_code ec = {}, std::size_t n = 0) {
    if (posted_) return self.complete(ec, n);
    if (ec) return self.complete(ec, 0);
    for (;;) {
      // Ciphertext of an earlier step goes first, and this write is done
      // only once its own ciphertext is all out.
      if (s_.HasUnsent()) {
        if (!s_.sendUnsent(ec)) return finish(self, ec, 0);
        if (s_.HasUnsent()) {
          waited_ = true;
          return s_.socket_.async_wait(tcp::socket::wait_write, std::move(self));
        }
      }
      if (encrypted_ || done_) return finish(self, {}, written_);
      asio::const_buffer from;
      for (auto it = asio::buffer_sequence_begin(buffers_);
           it != asio::buffer_sequence_end(buffers_); ++it) {
        if (asio::const_buffer(*it).size() > 0) {
          from = *it;
          break;
        }
      }
      if (from.size() == 0) {
        done_ = true;
        continue;
      }
      if (s_.writeStep(from.data(), std::min(from.size(), ChunkSize), written_, ec) !=
          Outcome::Done) {
        return finish(self, ec, 0);
      }
      encrypted_ = true;
      if (!s_.HasUnsent()) return finish(self, {}, written_);
      waited_ = true;
      return s_.socket_.async_wait(tcp::socket::wait_write, std::move(self));
    }
  }

 private:
  template <class Self>
  void finish(Self& self, error_code ec, std::size_t n) {
    if (waited_) return self.complete(ec, n);
    posted_ = true;
    asio::post(beast::bind_front_handler(std::move(self), ec, n));
  }

  TLSStream& s_;
  Buffers buffers_;
  std::size_t written_ = 0;
  bool encrypted_ = false;
  bool done_ = false;
  bool waited_ = false;
  bool posted_ = false;
};

class TLSStream::HandshakeOp {
 public:
  explicit HandshakeOp(TLSStream& s) : s_(s) {}

  template <class Self>
  void operator()(Self& self, error_code ec = {}) {
    if (posted_) return self.complete(ec);
    if (ec) return self.complete(ec);
    for (;;) {
      // A flight of ours goes out whole before the peer's answer is
      // awaited; after the last step, the session tickets do.
      if (s_.HasUnsent()) {
        if (!s_.sendUnsent(ec)) return finish(self, ec);
        if (s_.HasUnsent()) {
          waited_ = true;
          return s_.socket_.async_wait(tcp::socket::wait_write, std::move(self));
        }
      }
      if (done_) return finish(self, {});
      auto outcome = s_.handshakeStep(ec);
      if (outcome != Outcome::Done && outcome != Outcome::WantRead) return finish(self, ec);
      done_ = outcome == Outcome::Done;
      if (!s_.HasUnsent() && done_) return finish(self, {});
      waited_ = true;
      if (s_.HasUnsent()) return s_.socket_.async_wait(tcp::socket::wait_write, std::move(self));
      return s_.socket_.async_wait(tcp::socket::wait_read, std::move(self));
    }
  }

 private:
  template <class Self>
  void finish(Self& self, error_code ec) {
    if (waited_) return self.complete(ec);
    posted_ = true;
    asio::post(beast::bind_front_handler(std::move(self), ec));
  }

  TLSStream& s_;
  bool done_ = false;
  bool waited_ = false;
  bool posted_ = false;
};

template <class Token>
auto TLSStream::async_handshake(asio::ssl::stream_base::handshake_type, Token&& token) {
  return asio::async_compose<Token, void(error_code)>(HandshakeOp(*this), token, socket_);
}

template <class MutableBuffers, class Token>
auto TLSStream::async_read_some(const MutableBuffers& buffers, Token&& token) {
  return asio::async_compose<Token, void(error_code, std::size_t)>(
      ReadOp<MutableBuffers>(*this, buffers), token, socket_);
}

template <class ConstBuffers, class Token>
auto TLSStream::async_write_some(const ConstBuffers& buffers, Token&& token) {
  return asio::async_compose<Token, void(error_code, std::size_t)>(
      WriteOp<ConstBuffers>(*this, buffers), token, socket_);
}

}  // namespace kestrova::realtime
