/*
 * Runs the peers that the push tests talk to, inside the test process and on loopback: an HTTP/2
 * server over TLS, a CONNECT proxy and a server that accepts but stays silent, along with the
 * keys, certificates and token checks they need. The HTTP/2 server and the proxy each have one
 * accepting thread and one thread per connection, which record what arrives under a mutex while
 * the test reads copies. Blocking waits are cut into 100 ms polls so that a stop flag is noticed.
 * Stopping follows a fixed order: join the acceptor, shut the sockets down, join the connection
 * threads, and only then close the descriptors.
 */
#include "push/push_fakes.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nghttp2/nghttp2.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/text.hpp"
#include "testutil/run_process.hpp"
#include "testutil/temp_dir.hpp"

namespace kestrova::push::test {

namespace {

using namespace std::chrono_literals;

// The fakes write through OpenSSL's socket BIO, which uses write(): a
// client that hangs up first must cost a failed write, not the process.
[[maybe_unused]] const bool ignoreSigpipe = [] {
  ::signal(SIGPIPE, SIG_IGN);
  return true;
}();

// Runs the command-line tool and throws with its error output on a non-zero exit, so a failed key
// or certificate step stops the set-up at once.
void openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = testutil::RunProcess(argv);
  if (r.exitStatus != 0) throw std::runtime_error("openssl failed: " + r.err);
}

// A listening socket on 127.0.0.1 and a port of the kernel's choosing.
int listenLoopback(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Zero-initialized, so the port stays 0, which asks the kernel to pick a free one.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot listen on loopback");
  }
  // The port is known only after bind, so it is read back here. The caller owns the returned
  // descriptor and must close it.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

// Waits up to 100 ms for fd to be readable; false on time-out.
bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  // A hang-up or socket error also makes poll return above zero, so the caller goes on to read and
  // learns of the end there.
  return ::poll(&p, 1, 100) > 0;
}

// send may take only part of the data, so the loop moves on by what was taken. False means the
// peer is gone, and part of the data may already have been sent.
bool writeAll(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Accepts on fd until stopping, handing each connection to serve.
void acceptLoop(int listenFd, const std::atomic<bool>& stopping,
                const std::function<void(int)>& serve) {
  while (!stopping) {
    // The time-out bounds how long a stop can go unnoticed to about 100 ms; a blocking accept
    // would wait for the next client. serve runs on this thread, so it has to hand the connection
    // over quickly.
    if (!readable(listenFd)) continue;
    int fd = ::accept(listenFd, nullptr, nullptr);
    if (fd < 0) continue;
    serve(fd);
  }
}

}  // namespace

// --- keys and certificates -----------------------------------------------------------

const TestPKI& Pki() {
  // Both statics are made once, on the first call, and later calls share the same files. The
  // directory is declared before the result and so outlives it, until the process exits.
  static testutil::TempDir dir;
  static const TestPKI pki = [] {
    TestPKI p;
    p.dir = dir.Path();
    p.caCert = dir.File("ca.pem");
    p.serverCert = dir.File("server.pem");
    p.serverKey = dir.File("server.key");
    p.apnsKey = dir.File("AuthKey_TEST.p8");
    p.otherApnsKey = dir.File("other.p8");
    p.rsaKey = dir.File("service-account.pem");
    p.p384Key = dir.File("p384.pem");
    p.encryptedKey = dir.File("encrypted.pem");
    // The self-signed authority that signs the server certificate below; a client has to be given
    // ca.pem to accept the fake server.
    openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
             "-keyout", dir.File("ca.key"), "-out", p.caCert, "-days", "2", "-subj",
             "/CN=Kestrova push test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
             "keyUsage=critical,keyCertSign,cRLSign"});
    openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
             "-keyout", p.serverKey, "-out", dir.File("server.csr"), "-subj", "/CN=127.0.0.1"});
    dir.Write("server.ext",
              "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
              "extendedKeyUsage=serverAuth\n");
    openssl({"x509", "-req", "-in", dir.File("server.csr"), "-CA", p.caCert, "-CAkey",
             dir.File("ca.key"), "-CAcreateserial", "-out", p.serverCert, "-days", "2", "-extfile",
             dir.File("server.ext")});
    openssl(
        {"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", p.apnsKey});
    // Same type and curve as the APNs key but a different key, so a token signed with one must
    // fail verification against the other.
    openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
             p.otherApnsKey});
    openssl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", p.rsaKey});
    // An EC key on another curve than the P-256 that ES256 requires.
    openssl(
        {"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-384", "-out", p.p384Key});
    // Needs a passphrase, so loading it without one fails.
    openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-aes256",
             "-pass", "pass:secret", "-out", p.encryptedKey});
    return p;
  }();
  return pki;
}

