// The listener's TLS connections, driven by OpenSSL clients that place
// every byte themselves: records cut across TCP segments, frames larger
// than the socket buffers reaching slow readers, readers that vanish in the
// middle of a record, garbage instead of a ClientHello, silence instead of
// a handshake, and close_notify.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "realtime/io_loop.hpp"
#include "realtime/server.hpp"
#include "registry/socket.hpp"
#include "testutil/loopback.hpp"
#include "testutil/run_process.hpp"
#include "testutil/server.hpp"
#include "testutil/services.hpp"
#include "testutil/temp_dir.hpp"

namespace kestrova::realtime {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

Clock::time_point in(std::chrono::milliseconds d) { return Clock::now() + d; }

// A TCP connection to 127.0.0.1:port, or -1. rcvbuf > 0 sets the receive
// buffer before connecting, so the window the server sees stays small.
int connectTo(int port, int rcvbuf = 0) {
  int fd = testutil::ConnectLoopback(port, rcvbuf);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool waitReadable(int fd, Clock::time_point until) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

// Whether the peer ended the connection (end of stream or reset) before
// the deadline; what arrives meanwhile is dropped.
bool waitEnd(int fd, Clock::time_point until) {
  char sink[16384];
  while (waitReadable(fd, until)) {
    ssize_t n = ::recv(fd, sink, sizeof sink, 0);
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return true;
  }
  return false;
}

struct ClientOptions {
  int maxVersion = 0;  // e.g. TLS1_2_VERSION; 0: the library's highest
  int rcvbuf = 0;
};

// An OpenSSL client over memory BIOs: its ciphertext waits until the test
// sends it, cut as the test likes.
class TlsClient {
 public:
  using Options = ClientOptions;

  explicit TlsClient(int port, Options options = {}) {
    fd_ = connectTo(port, options.rcvbuf);
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (options.maxVersion) SSL_CTX_set_max_proto_version(ctx_, options.maxVersion);
    SSL_CTX_set_session_cache_mode(ctx_, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL);
    SSL_CTX_sess_set_new_cb(ctx_, [](SSL* ssl, SSL_SESSION*) {
      static_cast<TlsClient*>(SSL_get_app_data(ssl))->tickets_++;
      return 0;
    });
    ssl_ = SSL_new(ctx_);
    SSL_set_app_data(ssl_, this);
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl_, in_, out_);
    SSL_set_connect_state(ssl_);
  }
  ~TlsClient() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
  }
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;

  int Fd() const { return fd_; }
  SSL* Ssl() { return ssl_; }
  int Tickets() const { return tickets_; }

  bool Handshake(Clock::time_point until = in(10s)) {
    if (fd_ < 0) return false;
    for (;;) {
      int r = SSL_do_handshake(ssl_);
      if (!Flush()) return false;
      if (r == 1) return true;
      if (SSL_get_error(ssl_, r) != SSL_ERROR_WANT_READ || !fill(until)) {
        ERR_clear_error();
        return false;
      }
    }
  }

  // Encrypts bytes (one record per 16 KiB) and keeps the ciphertext.
  bool Write(std::string_view bytes) {
    std::size_t n = 0;
    return bytes.empty() ||
           (SSL_write_ex(ssl_, bytes.data(), bytes.size(), &n) == 1 && n == bytes.size());
  }
  // The ciphertext written so far, taken away unsent.
  std::string TakeCipher() {
    std::string out;
    char chunk[16384];
    int n;
    while ((n = BIO_read(out_, chunk, sizeof chunk)) > 0)
      out.append(chunk, static_cast<std::size_t>(n));
    return out;
  }
  // Sends the ciphertext written so far, piece bytes per send (0: at once).
  bool Flush(std::size_t piece = 0) {
    std::string cipher = TakeCipher();
    if (piece == 0) return sendAll(fd_, cipher);
    for (std::size_t at = 0; at < cipher.size(); at += piece) {
      if (!sendAll(fd_, std::string_view(cipher).substr(at, piece))) return false;
    }
    return true;
  }
  bool WriteNow(std::string_view bytes) { return Write(bytes) && Flush(); }

