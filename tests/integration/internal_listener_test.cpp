// The internal listener of the real server (node.internal_listen): the HTTP
// API, /metrics and /health on an address of their own, plain HTTP and no
// WebSocket; with node.internal_only the public port keeps only what
// browsers and apps call; a stop closes it with the public one; an address
// that cannot be bound stops the start.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <thread>

#include "integration/frontend_fixture.hpp"
#include "integration/server_suite.hpp"
#include "routes/http_routes.hpp"
#include "testutil/services.hpp"

namespace kestrova::testutil {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

const std::string upgradeRequest =
    "GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

class InternalListenerTest : public DbSuite<InternalListenerTest> {
 protected:
  // The public port on 127.0.0.1 (the test server's), the internal one
  // beside it; only 127.0.0.1 is a batch host.
  static ServerOptions withInternal(int internalPort, bool only) {
    ServerOptions options;
    options.node = json::object{{"allowBatchHost", json::array{"127.0.0.1"}},
                                {"internal_listen", fmt::format("127.0.0.1:{}", internalPort)}};
    if (only) options.node["internal_only"] = true;
    return options;
  }

  static HttpReply post(int port, const std::string& path, const json::object& body) {
    return HttpRequest(port, "POST", path, support::Encode(body), "application/json");
  }
};

TEST_F(InternalListenerTest, ServesTheApiMetricsAndHealthAndNoWebSocket) {
  int internal = FreePort();
  auto options = withInternal(internal, false);
  // A range, so that the chosen port is written back: the file keeps the
  // internal address beside it.
  int port = FreePort();
  options.choosePort = false;
  options.node["port"] = port;
  options.node["portRange"] = json::array{port, port};
  TestServer server(db_->Params(), options);
  ASSERT_TRUE(server.Ready()) << server.Stderr() << server.Log("error");
  ASSERT_TRUE(PortAccepts(internal));
  EXPECT_TRUE(server.WaitForLog(
      "info",
      fmt::format("The internal listener serves the HTTP API with the address \"127.0.0.1:{}\"\n",
                  internal)));
  auto [file, err] = support::Parse(server.Dir().Read("default.json"));
  ASSERT_FALSE(err);
  EXPECT_EQ(S(file.as_object()["node"].as_object()["internal_listen"]),
            fmt::format("127.0.0.1:{}", internal));
  EXPECT_EQ(file.as_object()["node"].as_object()["port"], json::value(port));

  auto health = HttpRequest(internal, "GET", "/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, R"({"database":"ok","status":"ok"})");
  auto metrics = HttpRequest(internal, "GET", "/metrics");
  EXPECT_EQ(metrics.status, 200);
  EXPECT_NE(metrics.body.find("kestrova_websocket_connections_open"), std::string::npos);
  EXPECT_EQ(HttpRequest(internal, "GET", "/communication_check").status, 200);

  // The main application posts to the internal address; the user's
  // sockets are on the public one.
  auto user = db_->AddUser();
  auto session = db_->AddSession(user);
  auto phone = ConnectAs(server.Port(), session);
  std::string chatID = UniqueName("read");
  auto reply =
      post(internal, "/request_message_read_myself",
           json::object{{"session_id", session}, {"socket_id", "elsewhere"}, {"chat_id", chatID}});
  EXPECT_EQ(reply.body, R"({"result":"ok"})");
  auto frame = phone->Read();
  ASSERT_TRUE(frame);
  EXPECT_EQ(*frame,
            fmt::format(R"({{"action":"notify_message_read_myself","chat_id":"{}","result":"ok"}})",
                        chatID));

  // The batch hosts are checked here as on the public port.
  auto outsider = HttpRequestFrom("127.0.0.2", internal, "POST", "/request_message_read_myself",
                                  "{}", "application/json");
  EXPECT_EQ(outsider.status, 403);

  // No WebSocket: GET "/" is a path like any other, and unknown here.
  auto upgrade = RawHttpRequest(internal, upgradeRequest);
  ASSERT_TRUE(upgrade.ok);
  EXPECT_EQ(upgrade.status, 404);
  EXPECT_EQ(upgrade.body, "404 NotFound");

  // Without internal_only the public port serves as before.
  EXPECT_EQ(HttpRequest(server.Port(), "GET", "/health").status, 200);
  EXPECT_EQ(post(server.Port(), "/request_message_read_myself", json::object{}).status, 200);
}

TEST_F(InternalListenerTest, InternalOnlyLeavesThePublicPortWhatBrowsersAndPeersCallThere) {
  int internal = FreePort();
  auto options = withInternal(internal, true);
  options.args = {"-use-dev-apis"};
  TestServer server(db_->Params(), options);
  ASSERT_TRUE(server.Ready()) << server.Stderr() << server.Log("error");
  ASSERT_TRUE(PortAccepts(internal));
  EXPECT_TRUE(server.WaitForLog("info", ", and the public one no longer does"));

  testutil::TestServices services;
  services::DrainGate drain;
  for (const auto& r : routes::HttpRoutes(true, services, drain)) {
    SCOPED_TRACE(r.method + " " + r.path);
    std::string body = r.method == "GET" ? "" : "{}";
    std::string type = r.method == "GET" ? "" : "application/json";
    auto onPublic = HttpRequest(server.Port(), r.method, r.path, body, type);
    ASSERT_TRUE(onPublic.ok);
    if (r.face == realtime::Face::Internal) {
      EXPECT_EQ(onPublic.status, 404);
      EXPECT_EQ(onPublic.body, "404 NotFound");
    } else {
      EXPECT_EQ(onPublic.status, 200) << onPublic.body;
    }
    // The internal port serves every route, as the public one did.
    if (r.callers == routes::Callers::BatchHosts) continue;  // their work reaches outside this test
    auto onInternal = HttpRequest(internal, r.method, r.path, body, type);
    EXPECT_EQ(onInternal.status, 200) << onInternal.body;
  }
  EXPECT_EQ(
      HttpRequest(internal, "POST", "/read_message_no_session", "{}", "application/json").status,
      200);
  EXPECT_EQ(HttpRequestFrom("127.0.0.2", internal, "POST", "/read_message_no_session", "{}",
                            "application/json")
                .status,
            403);

  // Browsers and apps still have their WebSockets on the public port.
  auto session = db_->AddSession(db_->AddUser());
  EXPECT_TRUE(ConnectAs(server.Port(), session));
}

TEST_F(InternalListenerTest, AStopClosesItWithThePublicListener) {
  int internal = FreePort();
  auto options = withInternal(internal, false);
  options.node["limits"] = json::object{{"drain_timeout", 300}};
  TestServer server(db_->Params(), options);
  ASSERT_TRUE(server.Ready()) << server.Stderr() << server.Log("error");
  ASSERT_TRUE(PortAccepts(internal));
  // A client that never answers the close keeps the drain going while the
  // listeners are looked at.
  auto session = db_->AddSession(db_->AddUser());
  auto silent = ConnectAs(server.Port(), session);
  server.Signal(SIGTERM);
  EXPECT_TRUE(Eventually([&] { return !PortAccepts(internal) && !PortAccepts(server.Port()); }));
  EXPECT_EQ(server.WaitExit(500ms), -1);  // still draining
  server.Signal(SIGINT);
  EXPECT_EQ(server.WaitExit(10s), 0);
}

TEST_F(InternalListenerTest, AnAddressInUseStopsTheStartAndTakesNoPublicPort) {
  asio::io_context ioc;
  tcp::acceptor taken(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  int internal = taken.local_endpoint().port();
  auto options = withInternal(internal, true);
  options.waitReady = false;
  TestServer server(db_->Params(), options);
  // The server returning ends the process with status 0, as for a public
  // port that cannot be bound.
  EXPECT_EQ(server.WaitExit(20s), 0);
  EXPECT_FALSE(PortAccepts(server.Port()));
  EXPECT_NE(server.Log("error").find(
                fmt::format("server failed to start\nthe internal listener failed to start\n"
                            "address \"127.0.0.1:{}\" is either used or invalid.",
                            internal)),
            std::string::npos)
      << server.Log("error");
}

}  // namespace
}  // namespace kestrova::testutil