// A file that cannot be opened yields an empty string, not an error.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Turns the URL alphabet back into the standard one and restores the dropped padding: "TQ" becomes
// "TQ==" and decodes to "M". Text that does not decode gives an empty string.
std::string Base64URLDecode(const std::string& text) {
  std::string b64 = text;
  for (char& c : b64) {
    if (c == '-')
      c = '+';
    else if (c == '_')
      c = '/';
  }
  while (b64.size() % 4 != 0) b64.push_back('=');
  return support::Base64Decode(b64).value_or("");
}

// Splits the token at its first two dots, decodes the three parts and checks the signature with
// the key in keyFile. Returns nothing when a dot is missing, the key does not load or the
// signature does not match, so a result means a verified token.
std::optional<DecodedJWT> VerifyJWT(const std::string& jwt, const std::string& keyFile) {
  auto firstDot = jwt.find('.');
  auto secondDot = jwt.find('.', firstDot == std::string::npos ? 0 : firstDot + 1);
  if (firstDot == std::string::npos || secondDot == std::string::npos) return std::nullopt;
  DecodedJWT out;
  out.header = Base64URLDecode(jwt.substr(0, firstDot));
  // For "h.c.s" the dots are at 1 and 3, so the claims start at 2 and have length 3 - 1 - 1 = 1.
  out.claims = Base64URLDecode(jwt.substr(firstDot + 1, secondDot - firstDot - 1));
  std::string sig = Base64URLDecode(jwt.substr(secondDot + 1));
  out.signatureBytes = sig.size();
  // The signature covers the encoded header and claims with the dot between them, not the decoded
  // text.
  std::string signedPart = jwt.substr(0, secondDot);

  std::string pem = ReadFile(keyFile);
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!key) return std::nullopt;

  std::string der;
  if (EVP_PKEY_get_base_id(key) == EVP_PKEY_EC) {
    // A JSON Web Token's ES256 signature is R||S; OpenSSL verifies DER.
    if (sig.size() != 64) {
      EVP_PKEY_free(key);
      return std::nullopt;
    }
    ECDSA_SIG* s = ECDSA_SIG_new();
    // The first 32 bytes are R and the last 32 are S. ECDSA_SIG_set0 takes ownership of both
    // numbers, so freeing s later frees them too.
    ECDSA_SIG_set0(s, BN_bin2bn(reinterpret_cast<const unsigned char*>(sig.data()), 32, nullptr),
                   BN_bin2bn(reinterpret_cast<const unsigned char*>(sig.data()) + 32, 32, nullptr));
    // A null pointer makes i2d_ECDSA_SIG allocate the buffer, which is why it is released with
    // OPENSSL_free.
    unsigned char* buf = nullptr;
    int len = i2d_ECDSA_SIG(s, &buf);
    der.assign(reinterpret_cast<char*>(buf), static_cast<std::size_t>(len));
    OPENSSL_free(buf);
    ECDSA_SIG_free(s);
  } else {
    // An RSA signature is already in the form that OpenSSL verifies.
    der = sig;
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(der.data()), der.size(),
                             reinterpret_cast<const unsigned char*>(signedPart.data()),
                             signedPart.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  // A failed check leaves entries in this thread's OpenSSL error queue, where a later call could
  // take them for its own.
  ERR_clear_error();
  if (!ok) return std::nullopt;
  return out;
}

// --- the HTTP/2 server -------------------------------------------------------------