  // Some plaintext, at most max bytes; nothing at the end of the stream,
  // on an error or at the deadline.
  std::optional<std::string> ReadSome(Clock::time_point until, std::size_t max = 16384) {
    std::string out(max, '\0');
    for (;;) {
      std::size_t n = 0;
      if (SSL_read_ex(ssl_, out.data(), max, &n) == 1) {
        out.resize(n);
        return out;
      }
      int e = SSL_get_error(ssl_, 0);
      ERR_clear_error();
      // A key update or a ticket may want an answer.
      if (!Flush()) return std::nullopt;
      if (e != SSL_ERROR_WANT_READ || !fill(until)) return std::nullopt;
    }
  }
  bool ReadExactly(std::size_t n, std::string& out, Clock::time_point until) {
    while (out.size() < n) {
      auto more = ReadSome(until, std::min<std::size_t>(16384, n - out.size()));
      if (!more) return false;
      out += *more;
    }
    return true;
  }
  // One recv into the read BIO; false at the end of the stream, on an
  // error or at the deadline.
  bool fill(Clock::time_point until) {
    if (!waitReadable(fd_, until)) return false;
    char chunk[16384];
    ssize_t n;
    do {
      n = ::recv(fd_, chunk, sizeof chunk, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    BIO_write(in_, chunk, static_cast<int>(n));
    return true;
  }

 private:
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* in_ = nullptr;
  BIO* out_ = nullptr;
  int tickets_ = 0;
};

// A masked client frame, as clients must send them.
std::string clientFrame(std::uint8_t opcode, std::string_view payload) {
  std::string f;
  f.push_back(static_cast<char>(0x80 | opcode));
  std::size_t n = payload.size();
  if (n < 126) {
    f.push_back(static_cast<char>(0x80 | n));
  } else if (n <= 0xffff) {
    f.push_back(static_cast<char>(0x80 | 126));
    f.push_back(static_cast<char>(n >> 8));
    f.push_back(static_cast<char>(n));
  } else {
    f.push_back(static_cast<char>(0x80 | 127));
    for (int i = 7; i >= 0; --i)
      f.push_back(static_cast<char>(static_cast<std::uint64_t>(n) >> (8 * i)));
  }
  const char key[4] = {0x11, 0x22, 0x33, 0x44};
  f.append(key, 4);
  for (std::size_t i = 0; i < n; ++i) f.push_back(static_cast<char>(payload[i] ^ key[i & 3]));
  return f;
}

struct WsFrame {
  int opcode = -1;
  std::string payload;
};

// The WebSocket client side on a TlsClient.
class WsOverTls {
 public:
  explicit WsOverTls(TlsClient& c) : c_(c) {}

  bool Upgrade(Clock::time_point until = in(10s)) {
    if (!c_.WriteNow(
            "GET / HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")) {
      return false;
    }
    while (buf_.find("\r\n\r\n") == std::string::npos) {
      auto more = c_.ReadSome(until);
      if (!more) return false;
      buf_ += *more;
    }
    auto end = buf_.find("\r\n\r\n");
    bool switched = buf_.rfind("HTTP/1.1 101", 0) == 0;
    buf_.erase(0, end + 4);
    return switched;
  }

  bool SendText(std::string_view text) { return c_.WriteNow(clientFrame(0x1, text)); }

  // The next frame from the server; nothing at the end or the deadline.
  std::optional<WsFrame> Next(Clock::time_point until = in(10s)) {
    for (;;) {
      if (auto f = parse()) return f;
      auto more = c_.ReadSome(until);
      if (!more) return std::nullopt;
      buf_ += *more;
    }
  }

  std::optional<std::string> NextText(Clock::time_point until = in(10s)) {
    auto f = Next(until);
    if (!f || f->opcode != 0x1) return std::nullopt;
    return f->payload;
  }

 private:
  std::optional<WsFrame> parse() {
    if (buf_.size() < 2) return std::nullopt;
    auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(buf_[i]); };
    std::size_t len = b(1) & 0x7f;
    std::size_t at = 2;
    if (len == 126) {
      if (buf_.size() < 4) return std::nullopt;
      len = (std::size_t{b(2)} << 8) | b(3);
      at = 4;
    } else if (len == 127) {
      if (buf_.size() < 10) return std::nullopt;
      len = 0;
      for (std::size_t i = 0; i < 8; ++i) len = (len << 8) | b(2 + i);
      at = 10;
    }
    if (buf_.size() < at + len) return std::nullopt;
    WsFrame f{b(0) & 0x0f, buf_.substr(at, len)};
    buf_.erase(0, at + len);
    return f;
  }

  TlsClient& c_;
  std::string buf_;
};

// Bytes that are easy to check in place.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 4093) % 26);
  return s;
}

