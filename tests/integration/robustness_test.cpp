// The real server against hostile clients: requests built to crash it,
// clients that hold connections without using them, and clients that send
// without reading. After each, the server must still answer everyone else.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "integration/server_suite.hpp"
#include "testutil/loopback.hpp"
#include "testutil/run_process.hpp"
#include "testutil/temp_dir.hpp"

namespace kestrova::testutil {
namespace {

using namespace std::chrono_literals;
using clock = std::chrono::steady_clock;

// A bare TCP client that does exactly what a test says, byte by byte.
class RawClient {
 public:
  // receiveBuffer: SO_RCVBUF before connecting (0: the system's).
  explicit RawClient(int port, int receiveBuffer = 0) {
    fd_ = ConnectLoopback(port, receiveBuffer);
    connected_ = fd_ >= 0;
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool Connected() const { return connected_; }

  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads what arrives until the peer ends the connection or the deadline
  // passes; true when it ended.
  bool ReadUntilClosed(std::chrono::milliseconds deadline, std::string* into = nullptr) {
    auto until = clock::now() + deadline;
    char buf[65536];
    while (clock::now() < until) {
      pollfd p{fd_, POLLIN, 0};
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - clock::now()).count();
      if (::poll(&p, 1, static_cast<int>(std::max<long long>(left, 1))) <= 0) continue;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return true;
      if (into) into->append(buf, static_cast<std::size_t>(n));
    }
    return false;
  }

  // Reads at least n bytes, or fewer when the deadline passes first.
  std::string ReadAtLeast(std::size_t n, std::chrono::milliseconds deadline) {
    std::string out;
    auto until = clock::now() + deadline;
    char buf[65536];
    while (out.size() < n && clock::now() < until) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t n2 = ::recv(fd_, buf, sizeof buf, 0);
      if (n2 <= 0) break;
      out.append(buf, static_cast<std::size_t>(n2));
    }
    return out;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

std::string statusLine(const std::string& response) {
  return response.substr(0, response.find("\r\n"));
}

// A masked client frame.
std::string clientFrame(std::uint8_t opcode, std::string_view payload) {
  std::string frame;
  frame.push_back(static_cast<char>(0x80 | opcode));
  const std::uint8_t mask[4] = {0x12, 0x34, 0x56, 0x78};
  if (payload.size() < 126) {
    frame.push_back(static_cast<char>(0x80 | payload.size()));
  } else {
    frame.push_back(static_cast<char>(0x80 | 126));
    frame.push_back(static_cast<char>(payload.size() >> 8));
    frame.push_back(static_cast<char>(payload.size() & 0xFF));
  }
  frame.append(reinterpret_cast<const char*>(mask), 4);
  for (std::size_t i = 0; i < payload.size(); ++i)
    frame.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
  return frame;
}

const std::string upgradeRequest =
    "GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";

class RobustnessTest : public ServerSuite<RobustnessTest> {
 public:
  static void SeedDatabase(FrontendDb& db) {
    db.Db().Exec(
        "INSERT INTO TM_SETTING (db_version, full_browser_path) VALUES (' 7.2.0 ', "
        "'http://127.0.0.1/')");
  }