struct FakeH2Server::Impl {
  // Made in the server's constructor and freed in its destructor, after the connection threads
  // that use it have ended.
  SSL_CTX* ctx = nullptr;
  int listenFd = -1;
  std::uint32_t maxStreams = 1000;
  bool resetFloodGuard = false;
  std::atomic<bool> stopping{false};
  std::thread acceptor;

  mutable std::mutex mutex;  // guards everything below
  mutable std::condition_variable arrived;
  Handler handler;
  std::vector<H2Request> requests;
  // Descriptors stay listed after their connection ends and are closed only in Stop(). Closed
  // earlier, a number could be reused by the process and Stop() would shut down a stranger's
  // socket.
  std::vector<int> connectionFds;
  std::vector<std::thread> connectionThreads;
  int connections = 0;

  // One request and its answer. body is the response text, and sent counts how much of it readBody
  // has handed out.
  struct Stream {
    H2Request request;
    std::string body;
    std::size_t sent = 0;
  };
  struct Connection {
    Impl* server = nullptr;
    int index = 0;
    nghttp2_session* session = nullptr;
    // Belongs to the connection's own thread, so it needs no lock. An entry must live until its
    // stream closes, because nghttp2 holds a pointer to it while the body is being sent.
    std::map<std::int32_t, std::unique_ptr<Stream>> streams;
  };

  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    // Only the headers that open a request create an entry; trailers of the same stream must not
    // replace what was already gathered.
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto* c = static_cast<Connection*>(user);
    auto s = std::make_unique<Stream>();
    s->request.connection = c->index;
    c->streams[frame->hd.stream_id] = std::move(s);
    return 0;
  }

  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                      std::size_t nameLen, const std::uint8_t* value, std::size_t valueLen,
                      std::uint8_t, void* user) {
    auto* c = static_cast<Connection*>(user);
    auto it = c->streams.find(frame->hd.stream_id);
    if (it == c->streams.end()) return 0;
    std::string n(reinterpret_cast<const char*>(name), nameLen);
    std::string v(reinterpret_cast<const char*>(value), valueLen);
    auto& r = it->second->request;
    if (n == ":method")
      r.method = v;
    else if (n == ":path")
      r.path = v;
    else if (n == ":authority")
      r.authority = v;
    else if (!n.empty() && n[0] != ':')
      r.headers[n] = v;
    return 0;
  }

  static int onData(nghttp2_session*, std::uint8_t, std::int32_t streamID, const std::uint8_t* data,
                    std::size_t len, void* user) {
    auto* c = static_cast<Connection*>(user);
    auto it = c->streams.find(streamID);
    // The size is checked before appending, so a recorded body stops growing once it has reached 1
    // MiB and can exceed that by at most one chunk. The rest is read and discarded.
    if (it != c->streams.end() && it->second->request.body.size() < (1u << 20)) {
      it->second->request.body.append(reinterpret_cast<const char*>(data), len);
    }
    return 0;
  }

  // Called by nghttp2 whenever it can send more of the body. With 20000 bytes and room for 16384,
  // the first call copies 16384 and the second the remaining 3616, setting the EOF flag that ends
  // the stream.
  static ssize_t readBody(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                          std::uint32_t* flags, nghttp2_data_source* source, void*) {
    auto* s = static_cast<Stream*>(source->ptr);
    std::size_t n = std::min(length, s->body.size() - s->sent);
    std::memcpy(buf, s->body.data() + s->sent, n);
    s->sent += n;
    if (s->sent == s->body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  // Acts once the client has finished its request: records it, wakes the waiting tests, runs the
  // handler and queues the response. The bytes go out later, in the send loop of serve().
  static int onFrameRecv(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
        !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      return 0;
    }
    auto* c = static_cast<Connection*>(user);
    auto it = c->streams.find(frame->hd.stream_id);
    if (it == c->streams.end()) return 0;
    Stream& s = *it->second;
    Handler handler;
    {
      // The handler is copied under the lock and called outside it, so it may itself use
      // SetHandler() or Requests() without a deadlock. It runs on the connection's thread, so a
      // slow handler delays the other streams of that connection.
      std::lock_guard lock(c->server->mutex);
      c->server->requests.push_back(s.request);
      handler = c->server->handler;
    }
    c->server->arrived.notify_all();
    H2Response response;
    try {
      if (handler) response = handler(s.request);
    } catch (...) {
      // An exception must not pass through nghttp2, which is C code, so it becomes a 500 answer.
      response = H2Response{500, {}, "handler failed", false};
    }
    // The stream stays open without an answer until the client resets it or the connection ends.
    if (response.hang) return 0;
    std::string status = std::to_string(response.status);
    std::vector<nghttp2_nv> nva;
    // Stores bare pointers into the strings, so those must live until the submit call. nghttp2
    // copies names and values there, as no NO_COPY flag is set.
    auto add = [&](const std::string& n, const std::string& v) {
      nva.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(n.data())),
                     reinterpret_cast<std::uint8_t*>(const_cast<char*>(v.data())), n.size(),
                     v.size(), NGHTTP2_NV_FLAG_NONE});
    };
    // A named string, since a literal passed to add would become a temporary that is gone before
    // nva is used.
    const std::string statusName = ":status";
    add(statusName, status);
    for (const auto& [n, v] : response.headers) add(n, v);
    // Moved into the stream because readBody reads it after this function has returned.
    s.body = std::move(response.body);
    nghttp2_data_provider provider{};
    provider.source.ptr = &s;
    provider.read_callback = readBody;
    // Without a provider the response headers themselves end the stream.
    nghttp2_submit_response(session, frame->hd.stream_id, nva.data(), nva.size(),
                            s.body.empty() ? nullptr : &provider);
    return 0;
  }

  static int onStreamClose(nghttp2_session*, std::int32_t streamID, std::uint32_t, void* user) {
    // Frees the request and the response body; nghttp2 no longer reads from the stream at this
    // point.
    static_cast<Connection*>(user)->streams.erase(streamID);
    return 0;
  }

  // Runs one connection on its own thread: handshake, session set-up, then a loop that sends what
  // is queued before it waits for input. It ends when the peer leaves, on an error, or when the
  // server stops.
  void serve(int fd, int index) {
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    nghttp2_session_callbacks* callbacks = nullptr;
    Connection conn;
    conn.server = this;
    conn.index = index;
    // Declared ahead of the first goto, since C++ forbids jumping past an initialized variable
    // into its scope. The inner blocks further down keep their variables out of the way for the
    // same reason.
    const unsigned char* alpn = nullptr;
    unsigned int alpnLen = 0;
    if (SSL_accept(ssl) != 1) goto done;
    SSL_get0_alpn_selected(ssl, &alpn, &alpnLen);
    // The selection callback runs only if the client offers protocols at all, so a client without
    // ALPN is turned away here.
    if (std::string_view(reinterpret_cast<const char*>(alpn), alpnLen) != "h2") goto done;

    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, onBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, onHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, onData);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, onFrameRecv);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, onStreamClose);
    {
      nghttp2_option* option = nullptr;
      nghttp2_option_new(&option);
      // By default nghttp2 limits how fast streams may be reset and ends the connection beyond
      // that. The huge values lift the limit unless the test asked for the guard.
      if (!resetFloodGuard)
        nghttp2_option_set_stream_reset_rate_limit(option, UINT64_MAX, UINT64_MAX);
      nghttp2_session_server_new2(&conn.session, callbacks, &conn, option);
      nghttp2_option_del(option);
    }
    {
      // Tells the client how many streams it may have open at once.
      nghttp2_settings_entry settings{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, maxStreams};
      nghttp2_submit_settings(conn.session, NGHTTP2_FLAG_NONE, &settings, 1);
    }
    for (;;) {
      const std::uint8_t* out = nullptr;
      ssize_t n = 0;
      bool failed = false;
      // Empties the send queue: every call yields the next piece and 0 means nothing is left. This
      // has to come before the wait, or a queued response would sit there while both sides wait.
      while ((n = nghttp2_session_mem_send(conn.session, &out)) > 0) {
        if (SSL_write(ssl, out, static_cast<int>(n)) <= 0) {
          failed = true;
          break;
        }
      }
      if (failed || n < 0) break;
      // Both ends said goodbye (a GOAWAY sent and flushed, or received).
      if (!nghttp2_session_want_read(conn.session) && !nghttp2_session_want_write(conn.session))
        break;
      // Bytes that OpenSSL has already decrypted do not show up in poll, so they are looked for
      // first. On a time-out the loop either stops or goes round again.
      if (SSL_pending(ssl) == 0 && !readable(fd)) {
        if (stopping) break;
        continue;
      }
      std::uint8_t buf[16384];
      int r = SSL_read(ssl, buf, sizeof buf);
      if (r <= 0) break;
      if (nghttp2_session_mem_recv(conn.session, buf, static_cast<std::size_t>(r)) < 0) break;
    }
  done:
    // Reached from the early exits too, where session and callbacks are still null.
    if (conn.session) nghttp2_session_del(conn.session);
    if (callbacks) nghttp2_session_callbacks_del(callbacks);
    // Does not close the socket, which SSL_set_fd leaves to the caller. It is only shut down here,
    // and Stop() closes it.
    SSL_free(ssl);
    ERR_clear_error();
    ::shutdown(fd, SHUT_RDWR);
  }

  static int selectH2(SSL*, const unsigned char** out, unsigned char* outLen,
                      const unsigned char* in, unsigned int inLen, void*) {
    // Offered protocols are length-prefixed; pick "h2" or refuse.
    for (unsigned int i = 0; i < inLen; i += 1u + in[i]) {
      // For a list of http/1.1 and h2, 1 + 8 + 1 + 2 = 12 bytes, the first step goes from 0 to 9,
      // where the length byte is 2 and 9 + 3 <= 12 holds. That bound keeps a cut-off entry from
      // being read past the end.
      if (in[i] == 2 && i + 3 <= inLen && in[i + 1] == 'h' && in[i + 2] == '2') {
        *out = in + i + 1;
        *outLen = 2;
        return SSL_TLSEXT_ERR_OK;
      }
    }
    // Fails the handshake instead of going on without an agreed protocol.
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
};