class TlsStreamTest : public ::testing::Test {
 protected:
  // What the server's handlers touch. They may still run on the task pool
  // after the test has ended (a disconnect reported late), so they hold it
  // by a shared pointer, never through the fixture.
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    int disconnects = 0;
    bool flooded = false;
  };
  static void SetUpTestSuite() {
    certs_ = new testutil::TempDir();
    auto r = testutil::RunProcess({"/usr/bin/env", "openssl", "req", "-x509", "-newkey", "ec",
                                   "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                                   certs_->File("key.pem"), "-out", certs_->File("cert.pem"),
                                   "-days", "2", "-subj", "/CN=localhost"});
    ASSERT_EQ(r.exitStatus, 0) << r.err;
  }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }

  void SetUp() override {
    auto root = config::Defaults();
    if (!root.Node) root.Node.emplace();
    root.Node->Port.Value = testutil::FreePort();
    root.Node->SSL = "on";
    root.Node->SSLCert = certs_->File("cert.pem");
    root.Node->SSLKey = certs_->File("key.pem");
    if (!root.Node->Limits) root.Node->Limits.emplace();
    root.Node->Limits->TLSHandshakeTimeout.Value = 1;
    // CI runs these cases once more with the direct write path.
    if (const char* path = std::getenv("KESTROVA_TEST_IO_URING")) root.Node->Limits->IOUring = path;
    config::SetForTest(root);
    server_ = Server::New(1, testutil::LastingPools());
    server_->GetRouter().Handle("POST", "/echo", [](const HttpRequest& req, HttpResponse& res) {
      res.Text(200, req.Body);
    });
    WsHandlers ws;
    ws.onMessage = [shared = shared_](const registry::SocketPtr& socket, std::string_view message) {
      onMessage(*shared, socket, message);
    };
    ws.onDisconnect = [shared = shared_](const registry::SocketPtr&) {
      std::lock_guard lock(shared->mutex);
      ++shared->disconnects;
      shared->changed.notify_all();
    };
    server_->SetWsHandlers(std::move(ws));
    runner_ = std::thread([this] { ran_ = server_->Run(); });
    for (int i = 0; i < 1000 && server_->Port() == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_NE(server_->Port(), 0);
    port_ = server_->Port();
  }

  void TearDown() override {
    server_->Stop();
    runner_.join();
    // Tasks may still hold connections of a stopped server, whose loops
    // must outlive them: stopped servers are kept until the process ends.
    static auto* stopped = new std::vector<std::unique_ptr<Server>>();
    stopped->push_back(std::move(server_));
    config::ResetForTest();
  }

  // "echo:TEXT" answers TEXT; "big:N" sends N patterned bytes, then
  // "after"; "flood:COUNT:SIZE" sends COUNT frames of SIZE bytes, each
  // starting with its number, then marks the flood sent.
  static void onMessage(Shared& shared, const registry::SocketPtr& socket,
                        std::string_view message) {
    auto send = [&](std::string text) {
      socket->Send(std::make_shared<const std::string>(std::move(text)));
    };
    if (message.rfind("echo:", 0) == 0) {
      send(std::string(message.substr(5)));
    } else if (message.rfind("big:", 0) == 0) {
      send(pattern(std::stoul(std::string(message.substr(4)))));
      send("after");
    } else if (message.rfind("flood:", 0) == 0) {
      auto rest = std::string(message.substr(6));
      auto colon = rest.find(':');
      int count = std::stoi(rest.substr(0, colon));
      std::size_t size = std::stoul(rest.substr(colon + 1));
      for (int i = 0; i < count; ++i) {
        std::string frame = std::to_string(i) + ":";
        frame.resize(size, 'f');
        send(std::move(frame));
      }
      std::lock_guard lock(shared.mutex);
      shared.flooded = true;
      shared.changed.notify_all();
    }
  }

  bool waitDisconnects(int n, std::chrono::milliseconds d = 10s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, d, [&] { return disconnects_ >= n; });
  }
  bool waitFlooded() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return flooded_; });
  }

  // A TLS client with its WebSocket open.
  struct Open {
    std::unique_ptr<TlsClient> tls;
    std::unique_ptr<WsOverTls> ws;
  };
  Open openWs(TlsClient::Options options = {}) {
    Open o;
    o.tls = std::make_unique<TlsClient>(port_, options);
    o.ws = std::make_unique<WsOverTls>(*o.tls);
    EXPECT_TRUE(o.tls->Handshake());
    EXPECT_TRUE(o.ws->Upgrade());
    return o;
  }

  // The server still serves: a fresh connection gets its echo.
  void expectServing() {
    auto o = openWs();
    ASSERT_TRUE(o.ws->SendText("echo:still here"));
    EXPECT_EQ(o.ws->NextText(), "still here");
  }

  static testutil::TempDir* certs_;
  std::unique_ptr<Server> server_;
  std::thread runner_;
  KTError ran_;
  int port_ = 0;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::mutex& mutex_ = shared_->mutex;
  std::condition_variable& changed_ = shared_->changed;
  int& disconnects_ = shared_->disconnects;
  bool& flooded_ = shared_->flooded;
};