 protected:
  // The server still serves an ordinary request.
  static void expectAlive() {
    auto reply = HttpRequest(server_->Port(), "GET", "/communication_check");
    EXPECT_EQ(reply.status, 200) << "the server no longer answers: " << server_->Stderr();
  }
};

struct HostileRequest {
  std::string name;
  std::string bytes;
  std::vector<std::string> statuses;  // acceptable answers
};

class HostileRequestTest : public RobustnessTest,
                           public ::testing::WithParamInterface<HostileRequest> {};

TEST_P(HostileRequestTest, IsRefusedAndTheServerGoesOn) {
  RawClient client(server_->Port());
  ASSERT_TRUE(client.Connected());
  client.Send(GetParam().bytes);
  std::string response;
  EXPECT_TRUE(client.ReadUntilClosed(10s, &response)) << "the connection was kept open";
  // The refusal reaches the client before the connection ends.
  auto status = statusLine(response);
  EXPECT_TRUE(std::any_of(GetParam().statuses.begin(), GetParam().statuses.end(),
                          [&](const std::string& s) { return status == "HTTP/1.1 " + s; }))
      << "[" << status << "]";
  expectAlive();
}

std::string big(std::size_t n) { return std::string(n, 'a'); }

INSTANTIATE_TEST_SUITE_P(
    Requests, HostileRequestTest,
    ::testing::Values(
        HostileRequest{
            "LongHeaderValue",
            "GET /communication_check HTTP/1.1\r\nHost: x\r\nX-Big: " + big(65534) + "\r\n\r\n",
            {"431 Request Header Fields Too Large"}},
        HostileRequest{
            "LongHeaderName",
            "GET /communication_check HTTP/1.1\r\nHost: x\r\n" + big(65534) + ": v\r\n\r\n",
            {"431 Request Header Fields Too Large"}},
        HostileRequest{"LongUpgradeHeader",
                       upgradeRequest + "X-Big: " + big(70000) + "\r\n\r\n",
                       {"431 Request Header Fields Too Large"}},
        HostileRequest{"ManyHeaderLines",
                       [] {
                         std::string r = "GET /communication_check HTTP/1.1\r\nHost: x\r\n";
                         for (int i = 0; i < 20000; ++i) r += "A: b\r\n";
                         return r + "\r\n";
                       }(),
                       {"431 Request Header Fields Too Large"}},
        HostileRequest{
            "LongChunkedTrailer",
            "POST /status_check HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
            "2\r\n{}\r\n0\r\nX-Trailer: " +
                big(65534) + "\r\n\r\n",
            {"431 Request Header Fields Too Large", "400 Bad Request"}},
        HostileRequest{
            "ChunkedAfterGzip",
            "POST /status_check HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"
            "2\r\n{}\r\n0\r\n\r\n",
            {"400 Bad Request"}},
        HostileRequest{"ChunkedTwice",
                       "POST /status_check HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
                       "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
                       {"400 Bad Request"}},
        HostileRequest{"ChunkedBesideLength",
                       "POST /status_check HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n"
                       "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
                       {"400 Bad Request"}},
        HostileRequest{"IdentityEncoding",
                       "POST /status_check HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n"
                       "Content-Length: 2\r\n\r\n{}",
                       {"400 Bad Request"}},
        HostileRequest{
            "UpgradeOverHttp10",
            "GET / HTTP/1.0\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
            {"400 Bad Request"}},
        HostileRequest{
            "UpgradeWithoutHost",
            "GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
            {"400 Bad Request"}},
        HostileRequest{"Garbage",
                       "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03 not http\r\n\r\n",
                       {"400 Bad Request"}}),
    [](const auto& info) { return info.param.name; });

TEST_F(RobustnessTest, ALoneChunkedEncodingIsServed) {
  auto reply = RawHttpRequest(
      server_->Port(),
      "POST /communication_check HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
      "Connection: close\r\n\r\n2\r\n{}\r\n0\r\n\r\n");
  EXPECT_EQ(reply.status, 200) << reply.body;
}

TEST_F(RobustnessTest, AHeaderJustBelowTheLimitIsServed) {
  auto reply =
      HttpRequest(server_->Port(), "GET", "/communication_check", "", "", {{"X-Big", big(30000)}});
  EXPECT_EQ(reply.status, 200);
}

// A client that pings without ever reading gets one waiting pong, carrying
// the latest ping's payload, not one per ping: its memory stays bounded.
TEST_F(RobustnessTest, APingFloodWithoutReadingQueuesOnePong) {
  RawClient client(server_->Port(), 4096);
  ASSERT_TRUE(client.Connected());
  ASSERT_TRUE(client.Send(upgradeRequest + "\r\n"));
  auto handshake = client.ReadAtLeast(1, 5s);
  ASSERT_EQ(statusLine(handshake), "HTTP/1.1 101 Switching Protocols");
  ASSERT_NE(handshake.find("\r\n\r\n"), std::string::npos);
  std::string rest = handshake.substr(handshake.find("\r\n\r\n") + 4);

  // Far more pong bytes than the two sockets' buffers hold.
  constexpr int pings = 200000;
  std::string batch;
  for (int i = 0; i < pings; ++i) {
    batch += clientFrame(0x9, fmt::format("{:0>100}", i));
    if (batch.size() > (1 << 20) || i == pings - 1) {
      ASSERT_TRUE(client.Send(batch)) << "the server stopped reading pings at " << i;
      batch.clear();
    }
  }
  // Now read: every pong in order, the last with the last ping's payload.
  std::string bytes = rest;
  int pongs = 0;
  std::string last;
  auto until = clock::now() + 20s;
  std::size_t at = 0;
  while (clock::now() < until) {
    while (bytes.size() - at >= 2) {
      auto op = static_cast<std::uint8_t>(bytes[at]) & 0x0F;
      std::size_t len = static_cast<std::uint8_t>(bytes[at + 1]) & 0x7F;
      std::size_t header = 2;
      if (len == 126) {
        if (bytes.size() - at < 4) break;
        len = (static_cast<std::uint8_t>(bytes[at + 2]) << 8) |
              static_cast<std::uint8_t>(bytes[at + 3]);
        header = 4;
      }
      if (bytes.size() - at < header + len) break;
      if (op == 0xA && len > 0) {
        ++pongs;
        last = bytes.substr(at + header, len);
      }
      at += header + len;
    }
    if (last == fmt::format("{:0>100}", pings - 1)) break;
    bytes += client.ReadAtLeast(1, 200ms);
  }
  EXPECT_EQ(last, fmt::format("{:0>100}", pings - 1));
  EXPECT_LT(pongs, pings / 2) << "a pong was queued for nearly every ping";
  expectAlive();
}

// Time limits for clients that hold a connection without sending a request.
class TimeLimitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KT_REQUIRE_TEST_PG();
    db_ = std::make_unique<FrontendDb>(*TestPgFromEnv());
    db_->Db().Exec(
        "INSERT INTO TM_SETTING (db_version, full_browser_path) VALUES (' 7.2.0 ', "
        "'http://127.0.0.1/')");
    ServerOptions options;
    options.node["limits"] = limits;
    options.maxOpenFiles = maxOpenFiles;
    server_ = std::make_unique<TestServer>(db_->Params(), options);
    ASSERT_TRUE(server_->Ready()) << server_->Stderr() << server_->Log("error");
  }
  int maxOpenFiles = 1024;
  json::object limits{{"header_timeout", 1}, {"idle_timeout", 1}};
  std::unique_ptr<FrontendDb> db_;
  std::unique_ptr<TestServer> server_;
};

TEST_F(TimeLimitTest, AHeaderTrickledALineAtATimeIsCut) {
  RawClient client(server_->Port());
  ASSERT_TRUE(client.Connected());
  client.Send("GET /communication_check HTTP/1.1\r\nHost: x\r\n");
  auto until = clock::now() + 15s;
  bool closed = false;
  while (!closed && clock::now() < until) {
    closed = !client.Send("X-Slow: a\r\n") || client.ReadUntilClosed(200ms);
  }
  EXPECT_TRUE(closed) << "a header that never ends kept its connection";
}

TEST_F(TimeLimitTest, ASilentConnectionIsCut) {
  RawClient client(server_->Port());
  ASSERT_TRUE(client.Connected());
  EXPECT_TRUE(client.ReadUntilClosed(15s));
}

TEST_F(TimeLimitTest, AnIdleKeepAliveConnectionIsCut) {
  RawClient client(server_->Port());
  ASSERT_TRUE(client.Connected());
  ASSERT_TRUE(client.Send("GET /communication_check HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string response;
  EXPECT_TRUE(client.ReadUntilClosed(15s, &response));
  EXPECT_EQ(statusLine(response), "HTTP/1.1 200 OK");
}

TEST_F(TimeLimitTest, AnOpenWebSocketOutlivesTheHeaderLimits) {
  WsClient client;
  ASSERT_TRUE(client.Connect(server_->Port())) << client.Error();
  EXPECT_FALSE(client.WaitClosed(3s));
  // Still served: an unknown session is answered, not dropped.
  auto reply = client.Call({{"action", "connect_s"}, {"session_id", "unknown"}});
  ASSERT_TRUE(reply);
  EXPECT_EQ(S((*reply)["result"]), "ng");
}

TEST(TlsTimeLimitTest, AConnectionThatNeverShakesHandsIsCut) {
  KT_REQUIRE_TEST_PG();
  TempDir certs;
  auto made = RunProcess({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                          "ec_paramgen_curve:P-256", "-nodes", "-keyout", certs.File("key.pem"),
                          "-out", certs.File("cert.pem"), "-subj", "/CN=localhost", "-days", "2"});
  ASSERT_EQ(made.exitStatus, 0) << made.err;
  FrontendDb db(*TestPgFromEnv());
  ServerOptions options;
  options.node = {{"ssl", "on"},
                  {"sslcert", certs.File("cert.pem")},
                  {"sslkey", certs.File("key.pem")},
                  {"limits", json::object{{"tls_handshake_timeout", 1}}}};
  TestServer server(db.Params(), options);
  ASSERT_TRUE(server.Ready()) << server.Stderr() << server.Log("error");
  RawClient silent(server.Port());
  ASSERT_TRUE(silent.Connected());
  EXPECT_TRUE(silent.ReadUntilClosed(15s));
  // Half a handshake is no better.
  RawClient partial(server.Port());
  ASSERT_TRUE(partial.Send(std::string("\x16\x03\x01\x00\xff\x01\x00\x00\xfb\x03\x03", 11)));
  EXPECT_TRUE(partial.ReadUntilClosed(15s));
}

// Gaps well within the header limit, so only the limit on the whole
// request can cut these.
class RequestTimeLimitTest : public TimeLimitTest {
 protected:
  RequestTimeLimitTest() {
    limits = json::object{{"header_timeout", 20}, {"idle_timeout", 20}, {"request_timeout", 3}};
  }

  // Sends a byte a second until the server ends the connection; whether it
  // did within the deadline.
  static bool trickleUntilClosed(RawClient& client, std::chrono::seconds deadline) {
    auto until = clock::now() + deadline;
    while (clock::now() < until) {
      if (!client.Send("a") || client.ReadUntilClosed(1s)) return true;
    }
    return false;
  }
};

TEST_F(RequestTimeLimitTest, ABodyTrickledByteByByteIsCut) {
  RawClient client(server_->Port());
  ASSERT_TRUE(client.Connected());
  ASSERT_TRUE(client.Send(
      "POST /request_add_message HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
      "Content-Length: 1000\r\n\r\n{"));
  EXPECT_TRUE(trickleUntilClosed(client, 40s))
      << "a body trickled within the gap limit kept its connection";
  auto reply = HttpRequest(server_->Port(), "GET", "/communication_check");
  EXPECT_EQ(reply.status, 200);
}

TEST_F(RequestTimeLimitTest, ALaterRequestOnAKeepAliveConnectionHasItsOwnLimit) {
  RawClient client(server_->Port());
  ASSERT_TRUE(client.Connected());
  // The first request is answered; the time it took and the idle time
  // after it do not count against the next one ...
  ASSERT_TRUE(client.Send("GET /communication_check HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto first = client.ReadAtLeast(12, 10s);
  ASSERT_EQ(statusLine(first), "HTTP/1.1 200 OK");
  std::this_thread::sleep_for(4s);
  // ... which is still served when it comes in time, and cut when trickled.
  ASSERT_TRUE(
      client.Send("POST /request_add_message HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n"));
  auto started = clock::now();
  EXPECT_TRUE(trickleUntilClosed(client, 40s));
  EXPECT_GE(clock::now() - started, 2s) << "the idle time before the request counted against it";
}

// The memory budgets of request bodies: what one parse may take, and what
// the bodies read and parsed at once may take together.
class BodyBudgetTest : public TimeLimitTest {
 protected:
  BodyBudgetTest() { limits = json::object{{"body_parse_mb", 1}}; }

  // A /get_connect_state body of about n bytes that costs next to nothing
  // to decode: the fields the route binds, padded with blanks.
  static std::string paddedBody(std::size_t n) {
    std::string body = R"({"session_id":"none","user_id":["bob"])";
    body.append(n > body.size() + 1 ? n - body.size() - 1 : 0, ' ');
    return body + "}";
  }

  // The answer's "result", or the reason it has none.
  static std::string result(const HttpReply& reply) {
    auto [v, err] = support::Parse(reply.body);
    if (err || !v.is_object() || !v.get_object().contains("result"))
      return "unreadable: " + reply.body;
    return S(v.get_object().at("result"));
  }

  std::string refusedCount(const std::string& reason) {
    auto metrics = HttpRequest(server_->Port(), "GET", "/metrics").body;
    std::string key = "kestrova_http_bodies_refused_total{reason=\"" + reason + "\"} ";
    auto at = metrics.find(key);
    if (at == std::string::npos) return "absent";
    return metrics.substr(at + key.size(), metrics.find('\n', at) - at - key.size());
  }
};

TEST_F(BodyBudgetTest, ABodyThatMultipliesWhenParsedIsAnswered413) {
  // About 600 kB of text, but each element costs far more once parsed and
  // bound than its four bytes: past the 1 MiB a parse may take.
  std::string body = R"({"session_id":"none","user_id":[)";
  for (int i = 0; i < 150000; ++i) body += i ? R"(,"u")" : R"("u")";
  body += "]}";
  auto reply = HttpRequest(server_->Port(), "POST", "/get_connect_state", body, "application/json");
  EXPECT_EQ(reply.status, 413) << reply.body.substr(0, 300);
  EXPECT_EQ(result(reply), "ng");
  EXPECT_NE(reply.body.find("failed to parse request parameters"), std::string::npos)
      << reply.body.substr(0, 300);
  // The route's line for a binding failure, and the count.
  EXPECT_TRUE(server_->WaitForLog("error", "/get_connect_state"));
  EXPECT_EQ(refusedCount("parse_limit"), "1");
  // The same shape within the budget is bound as ever.
  auto small = HttpRequest(server_->Port(), "POST", "/get_connect_state",
                           R"({"session_id":"none","user_id":["u","v"]})", "application/json");
  EXPECT_EQ(small.status, 200);
  EXPECT_EQ(result(small), "ng");  // the session is unknown: the route ran
}

TEST_F(BodyBudgetTest, AFormThatMultipliesWhenParsedIsAnswered413) {
  std::string body = "session_id=none";
  for (int i = 0; i < 150000; ++i) body += "&user_id=";
  auto reply = HttpRequest(server_->Port(), "POST", "/get_connect_state", body,
                           "application/x-www-form-urlencoded");
  EXPECT_EQ(reply.status, 413) << reply.body.substr(0, 300);
  EXPECT_EQ(result(reply), "ng");
}

class BodiesInFlightTest : public BodyBudgetTest {
 protected:
  BodiesInFlightTest() { limits = json::object{{"bodies_in_flight_mb", 1}}; }
};

TEST_F(BodiesInFlightTest, BodiesPastTheBudgetAre503UntilItIsFreedAgain) {
  // A body of 800 kB that is still arriving holds its declared length.
  std::string held = paddedBody(800000);
  std::string heldHeader = fmt::format(
      "POST /get_connect_state HTTP/1.1\r\nHost: x\r\nContent-Type: "
      "application/json\r\nContent-Length: {}\r\n\r\n",
      held.size());
  auto holder = std::make_unique<RawClient>(server_->Port());
  ASSERT_TRUE(holder->Connected());
  ASSERT_TRUE(holder->Send(heldHeader + held.substr(0, 1000)));
  // Another 300 kB does not fit beside it: refused before it is read, and
  // the connection closes. The holder's header may take a moment to be
  // read, and when it comes while a probe is being decoded it is the holder
  // that does not fit: then it is refused, and a new one takes its place.
  std::string body = paddedBody(300000);
  auto until = clock::now() + 20s;
  HttpReply refused;
  int holdersRefused = 0;
  do {
    refused = HttpRequest(server_->Port(), "POST", "/get_connect_state", body, "application/json");
    std::string gone;
    if (refused.status == 200 && holder->ReadUntilClosed(50ms, &gone)) {
      ++holdersRefused;
      holder = std::make_unique<RawClient>(server_->Port());
      ASSERT_TRUE(holder->Connected());
      ASSERT_TRUE(holder->Send(heldHeader + held.substr(0, 1000)));
    }
  } while (refused.status == 200 && clock::now() < until);
  EXPECT_EQ(refused.status, 503) << refused.body;
  EXPECT_EQ(result(refused), "ng");
  RawClient raw(server_->Port());
  ASSERT_TRUE(raw.Send(fmt::format(
      "POST /get_connect_state HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
      "Content-Length: {}\r\n\r\n",
      body.size())));
  std::string response;
  EXPECT_TRUE(raw.ReadUntilClosed(15s, &response)) << "the refused connection stayed open";
  EXPECT_EQ(statusLine(response), "HTTP/1.1 503 Service Unavailable");
  EXPECT_NE(response.find("Connection: close"), std::string::npos) << response;
  EXPECT_EQ(refusedCount("in_flight"), std::to_string(2 + holdersRefused));

  // The holder finishes its body and is answered; from then on bodies fit
  // again, one after another: each gives back what it held.
  ASSERT_TRUE(holder->Send(held.substr(1000)));
  auto answered = holder->ReadAtLeast(12, 15s);
  EXPECT_EQ(statusLine(answered), "HTTP/1.1 200 OK");
  for (int i = 0; i < 5; ++i) {
    auto reply =
        HttpRequest(server_->Port(), "POST", "/get_connect_state", body, "application/json");
    EXPECT_EQ(reply.status, 200) << i << ": " << reply.body.substr(0, 300);
  }
  // A chunked body is charged as it grows: one past the budget is refused
  // while it arrives.
  RawClient chunked(server_->Port());
  ASSERT_TRUE(chunked.Send(
      "POST /get_connect_state HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
      "Transfer-Encoding: chunked\r\n\r\n"));
  std::string chunk = fmt::format("{:x}\r\n{}\r\n", 65536, std::string(65536, ' '));
  std::string chunkedResponse;
  bool closed = false;
  for (int i = 0; i < 64 && !closed; ++i)
    closed = !chunked.Send(chunk) || chunked.ReadUntilClosed(50ms, &chunkedResponse);
  if (!closed) closed = chunked.ReadUntilClosed(15s, &chunkedResponse);
  EXPECT_TRUE(closed);
  EXPECT_EQ(statusLine(chunkedResponse), "HTTP/1.1 503 Service Unavailable");
  auto after = HttpRequest(server_->Port(), "POST", "/get_connect_state", body, "application/json");
  EXPECT_EQ(after.status, 200) << after.body.substr(0, 300);
}

// A legitimate body just under the 30 MiB cap, one long message with the
// escapes a real one has, still fits the default budgets.
TEST_F(RobustnessTest, AMessageJustUnderTheBodyCapIsAccepted) {
  std::string text;
  text.reserve(31457280);
  while (text.size() < 31457280 - 4096) text += "line of a long message\\n<b>&amp;</b> ";
  std::string body = R"({"session_id":"none","chat_id":"c1","message":")" + text + "\"}";
  ASSERT_LT(body.size(), 31457280u);
  auto reply =
      HttpRequest(server_->Port(), "POST", "/request_add_message", body, "application/json");
  EXPECT_EQ(reply.status, 200) << reply.body.substr(0, 300);
  EXPECT_EQ(reply.body, R"({"result":"ok"})");
}

class FewFilesTest : public TimeLimitTest {
 protected:
  FewFilesTest() { maxOpenFiles = 96; }
};

// Idle connections that take every descriptor lock others out only until
// the header limit cuts them; the server neither stops nor needs a restart.
TEST_F(FewFilesTest, AConnectionFloodIsCutAndTheServerRecovers) {
  std::vector<std::unique_ptr<RawClient>> flood;
  for (int i = 0; i < 300; ++i) flood.push_back(std::make_unique<RawClient>(server_->Port()));
  auto until = clock::now() + 30s;
  int status = 0;
  while (status != 200 && clock::now() < until) {
    status = HttpRequest(server_->Port(), "GET", "/communication_check").status;
    if (status != 200) std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(status, 200) << "the server did not recover from running out of descriptors";
  EXPECT_FALSE(server_->Log("error").find("server is down") != std::string::npos);
}

}  // namespace
}  // namespace kestrova::testutil