FakeH2Server::FakeH2Server(Handler handler, std::uint32_t maxStreams, bool resetFloodGuard)
    : impl_(std::make_shared<Impl>()) {
  const auto& pki = Pki();
  impl_->handler = std::move(handler);
  impl_->maxStreams = maxStreams;
  impl_->resetFloodGuard = resetFloodGuard;
  impl_->ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_set_min_proto_version(impl_->ctx, TLS1_2_VERSION);
  if (SSL_CTX_use_certificate_chain_file(impl_->ctx, pki.serverCert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(impl_->ctx, pki.serverKey.c_str(), SSL_FILETYPE_PEM) != 1) {
    throw std::runtime_error("fake HTTP/2 server: cannot load the test certificate");
  }
  SSL_CTX_set_alpn_select_cb(impl_->ctx, Impl::selectH2, nullptr);
  impl_->listenFd = listenLoopback(port_);
  // The threads hold a plain pointer to the shared state, which is sound because the destructor
  // joins them through Stop() before releasing it.
  impl_->acceptor = std::thread([impl = impl_.get()] {
    acceptLoop(impl->listenFd, impl->stopping, [impl](int fd) {
      // The lock covers the count, the descriptor and the thread together, so Stop() sees them in
      // step. Connection indexes start at 1.
      std::lock_guard lock(impl->mutex);
      int index = ++impl->connections;
      impl->connectionFds.push_back(fd);
      impl->connectionThreads.emplace_back([impl, fd, index] { impl->serve(fd, index); });
    });
  });
}

FakeH2Server::~FakeH2Server() {
  Stop();
  SSL_CTX_free(impl_->ctx);
}

std::string FakeH2Server::URL() const { return "https://127.0.0.1:" + std::to_string(port_); }

void FakeH2Server::SetHandler(Handler handler) {
  // Takes effect from the next completed request; a call in progress keeps the handler it copied.
  std::lock_guard lock(impl_->mutex);
  impl_->handler = std::move(handler);
}

std::vector<H2Request> FakeH2Server::Requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

std::size_t FakeH2Server::RequestCount() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests.size();
}