testutil::TempDir* TlsStreamTest::certs_ = nullptr;

struct VersionCase {
  const char* name;
  int maxVersion;
};

class TlsVersionTest : public TlsStreamTest, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(TlsVersionTest, EchoesOverEachVersion) {
  auto o = openWs({GetParam().maxVersion, 0});
  int version = SSL_version(o.tls->Ssl());
  EXPECT_EQ(version, GetParam().maxVersion ? GetParam().maxVersion : TLS1_3_VERSION);
  ASSERT_TRUE(o.ws->SendText("echo:hello"));
  EXPECT_EQ(o.ws->NextText(), "hello");
}

INSTANTIATE_TEST_SUITE_P(Versions, TlsVersionTest,
                         ::testing::Values(VersionCase{"tls13", 0},
                                           VersionCase{"tls12", TLS1_2_VERSION}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TlsStreamTest, SessionTicketsArriveRightAfterTheHandshake) {
  TlsClient c(port_);
  ASSERT_TRUE(c.Handshake());
  // Nothing is sent: the tickets must come by themselves.
  auto until = in(10s);
  while (c.Tickets() == 0) {
    ASSERT_TRUE(c.fill(until)) << "the tickets never came";
    char byte;
    std::size_t n = 0;
    EXPECT_NE(SSL_read_ex(c.Ssl(), &byte, 1, &n), 1) << "no plaintext was asked for";
    ERR_clear_error();
  }
}

TEST_F(TlsStreamTest, AFrameLargerThanTheSocketBuffersReachesASlowReaderWholeAndInOrder) {
  auto o = openWs({0, 32 * 1024});
  constexpr std::size_t size = 8 * 1024 * 1024;
  ASSERT_TRUE(o.ws->SendText("big:" + std::to_string(size)));
  // The window is small: the server meets a full socket again and again.
  auto frame = o.ws->Next(in(30s));
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->opcode, 0x1);
  ASSERT_EQ(frame->payload.size(), size);
  EXPECT_TRUE(frame->payload == pattern(size));
  EXPECT_EQ(o.ws->NextText(), "after");
  ASSERT_TRUE(o.ws->SendText("echo:next"));
  EXPECT_EQ(o.ws->NextText(), "next");
}

