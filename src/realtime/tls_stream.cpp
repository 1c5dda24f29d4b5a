#include "realtime/tls_stream.hpp"

#include <boost/asio/ssl/error.hpp>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <utility>

namespace kestrova::realtime {

namespace {

// One recv takes at most this much; a client that sends more gets the rest
// read on the next turn.
constexpr std::size_t CipherInSize = 64 * 1024;

constexpr bool wouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

// A loop thread's buffers, lent to one connection's step at a time. The
// thread's connections also share one BIO: which connection's bytes it
// moves is set for each step.
struct LoopBuffers {
  std::unique_ptr<char[]> cipherIn{new char[CipherInSize]};
  std::unique_ptr<char[]> plain{new char[TLSStream::ChunkSize]};
  std::string cipherOut;
  BIO* bio = nullptr;

  LoopBuffers() { cipherOut.reserve(TLSStream::ChunkSize + 1024); }
  ~LoopBuffers() {
    // The connections still open hold references of their own.
    if (bio) BIO_free(bio);
  }
};

LoopBuffers& loopBuffers() {
  thread_local LoopBuffers buffers;
  return buffers;
}

}  // namespace

// The bytes one step feeds OpenSSL and the ciphertext it gets back.
struct TLSStream::Io {
  TLSStream& s;
  std::string& out;  // the loop's ciphertext buffer
  // What OpenSSL reads: the connection's pending input first, then what a
  // recv brought into the loop's buffer.
  const char* in = nullptr;
  std::size_t inLen = 0;
  std::size_t inPos = 0;
  bool inIsPending = false;
  int recvs = 0;  // recv calls this step may still make
  bool eof = false;
  int recvErrno = 0;
  bool consumed = false;    // OpenSSL took bytes
  bool wouldBlock = false;  // a recv found the socket empty

  int read(char* to, int len, BIO* bio) {
    BIO_clear_retry_flags(bio);
    if (inPos == inLen) {
      if (inIsPending) {
        s.pendingIn_.clear();
        inIsPending = false;
      }
      if (eof) return 0;
      if (recvErrno != 0) return -1;
      if (recvs == 0) {
        BIO_set_retry_read(bio);
        return -1;
      }
      --recvs;
      char* buffer = loopBuffers().cipherIn.get();
      ssize_t n;
      do {
        n = ::recv(s.socket_.native_handle(), buffer, CipherInSize, MSG_DONTWAIT);
      } while (n < 0 && errno == EINTR);
      if (n == 0) {
        eof = true;
        return 0;
      }
      if (n < 0) {
        if (realtime::wouldBlock(errno)) {
          wouldBlock = true;
          BIO_set_retry_read(bio);
        } else {
          recvErrno = errno;
        }
        return -1;
      }
      in = buffer;
      inLen = static_cast<std::size_t>(n);
      inPos = 0;
    }
    std::size_t n = std::min(static_cast<std::size_t>(len), inLen - inPos);
    std::memcpy(to, in + inPos, n);
    inPos += n;
    consumed = true;
    return static_cast<int>(n);
  }
};

namespace {

int bioWrite(BIO* bio, const char* data, int len) {
  auto* io = static_cast<TLSStream::Io*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (!io || len < 0) return -1;
  io->out.append(data, static_cast<std::size_t>(len));
  return len;
}

int bioRead(BIO* bio, char* to, int len) {
  auto* io = static_cast<TLSStream::Io*>(BIO_get_data(bio));
  if (!io) {
    BIO_clear_retry_flags(bio);
    BIO_set_retry_read(bio);
    return -1;
  }
  return io->read(to, len, bio);
}

long bioCtrl(BIO* bio, int cmd, long, void*) {
  auto* io = static_cast<TLSStream::Io*>(BIO_get_data(bio));
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      return io && io->eof && io->inPos == io->inLen ? 1 : 0;
    case BIO_CTRL_PENDING:
      return io ? static_cast<long>(io->inLen - io->inPos) : 0;
    default:
      return 0;
  }
}

BIO_METHOD* loopMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "kestrova loop buffers");
    BIO_meth_set_write(m, &bioWrite);
    BIO_meth_set_read(m, &bioRead);
    BIO_meth_set_ctrl(m, &bioCtrl);
    BIO_meth_set_create(m, [](BIO* b) {
      BIO_set_init(b, 1);
      return 1;
    });
    return m;
  }();
  return method;
}

}  // namespace