// Counts accepted connections since construction, including those that have ended or failed their
// handshake.
std::size_t FakeH2Server::Connections() const {
  std::lock_guard lock(impl_->mutex);
  return static_cast<std::size_t>(impl_->connections);
}

bool FakeH2Server::WaitForRequests(std::size_t n, std::chrono::milliseconds deadline) const {
  std::unique_lock lock(impl_->mutex);
  // Counts the requests since construction, not since the call, so it returns at once if n have
  // already arrived. False means the deadline passed first.
  return impl_->arrived.wait_for(lock, deadline, [&] { return impl_->requests.size() >= n; });
}

void FakeH2Server::Stop() {
  // Only the first call does the work, so the destructor may follow an explicit Stop().
  if (impl_->stopping.exchange(true)) return;
  // With the acceptor gone, no connection can be added behind the sweep below.
  if (impl_->acceptor.joinable()) impl_->acceptor.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(impl_->mutex);
    for (int fd : impl_->connectionFds) ::shutdown(fd, SHUT_RDWR);
    // The threads are taken out and joined without the lock, because a connection thread may need
    // that mutex to record a request and would otherwise never finish.
    threads.swap(impl_->connectionThreads);
  }
  for (auto& t : threads) t.join();
  std::lock_guard lock(impl_->mutex);
  for (int fd : impl_->connectionFds) ::close(fd);
  impl_->connectionFds.clear();
  ::close(impl_->listenFd);
}