TEST_F(TlsStreamTest, AReaderThatStopsGetsTheQueueLimitThenFramesAreDroppedAndReadingResumes) {
  auto o = openWs({0, 32 * 1024});
  constexpr int count = 600;
  ASSERT_TRUE(o.ws->SendText("flood:" + std::to_string(count) + ":65536"));
  ASSERT_TRUE(waitFlooded());
  // Sent while the queue is full, so it is read only once the queue has
  // drained, and answered behind the flood.
  ASSERT_TRUE(o.ws->SendText("echo:alive"));
  // What the kernel took, the frame in progress and the queue come
  // through, in order; the rest was dropped.
  int next = 0;
  for (;;) {
    auto frame = o.ws->Next(in(30s));
    ASSERT_TRUE(frame) << "after frame " << next;
    ASSERT_EQ(frame->opcode, 0x1);
    if (frame->payload == "alive") break;
    ASSERT_EQ(frame->payload.size(), 65536u);
    ASSERT_EQ(frame->payload.substr(0, frame->payload.find(':')), std::to_string(next));
    ++next;
  }
  EXPECT_GT(next, 256);
  EXPECT_LT(next, count);
}

TEST_F(TlsStreamTest, AMessageCutAcrossRecordsAndSegments) {
  auto o = openWs();
  std::string text = "echo:" + pattern(3000);
  std::string frame = clientFrame(0x1, text);
  // Records of 700 bytes, their ciphertext in 37-byte segments.
  for (std::size_t at = 0; at < frame.size(); at += 700) {
    ASSERT_TRUE(o.tls->Write(std::string_view(frame).substr(at, 700)));
  }
  ASSERT_TRUE(o.tls->Flush(37));
  EXPECT_EQ(o.ws->NextText(), text.substr(5));
  // Two messages in one record: the second waits while the first is handled.
  ASSERT_TRUE(o.tls->WriteNow(clientFrame(0x1, "echo:one") + clientFrame(0x1, "echo:two")));
  EXPECT_EQ(o.ws->NextText(), "one");
  EXPECT_EQ(o.ws->NextText(), "two");
}

TEST_F(TlsStreamTest, HttpKeepAliveRequests) {
  TlsClient c(port_);
  ASSERT_TRUE(c.Handshake());
  for (std::size_t size : {std::size_t{10}, std::size_t{40000}, std::size_t{5}}) {
    std::string body = pattern(size);
    ASSERT_TRUE(c.WriteNow(
        "POST /echo HTTP/1.1\r\nHost: localhost\r\nContent-Type: text/plain\r\nContent-Length: " +
        std::to_string(size) + "\r\n\r\n" + body));
    std::string response;
    auto until = in(10s);
    while (response.find("\r\n\r\n") == std::string::npos) {
      auto more = c.ReadSome(until);
      ASSERT_TRUE(more) << "request of " << size;
      response += *more;
    }
    std::string head = response.substr(0, response.find("\r\n\r\n"));
    std::string rest = response.substr(head.size() + 4);
    EXPECT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head;
    EXPECT_NE(head.find("Content-Length: " + std::to_string(size)), std::string::npos) << head;
    ASSERT_TRUE(c.ReadExactly(size, rest, until));
    EXPECT_TRUE(rest == body) << "request of " << size;
  }
}