// Lends the loop's buffers to a connection for one step, and takes back
// what OpenSSL left unread.
class TLSStream::Step {
 public:
  Step(TLSStream& s, int recvs) : io_{s, loopBuffers().cipherOut} {
    auto& loop = loopBuffers();
    if (!loop.bio) loop.bio = BIO_new(loopMethod());
    bio_ = loop.bio;
    // Once per connection: a connection stays on its loop's thread.
    if (SSL_get_rbio(s.ssl_) != bio_) {
      BIO_up_ref(bio_);
      SSL_set_bio(s.ssl_, bio_, bio_);
    }
    io_.recvs = recvs;
    if (!s.pendingIn_.empty()) {
      io_.in = s.pendingIn_.data();
      io_.inLen = s.pendingIn_.size();
      io_.inIsPending = true;
    }
    BIO_set_data(bio_, &io_);
    // SSL_get_error reads the thread's error queue: another connection's
    // failure must not show up as ours. (Looking is cheaper than clearing.)
    if (ERR_peek_error() != 0) ERR_clear_error();
  }
  ~Step() {
    BIO_set_data(bio_, nullptr);
    auto& pending = io_.s.pendingIn_;
    if (io_.inIsPending) {
      pending.erase(0, io_.inPos);
    } else if (io_.inPos < io_.inLen) {
      pending.assign(io_.in + io_.inPos, io_.inLen - io_.inPos);
    }
    if (pending.empty() && pending.capacity() > 0) std::string().swap(pending);
  }
  Step(const Step&) = delete;
  Step& operator=(const Step&) = delete;

  Io& io() { return io_; }

 private:
  Io io_;
  BIO* bio_ = nullptr;
};

TLSStream::TLSStream(tcp::socket&& socket, asio::ssl::context& ctx)
    : socket_(std::move(socket)), ssl_(SSL_new(ctx.native_handle())) {
  if (ssl_) SSL_set_accept_state(ssl_);
}

TLSStream::TLSStream(TLSStream&& other) noexcept
    : socket_(std::move(other.socket_)),
      ssl_(std::exchange(other.ssl_, nullptr)),
      pendingIn_(std::move(other.pendingIn_)),
      unsent_(std::move(other.unsent_)),
      unsentAt_(std::exchange(other.unsentAt_, 0)),
      drained_(other.drained_),
      sendErrno_(other.sendErrno_) {}

TLSStream::~TLSStream() {
  if (ssl_) SSL_free(ssl_);
}

std::string& TLSStream::LoopCipher() { return loopBuffers().cipherOut; }

char* TLSStream::LoopPlain() { return loopBuffers().plain.get(); }

bool TLSStream::MayHaveInput() const {
  return !drained_ || !pendingIn_.empty() || (ssl_ && SSL_pending(ssl_) > 0);
}

void TLSStream::Sent(std::size_t n) {
  unsentAt_ += n;
  if (unsentAt_ >= unsent_.size()) {
    std::string().swap(unsent_);
    unsentAt_ = 0;
  }
}

void TLSStream::Keep(const char* data, std::size_t n) {
  if (n == 0) return;
  if (unsentAt_ > 0) {
    unsent_.erase(0, unsentAt_);
    unsentAt_ = 0;
  }
  unsent_.append(data, n);
}

error_code TLSStream::failure(const Io& io, int sslError) const {
  error_code ec;
  if (sslError == SSL_ERROR_ZERO_RETURN) {
    ec = asio::error::eof;
  } else if (io.eof) {
    ec = asio::ssl::error::stream_truncated;
  } else if (io.recvErrno != 0) {
    ec = error_code(io.recvErrno, boost::system::system_category());
  } else if (sslError == SSL_ERROR_WANT_READ || sslError == SSL_ERROR_WANT_WRITE) {
    // A write that needs a read first: only a renegotiation asks that,
    // and renegotiation is refused.
    ec = asio::error::operation_not_supported;
  } else if (unsigned long e = ERR_get_error(); e != 0) {
    ec = error_code(static_cast<int>(e), asio::error::get_ssl_category());
  } else {
    ec = asio::ssl::error::stream_truncated;
  }
  ERR_clear_error();
  return ec;
}