// --- the CONNECT proxy -----------------------------------------------------------------

struct FakeConnectProxy::Impl {
  std::string expectedAuth;  // empty: none required
  int listenFd = -1;
  std::atomic<bool> stopping{false};
  std::thread acceptor;
  mutable std::mutex mutex;  // guards below
  std::vector<Tunnel> tunnels;
  std::vector<int> fds;
  std::vector<std::thread> threads;

  // Reads the CONNECT head, checks the credentials, dials the target and then relays bytes both
  // ways until one side closes.
  void serve(int client) {
    std::string head;
    char buf[16384];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 8192) {
      if (!readable(client)) {
        if (stopping) return;
        continue;
      }
      ssize_t n = ::recv(client, buf, sizeof buf, 0);
      if (n <= 0) return;
      head.append(buf, static_cast<std::size_t>(n));
    }
    Tunnel t;
    std::istringstream lines(head);
    std::string line;
    std::getline(lines, line);
    std::istringstream first(line);
    std::string method;
    first >> method >> t.target;
    while (std::getline(lines, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      // Header names are case-insensitive, so the name is lowered before comparing.
      if (support::ToLower(line.substr(0, colon)) == "proxy-authorization") {
        t.proxyAuthorization = std::string(support::TrimBlanks(line.substr(colon + 1)));
      }
    }
    // Called before a reply is written, so a client that has seen the reply can count on finding
    // the tunnel recorded. It stores a copy, so the fields of t must be set beforehand.
    auto record = [&] {
      std::lock_guard lock(mutex);
      tunnels.push_back(t);
    };
    if (method != "CONNECT" || (!expectedAuth.empty() && t.proxyAuthorization != expectedAuth)) {
      record();
      std::string refusal =
          method != "CONNECT"
              ? "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n"
              : "HTTP/1.1 407 Proxy Authentication Required\r\n"
                "Proxy-Authenticate: Basic realm=\"test\"\r\nContent-Length: 0\r\n\r\n";
      writeAll(client, refusal.data(), refusal.size());
      return;
    }
    auto colon = t.target.rfind(':');
    int port = std::stoi(t.target.substr(colon + 1));
    int upstream = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // Only the port of the target is used; whatever host the client names, the connection goes to
    // loopback.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(upstream);
      record();
      std::string refusal = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
      writeAll(client, refusal.data(), refusal.size());
      return;
    }
    t.opened = true;
    record();
    {
      std::lock_guard lock(mutex);
      // Handed to the shared list, so Stop() closes this descriptor as well.
      fds.push_back(upstream);
    }
    std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    writeAll(client, ok.data(), ok.size());
    auto rest = head.find("\r\n\r\n") + 4;
    // The read that completed the head may have picked up the first tunnelled bytes too. They are
    // passed on here, or the target would never see them.
    if (rest < head.size()) writeAll(upstream, head.data() + rest, head.size() - rest);
    pollfd p[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
    while (!stopping) {
      if (::poll(p, 2, 100) <= 0) continue;
      bool closed = false;
      for (int i = 0; i < 2; ++i) {
        // Hang-ups and errors also go on to recv, which then reports the end.
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
        // Index 1 - i is the opposite end. Either side closing ends the whole tunnel; there is no
        // half-closed state.
        if (n <= 0 || !writeAll(p[1 - i].fd, buf, static_cast<std::size_t>(n))) closed = true;
      }
      if (closed) break;
    }
    ::shutdown(upstream, SHUT_RDWR);
  }
};