TEST_F(TlsStreamTest, ASilentPeerGetsTheCloseFrameBeforeTheEnd) {
  auto o = openWs();
  ASSERT_TRUE(o.ws->SendText("echo:here"));
  EXPECT_EQ(o.ws->NextText(), "here");
  // The loop's ticker looks past the pong wait: nothing heard for 60 s.
  struct Ahead {
    Ahead() { Loop::SetTickClockOffsetForTest(61s); }
    ~Ahead() { Loop::SetTickClockOffsetForTest({}); }
  } ahead;
  auto close = o.ws->Next(in(20s));
  ASSERT_TRUE(close);
  EXPECT_EQ(close->opcode, 0x8);
  EXPECT_EQ(close->payload, std::string("\x03\xE9", 2) + "ping timeout");
  EXPECT_TRUE(waitDisconnects(1));
  EXPECT_TRUE(waitEnd(o.tls->Fd(), in(10s)));
}

TEST_F(TlsStreamTest, CloseNotifyFromTheClientEndsTheConnection) {
  auto o = openWs();
  ASSERT_TRUE(o.ws->SendText("echo:before"));
  EXPECT_EQ(o.ws->NextText(), "before");
  SSL_shutdown(o.tls->Ssl());
  ASSERT_TRUE(o.tls->Flush());
  EXPECT_TRUE(waitDisconnects(1));
  EXPECT_TRUE(waitEnd(o.tls->Fd(), in(10s)));
}

TEST_F(TlsStreamTest, AClientThatClosesMidRecord) {
  auto o = openWs();
  ASSERT_TRUE(o.tls->Write(clientFrame(0x1, "echo:" + pattern(2000))));
  std::string cipher = o.tls->TakeCipher();
  ASSERT_TRUE(sendAll(o.tls->Fd(), std::string_view(cipher).substr(0, cipher.size() / 2)));
  ::shutdown(o.tls->Fd(), SHUT_WR);
  EXPECT_TRUE(waitDisconnects(1));
  EXPECT_TRUE(waitEnd(o.tls->Fd(), in(10s)));
  expectServing();
}

struct GarbageCase {
  const char* name;
  std::string bytes;
};

class TlsGarbageTest : public TlsStreamTest, public ::testing::WithParamInterface<GarbageCase> {};

TEST_P(TlsGarbageTest, GarbageInsteadOfAClientHelloIsCut) {
  int fd = connectTo(port_);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(sendAll(fd, GetParam().bytes));
  EXPECT_TRUE(waitEnd(fd, in(10s)));
  ::close(fd);
  expectServing();
}

INSTANTIATE_TEST_SUITE_P(
    Garbage, TlsGarbageTest,
    ::testing::Values(GarbageCase{"plain_http", "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"},
                      GarbageCase{"binary", std::string("\x01\x02\x03\x04\xff\xfe\x00\x10", 8) +
                                                std::string(500, 'x')},
                      // A handshake record header announcing more than a record may hold.
                      GarbageCase{"oversized_record",
                                  std::string("\x16\x03\x01\xff\xff", 5) + std::string(2000, 'z')}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TlsStreamTest, ASilentClientIsCutAtTheHandshakeLimit) {
  int fd = connectTo(port_);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(waitEnd(fd, in(15s)));
  ::close(fd);
  // Half a ClientHello, then silence, is cut just the same.
  TlsClient c(port_);
  SSL_do_handshake(c.Ssl());
  std::string hello = c.TakeCipher();
  ASSERT_TRUE(sendAll(c.Fd(), std::string_view(hello).substr(0, hello.size() / 2)));
  EXPECT_TRUE(waitEnd(c.Fd(), in(15s)));
}

TEST_F(TlsStreamTest, RenegotiationIsRefusedAndTheServerGoesOn) {
  auto o = openWs({TLS1_2_VERSION, 0});
  ASSERT_EQ(SSL_version(o.tls->Ssl()), TLS1_2_VERSION);
  ASSERT_EQ(SSL_renegotiate(o.tls->Ssl()), 1);
  SSL_do_handshake(o.tls->Ssl());
  ERR_clear_error();
  ASSERT_TRUE(o.tls->Flush());
  // The connection either refuses and goes on or ends; the server does.
  expectServing();
}

}  // namespace
}  // namespace kestrova::realtime