bool TLSStream::emit(error_code& ec) {
  std::string& out = LoopCipher();
  if (out.empty()) return true;
  if (sendErrno_ != 0) {
    out.clear();
    ec = error_code(sendErrno_, boost::system::system_category());
    return false;
  }
  if (HasUnsent()) {
    Keep(out.data(), out.size());
    out.clear();
    return true;
  }
  ssize_t n;
  do {
    n = ::send(socket_.native_handle(), out.data(), out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (!wouldBlock(errno)) {
      sendErrno_ = errno;
      out.clear();
      ec = error_code(sendErrno_, boost::system::system_category());
      return false;
    }
    n = 0;
  }
  Keep(out.data() + n, out.size() - static_cast<std::size_t>(n));
  out.clear();
  return true;
}

bool TLSStream::sendUnsent(error_code& ec) {
  if (sendErrno_ != 0) {
    ec = error_code(sendErrno_, boost::system::system_category());
    return false;
  }
  auto rest = Unsent();
  ssize_t n;
  do {
    n = ::send(socket_.native_handle(), rest.data(), rest.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (wouldBlock(errno)) return true;
    sendErrno_ = errno;
    ec = error_code(sendErrno_, boost::system::system_category());
    return false;
  }
  Sent(static_cast<std::size_t>(n));
  return true;
}

TLSStream::Outcome TLSStream::handshakeStep(error_code& ec) {
  if (!ssl_) {
    ec = asio::error::no_memory;
    return Outcome::Failed;
  }
  LoopCipher().clear();
  Outcome outcome = Outcome::Done;
  {
    Step step(*this, 1);
    int r = SSL_do_handshake(ssl_);
    drained_ = step.io().wouldBlock;
    if (r != 1) {
      int e = SSL_get_error(ssl_, r);
      if (e == SSL_ERROR_WANT_READ && !step.io().eof && step.io().recvErrno == 0) {
        outcome = Outcome::WantRead;
      } else {
        ec = failure(step.io(), e);
        outcome = Outcome::Failed;
      }
    }
  }
  // A failed handshake still sends its alert, if the peer is there for it.
  error_code sendError;
  if (!emit(sendError) && outcome != Outcome::Failed) {
    ec = sendError;
    return Outcome::Failed;
  }
  return outcome;
}

TLSStream::Outcome TLSStream::readStep(void* data, std::size_t size, std::size_t& n, error_code& ec) {
  n = 0;
  if (!ssl_) {
    ec = asio::error::no_memory;
    return Outcome::Failed;
  }
  LoopCipher().clear();
  Outcome outcome = Outcome::Done;
  {
    Step step(*this, 1);
    auto* to = static_cast<char*>(data);
    size = std::min<std::size_t>(size, INT_MAX);
    while (n < size) {
      std::size_t got = 0;
      if (SSL_read_ex(ssl_, to + n, size - n, &got) == 1) {
        n += got;
        continue;
      }
      int e = SSL_get_error(ssl_, 0);
      // Plaintext before an end or a failure is handed out first; the
      // next read meets the end again.
      if (n > 0) break;
      if (e == SSL_ERROR_WANT_READ && !step.io().eof && step.io().recvErrno == 0) {
        outcome = Outcome::WantRead;
      } else {
        ec = failure(step.io(), e);
        outcome = e == SSL_ERROR_ZERO_RETURN ? Outcome::Closed
                  : ec == asio::ssl::error::stream_truncated ? Outcome::Truncated
                                                              : Outcome::Failed;
      }
      break;
    }
    drained_ = step.io().wouldBlock;
    ERR_clear_error();
  }
  // What OpenSSL wrote while reading (an alert, a key update) goes out now;
  // a send failure shows on the next write.
  error_code ignored;
  emit(ignored);
  return outcome;
}

TLSStream::Outcome TLSStream::writeStep(const void* data, std::size_t size, std::size_t& n, error_code& ec) {
  n = 0;
  if (!ssl_) {
    ec = asio::error::no_memory;
    return Outcome::Failed;
  }
  if (sendErrno_ != 0) {
    ec = error_code(sendErrno_, boost::system::system_category());
    return Outcome::Failed;
  }
  LoopCipher().clear();
  {
    Step step(*this, 0);
    if (SSL_write_ex(ssl_, data, size, &n) != 1) {
      ec = failure(step.io(), SSL_get_error(ssl_, 0));
      return Outcome::Failed;
    }
  }
  if (!emit(ec)) return Outcome::Failed;
  return Outcome::Done;
}

TLSStream::Status TLSStream::readAvailable(void (*sink)(void*, const char*, std::size_t), void* sinkState) {
  if (!ssl_) return Status::Failed;
  std::string& out = LoopCipher();
  out.clear();
  Status status = Status::Ok;
  char* plain = LoopPlain();
  {
    Step step(*this, 1);
    bool any = false;
    for (;;) {
      std::size_t got = 0;
      // At most one record's plaintext per call.
      if (SSL_read_ex(ssl_, plain, ChunkSize, &got) == 1) {
        sink(sinkState, plain, got);
        any = true;
        continue;
      }
      int e = SSL_get_error(ssl_, 0);
      if (e == SSL_ERROR_WANT_READ && !step.io().eof && step.io().recvErrno == 0) {
        status = any || step.io().consumed ? Status::Ok : Status::WouldBlock;
      } else if (e == SSL_ERROR_ZERO_RETURN || step.io().eof) {
        status = Status::Ended;
      } else {
        status = Status::Failed;
      }
      break;
    }
    drained_ = step.io().wouldBlock;
    ERR_clear_error();
  }
  // The session sends it with its frames.
  Keep(out.data(), out.size());
  out.clear();
  return status;
}

bool TLSStream::Encrypt(const char* data, std::size_t n) {
  if (!ssl_ || n == 0) return ssl_ != nullptr;
  Step step(*this, 0);
  std::size_t written = 0;
  if (SSL_write_ex(ssl_, data, n, &written) == 1 && written == n) return true;
  ERR_clear_error();
  return false;
}

}  // namespace kestrova::realtime