FakeConnectProxy::FakeConnectProxy(std::string user, std::string password)
    : impl_(std::make_shared<Impl>()) {
  // An empty user turns the check off. User "u" with password "p" makes the expected value "Basic
  // dTpw".
  if (!user.empty()) impl_->expectedAuth = "Basic " + support::Base64Encode(user + ":" + password);
  impl_->listenFd = listenLoopback(port_);
  impl_->acceptor = std::thread([impl = impl_.get()] {
    acceptLoop(impl->listenFd, impl->stopping, [impl](int fd) {
      std::lock_guard lock(impl->mutex);
      impl->fds.push_back(fd);
      impl->threads.emplace_back([impl, fd] {
        impl->serve(fd);
        ::shutdown(fd, SHUT_RDWR);
      });
    });
  });
}

FakeConnectProxy::~FakeConnectProxy() { Stop(); }

std::vector<FakeConnectProxy::Tunnel> FakeConnectProxy::Tunnels() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->tunnels;
}

void FakeConnectProxy::Stop() {
  if (impl_->stopping.exchange(true)) return;
  if (impl_->acceptor.joinable()) impl_->acceptor.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(impl_->mutex);
    // Covers client and target sockets alike. A target added just after this sweep still ends,
    // since the relay loop looks at stopping on every round.
    for (int fd : impl_->fds) ::shutdown(fd, SHUT_RDWR);
    threads.swap(impl_->threads);
  }
  for (auto& t : threads) t.join();
  std::lock_guard lock(impl_->mutex);
  for (int fd : impl_->fds) ::close(fd);
  impl_->fds.clear();
  ::close(impl_->listenFd);
}

// --- other peers -----------------------------------------------------------------------

struct SilentServer::Impl {
  int listenFd = -1;
  std::atomic<bool> stopping{false};
  std::thread acceptor;
  std::vector<int> held;  // only the acceptor thread touches it until joined
};

// Connections are accepted and kept open but never read or answered, so a client connects and then
// waits until its own time-out.
SilentServer::SilentServer() : impl_(std::make_unique<Impl>()) {
  impl_->listenFd = listenLoopback(port_);
  impl_->acceptor = std::thread([impl = impl_.get()] {
    acceptLoop(impl->listenFd, impl->stopping, [impl](int fd) { impl->held.push_back(fd); });
  });
}

SilentServer::~SilentServer() {
  impl_->stopping = true;
  // Joining first makes it valid to read held without a lock.
  impl_->acceptor.join();
  for (int fd : impl_->held) ::close(fd);
  ::close(impl_->listenFd);
}

// The port was free a moment ago and nothing listens on it now, so a connection is refused as long
// as no other socket takes it in the meantime.
int ClosedPort() {
  int port = 0;
  int fd = listenLoopback(port);
  ::close(fd);
  return port;
}

// Tries the condition at least once, even with a deadline of zero, and then about every 5 ms. The
// deadline is looked at only between tries, so a slow condition can run past it.
bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds deadline) {
  auto until = std::chrono::steady_clock::now() + deadline;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

}  // namespace kestrova::push::test
