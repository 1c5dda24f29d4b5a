// Operations on the real server: the metrics move with real traffic and
// read as valid exposition text; /metrics refuses an address outside the
// batch hosts; /health through a database outage (a cluster of the test's
// own, stopped and started again) and through a stop; a stop under load
// delivers what was accepted, closes every WebSocket with 1001 and exits
// 0; systemd's readiness messages reach a fake service manager.
#include "integration/frontend_fixture.hpp"
#include "integration/server_suite.hpp"
#include "metrics/scrape.hpp"
#include "testutil/own_cluster.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <thread>

namespace kestrova::testutil {
namespace {

using namespace std::chrono_literals;
using testscrape::ParseScrape;
using testscrape::Scrape;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

Scrape scrape(int port) {
  auto reply = HttpRequest(port, "GET", "/metrics");
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.contentType, "text/plain; version=0.0.4; charset=utf-8");
  auto parsed = ParseScrape(reply.body);
  EXPECT_EQ(parsed.error, "") << reply.body;
  return parsed;
}

// One request on a connection from the given local address.
HttpReply requestFrom(const std::string& source, int port, const std::string& target) {
  HttpReply reply;
  try {
    asio::io_context ioc;
    tcp::socket socket(ioc);
    socket.open(tcp::v4());
    socket.bind(tcp::endpoint(asio::ip::make_address(source), 0));
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
    asio::write(socket, asio::buffer("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(socket, buffer, res);
    reply.status = static_cast<int>(res.result_int());
    reply.body = res.body();
    reply.ok = true;
  } catch (const std::exception&) {
  }
  return reply;
}

// An IPv4 address of this machine outside 127/8, if it has one.
std::optional<std::string> outsideAddress() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::string> found;
  for (auto* a = list; a && !found; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    auto addr = reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr;
    if ((ntohl(addr.s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &addr, text, sizeof(text));
    found = text;
  }
  freeifaddrs(list);
  return found;
}

// A keep-alive HTTP connection of the test's own.
class KeepAlive {
 public:
  explicit KeepAlive(int port) : stream_(ioc_) {
    stream_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  }
  // status, body and whether the server keeps the connection; nothing when
  // the connection is gone.
  std::optional<std::tuple<int, std::string, bool>> Get(const std::string& target) {
    try {
      stream_.expires_after(10s);
      http::request<http::empty_body> req(http::verb::get, target, 11);
      req.set(http::field::host, "x");
      http::write(stream_, req);
      http::response<http::string_body> res;
      http::read(stream_, buffer_, res);
      return std::make_tuple(static_cast<int>(res.result_int()), res.body(), res.keep_alive());
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }

 private:
  asio::io_context ioc_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
};

class OperationsTest : public DbSuite<OperationsTest> {
 protected:

  static ServerOptions batchHostLoopback() {
    ServerOptions options;
    options.node = json::object{{"allowBatchHost", json::array{"127.0.0.1"}}};
    return options;
  }
};

TEST_F(OperationsTest, MetricsMoveWithTraffic) {
  TestServer server(db_->Params(), batchHostLoopback());
  ASSERT_TRUE(server.Ready()) << server.Stderr();
  int port = server.Port();
  auto before = scrape(port);
  for (const char* family : {"kestrova_websocket_connections_open", "kestrova_websocket_connections_authenticated",
                             "kestrova_users_online", "kestrova_websocket_frames_queued_total",
                             "kestrova_websocket_frames_written_total", "kestrova_websocket_frames_dropped_total",
                             "kestrova_fanout_duration_seconds", "kestrova_db_pool_connections_open",
                             "kestrova_db_pool_waiting", "kestrova_db_pool_wait_seconds", "kestrova_task_pool_queued",
                             "kestrova_federation_posts_total", "kestrova_push_notifications_total",
                             "process_cpu_seconds_total", "process_resident_memory_bytes", "process_open_fds"}) {
    EXPECT_TRUE(before.types.count(family)) << family;
  }
  for (const char* pool : {"default", "forwarding", "posting", "push", "ai"}) {
    EXPECT_TRUE(before.Value("kestrova_task_pool_queued", {{"pool", pool}})) << pool;
  }
  EXPECT_EQ(before.Value("kestrova_websocket_connections_open"), 0.0);
  EXPECT_GT(*before.Value("process_resident_memory_bytes"), 0.0);

  // One user on three sockets, each its own login session.
  auto user = db_->AddUser();
  std::vector<std::string> sessions;
  std::vector<std::unique_ptr<WsClient>> sockets;
  for (int i = 0; i < 3; ++i) {
    sessions.push_back(db_->AddSession(user));
    sockets.push_back(ConnectAs(port, sessions.back()));
  }
  WsClient anonymous;
  ASSERT_TRUE(anonymous.Connect(port));
  // The server counts a socket once the upgrade's answer is out, which may
  // be after the client has read it.
  Scrape connected;
  EXPECT_TRUE(Eventually([&] {
    connected = scrape(port);
    return connected.Value("kestrova_websocket_connections_open") == 4.0;
  }));
  EXPECT_EQ(connected.Value("kestrova_websocket_connections_open"), 4.0);
  EXPECT_EQ(connected.Value("kestrova_websocket_connections_authenticated"), 3.0);
  EXPECT_EQ(connected.Value("kestrova_users_online"), 1.0);

  // An event that fans out to the three.
  auto posted = HttpRequest(port, "POST", "/request_message_read_myself",
                            support::Encode(json::object{{"session_id", sessions[0]}, {"socket_id", "none"}, {"chat_id", "c7"}}),
                            "application/json");
  ASSERT_EQ(posted.status, 200);
  EXPECT_EQ(posted.body, R"({"result":"ok"})");
  for (auto& s : sockets) {
    auto note = s->Read();
    ASSERT_TRUE(note);
    EXPECT_EQ(*note, R"({"action":"notify_message_read_myself","chat_id":"c7","result":"ok"})");
  }
  HttpRequest(port, "GET", "/no/such/path");
  HttpRequest(port, "POST", "/another/unknown");

  // The walk notes its time once its last frame is handed over, and a loop
  // counts a frame once its write completes: both may come after the
  // client has read the frame, so the scrape waits for them.
  auto moved = [&](const Scrape& later, const char* family) {
    return *later.Value(family) - *connected.Value(family);
  };
  Scrape after;
  EXPECT_TRUE(Eventually([&] {
    after = scrape(port);
    return moved(after, "kestrova_fanout_duration_seconds_count") >= 1.0 &&
           moved(after, "kestrova_websocket_frames_written_total") >= 3.0;
  })) << "fan-outs: " << moved(after, "kestrova_fanout_duration_seconds_count")
      << ", frames written: " << moved(after, "kestrova_websocket_frames_written_total");
  EXPECT_GE(moved(after, "kestrova_websocket_frames_queued_total"), 3.0);
  EXPECT_EQ(after.Value("kestrova_websocket_frames_dropped_total"), 0.0);
  EXPECT_GT(*after.Value("kestrova_db_pool_wait_seconds_count"), *before.Value("kestrova_db_pool_wait_seconds_count"));
  EXPECT_EQ(after.Value("kestrova_http_requests_total", {{"route", "/request_message_read_myself"}, {"status", "200"}}), 1.0);
  // Unknown paths fold into one label: the raw path never becomes one.
  EXPECT_EQ(after.Value("kestrova_http_requests_total", {{"route", "unmatched"}, {"status", "404"}}), 2.0);
  for (const auto& s : after.samples) {
    if (s.name != "kestrova_http_requests_total") continue;
    EXPECT_NE(s.labels.at("route"), "/no/such/path");
    EXPECT_NE(s.labels.at("route"), "/another/unknown");
  }
  EXPECT_GE(after.Sum("kestrova_http_requests_total", {{"route", "/metrics"}}), 2.0);

  // A socket that closes leaves the gauges.
  sockets.back()->Close();
  anonymous.Close();
  EXPECT_TRUE(Eventually([&] { return scrape(port).Value("kestrova_websocket_connections_open") == 2.0; }));
  EXPECT_TRUE(Eventually([&] { return scrape(port).Value("kestrova_websocket_connections_authenticated") == 2.0; }));
}

TEST_F(OperationsTest, MetricsRefusedOutsideTheBatchHostsHealthOpenToAll) {
  auto source = outsideAddress();
  if (!source) GTEST_SKIP() << "this machine has no address outside 127/8";
  TestServer server(db_->Params(), batchHostLoopback());
  ASSERT_TRUE(server.Ready()) << server.Stderr();
  auto refused = requestFrom(*source, server.Port(), "/metrics");
  ASSERT_TRUE(refused.ok);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, fmt::format(R"({{"error":"not permitted request error: request_ip:[{}] allowBatchHost:[[127.0.0.1]]","result":"ng"}})", *source));
  EXPECT_TRUE(server.WaitForLog("error", fmt::format("not permitted request error: request_ip:[{}]", *source)));
  auto health = requestFrom(*source, server.Port(), "/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, R"({"database":"ok","status":"ok"})");

  // Listing the address lets it scrape.
  ServerOptions listed;
  listed.node = json::object{{"allowBatchHost", json::array{"127.0.0.1", *source}}};
  TestServer open(db_->Params(), listed);
  ASSERT_TRUE(open.Ready());
  auto allowed = requestFrom(*source, open.Port(), "/metrics");
  EXPECT_EQ(allowed.status, 200);
  EXPECT_EQ(ParseScrape(allowed.body).error, "");
}

TEST_F(OperationsTest, HealthThroughADatabaseOutage) {
  OwnCluster cluster;
  ASSERT_TRUE(cluster.Ok());
  TestServer server(cluster.Params());
  ASSERT_TRUE(server.Ready()) << server.Stderr() << server.Log("error");
  auto health = [&] { return HttpRequest(server.Port(), "GET", "/health"); };
  EXPECT_TRUE(Eventually([&] { return health().status == 200; }));

  ASSERT_TRUE(cluster.Stop());
  HttpReply down;
  EXPECT_TRUE(Eventually([&] {
    down = health();
    return down.status == 503;
  }, 30s));
  EXPECT_NE(down.body.find(R"("database":"failing")"), std::string::npos) << down.body;
  EXPECT_NE(down.body.find(R"("status":"unavailable")"), std::string::npos) << down.body;
  // The scrape does not wait for the database either.
  EXPECT_EQ(HttpRequest(server.Port(), "GET", "/metrics").status, 200);

  ASSERT_TRUE(cluster.Resume());
  HttpReply up;
  EXPECT_TRUE(Eventually([&] {
    up = health();
    return up.status == 200;
  }, 30s));
  EXPECT_EQ(up.body, R"({"database":"ok","status":"ok"})");
}

TEST_F(OperationsTest, AStopUnderLoadDeliversWhatWasAcceptedAndClosesWith1001) {
  ServerOptions options = batchHostLoopback();
  options.node["limits"] = json::object{{"drain_timeout", 20}};
  TestServer server(db_->Params(), options);
  ASSERT_TRUE(server.Ready()) << server.Stderr();
  int port = server.Port();

  auto user = db_->AddUser();
  std::vector<std::string> sessions;
  std::vector<std::unique_ptr<WsClient>> sockets;
  for (int i = 0; i < 20; ++i) {
    sessions.push_back(db_->AddSession(user));
    sockets.push_back(ConnectAs(port, sessions.back()));
  }
  KeepAlive keepAlive(port);
  auto first = keepAlive.Get("/health");
  ASSERT_TRUE(first);
  EXPECT_EQ(std::get<0>(*first), 200);

  // Events accepted just before the stop, then the stop at once.
  constexpr int Events = 5;
  for (int e = 0; e < Events; ++e) {
    auto posted = HttpRequest(port, "POST", "/request_message_read_myself",
                              support::Encode(json::object{{"session_id", sessions[0]}, {"socket_id", "none"},
                                                           {"chat_id", fmt::format("stop{}", e)}}),
                              "application/json");
    ASSERT_EQ(posted.status, 200);
  }
  server.Signal(SIGTERM);

  // The health check on a connection that was open before: 503, and the
  // connection is not kept.
  std::optional<std::tuple<int, std::string, bool>> during;
  EXPECT_TRUE(Eventually([&] {
    during = keepAlive.Get("/health");
    return !during || std::get<0>(*during) == 503;
  }));
  ASSERT_TRUE(during);
  EXPECT_EQ(std::get<1>(*during), R"({"database":"ok","reason":"the server is shutting down","status":"draining"})");
  EXPECT_FALSE(std::get<2>(*during));
  // No new connections.
  EXPECT_FALSE(HttpRequest(port, "GET", "/health").ok);

  // Every socket gets every accepted event, then a close with 1001. (The
  // user's sockets that close first may tell the others of the end of
  // their calls meanwhile; only the events are counted.)
  for (auto& s : sockets) {
    std::set<std::string> chats;
    std::vector<std::string> frames;
    while (auto frame = s->ReadJson(15s)) {
      frames.push_back(support::EncodeMap(*frame));
      if (S((*frame)["action"]) == "notify_message_read_myself") chats.insert(S((*frame)["chat_id"]));
    }
    EXPECT_EQ(chats.size(), static_cast<std::size_t>(Events)) << fmt::format("{}", fmt::join(frames, "\n"));
    EXPECT_TRUE(s->WaitClosed(15s));
    EXPECT_EQ(s->CloseCode(), 1001);
  }
  EXPECT_EQ(server.WaitExit(30s), 0);
  // A stop logs nothing of its own: no error line, nothing on the streams.
  EXPECT_EQ(server.Log("error"), "");
  EXPECT_EQ(server.Stdout(), "");
  EXPECT_EQ(server.Stderr(), "");
  EXPECT_NE(server.Log("info").find("Disconnected. RemoteAddr:"), std::string::npos);
}

TEST_F(OperationsTest, ASecondSignalEndsTheDrainAtOnce) {
  ServerOptions options = batchHostLoopback();
  options.node["limits"] = json::object{{"drain_timeout", 300}};
  TestServer server(db_->Params(), options);
  ASSERT_TRUE(server.Ready());
  // A client that never answers the close keeps the drain waiting.
  auto session = db_->AddSession(db_->AddUser());
  auto silent = ConnectAs(server.Port(), session);
  server.Signal(SIGTERM);
  EXPECT_TRUE(Eventually([&] { return !HttpRequest(server.Port(), "GET", "/health").ok; }));
  EXPECT_EQ(server.WaitExit(1500ms), -1);  // still draining
  server.Signal(SIGINT);
  EXPECT_EQ(server.WaitExit(10s), 0);
}

// A fake service manager: the datagram socket named by NOTIFY_SOCKET.
class FakeSystemd {
 public:
  FakeSystemd() {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path_ = dir_.File("notify");
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path_.c_str());
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  }
  ~FakeSystemd() { close(fd_); }
  bool Bound() const { return bound_; }
  const std::string& Path() const { return path_; }
  // The next message, or nothing at the deadline.
  std::optional<std::string> Next(std::chrono::milliseconds deadline = 20s) {
    timeval tv{static_cast<time_t>(deadline.count() / 1000), static_cast<suseconds_t>(deadline.count() % 1000 * 1000)};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    char buf[4096];
    ssize_t n = recv(fd_, buf, sizeof(buf), 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
  }

 private:
  TempDir dir_;
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

TEST_F(OperationsTest, ReadinessAndStoppingReachTheServiceManager) {
  FakeSystemd systemd;
  ASSERT_TRUE(systemd.Bound());
  ServerOptions options;
  options.waitReady = false;
  setenv("NOTIFY_SOCKET", systemd.Path().c_str(), 1);
  TestServer server(db_->Params(), options);
  unsetenv("NOTIFY_SOCKET");

  auto ready = systemd.Next();
  ASSERT_TRUE(ready) << server.Stderr() << server.Log("error");
  EXPECT_EQ(*ready, "READY=1");
  // Ready means the port takes connections already.
  EXPECT_TRUE(PortAccepts(server.Port()));

  server.Signal(SIGTERM);
  auto stopping = systemd.Next();
  ASSERT_TRUE(stopping);
  EXPECT_EQ(*stopping, "STOPPING=1");
  EXPECT_EQ(server.WaitExit(30s), 0);
  EXPECT_FALSE(systemd.Next(200ms));
}

}  // namespace
}  // namespace kestrova::testutil
