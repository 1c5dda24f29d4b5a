// A server whose events are forwarded to a fake peer of the installation,
// which records them, and the helpers the event-route tests share: people
// with open sockets, chats and their members, posts, and the checks on
// frames and forwards.
//
// To show that a socket got nothing from an event, a marker event is sent
// to it afterwards: the event's frames were all queued in one pass before
// the marker's pass could start, so the marker being the socket's next
// frame means the event left it out. Forwards are ordered the same way, so
// once the marker's forward reached the peer, so did every earlier one.
#pragma once

#include "integration/server_suite.hpp"
#include "testutil/fake_http_server.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kestrova::testutil {

struct Person {
  std::string id;
  std::string session;
  std::unique_ptr<WsClient> ws;  // null for a person without a socket
};

template <class Derived>
class EventSuite : public ServerSuite<Derived> {
  using Base = ServerSuite<Derived>;

 protected:
  using Base::db_;
  using Base::port;
  using Base::server_;
  using Headers = std::vector<std::pair<std::string, std::string>>;

 public:
  // Batch requests are taken from loopback; every event is forwarded to the
  // peer.
  static ServerOptions Options() {
    ServerOptions options;
    options.node = json::object{{"allowBatchHost", json::array{"127.0.0.1"}}};
    options.external = json::object{
        {"pushNotification", "on"},
        {"node_connections", json::array{json::object{{"url", "127.0.0.1"}, {"ssl", "off"}, {"port", peer_->Port()}}}}};
    return options;
  }

  static void SetUpTestSuite() {
    if (!TestPgFromEnv()) return;
    peer_ = new FakeHttpServer();  // before the server, which is told its port
    Base::SetUpTestSuite();
    markerSession_ = db_->AddSession(db_->AddUser());
  }
  static void TearDownTestSuite() {
    Base::TearDownTestSuite();
    delete peer_;
    peer_ = nullptr;
  }

 protected:
  static void exec(const std::string& sql) { db_->Db().Exec(sql); }

  static json::object parseObject(const std::string& text) {
    auto [v, err] = support::Parse(text);
    if (err || !v.is_object()) return {};
    return v.get_object();
  }

  // A user with a live session of the kind given and a socket open on
  // onPort.
  static Person person(const SessionRow& row = {}, int onPort = port()) {
    Person p;
    p.id = db_->AddUser();
    p.session = db_->AddSession(p.id, row);
    p.ws = ConnectAs(onPort, p.session);
    return p;
  }

  static std::string chat(const std::string& type = "g", const std::string& name = "") {
    std::string id = UniqueName("chat");
    exec(fmt::format("INSERT INTO TM_CHAT (id, chat_type, name_) VALUES ({}, {}, {})", SqlQuote(id), SqlQuote(type),
                     SqlQuote(name)));
    return id;
  }
  static void member(const std::string& chatID, const std::string& userID, const std::string& notice = "o",
                     const std::string& permission = "") {
    exec(fmt::format("INSERT INTO TM_CHAT_MEMBER (id, sid_assign, notice_by_real, permission_) VALUES ({}, {}, {}, {})",
                     SqlQuote(chatID), SqlQuote(userID), SqlQuote(notice), SqlQuote(permission)));
  }

  static HttpReply postRaw(const std::string& path, const json::object& body, const Headers& headers = {},
                           int onPort = port()) {
    return HttpRequest(onPort, "POST", path, support::Encode(body), "application/json", headers);
  }
  // The reply's object; the status must be 200.
  static json::object post(const std::string& path, const json::object& body, const Headers& headers = {},
                           int onPort = port()) {
    auto reply = postRaw(path, body, headers, onPort);
    EXPECT_EQ(reply.status, 200) << path << " " << reply.body;
    return parseObject(reply.body);
  }
  static void expectOK(const json::object& reply) { EXPECT_EQ(support::EncodeMap(reply), R"({"result":"ok"})"); }
  // Posts and expects the plain "ok", to the byte.
  static void expectOK(const std::string& path, const json::object& body, int onPort = port()) {
    auto reply = postRaw(path, body, {}, onPort);
    EXPECT_EQ(reply.status, 200) << path << " " << reply.body;
    EXPECT_EQ(reply.body, R"({"result":"ok"})") << path;
  }

  // The next frame of the socket, exactly.
  static void expectFrame(Person& p, const std::string& frame) {
    auto got = p.ws->Read();
    ASSERT_TRUE(got.has_value()) << "no frame; expected " << frame;
    EXPECT_EQ(*got, frame);
  }

  // Sends a marker to every person and checks that it is the next frame
  // each of them gets.
  static void expectNothingBeforeMarker(std::vector<Person*> people, int onPort = port()) {
    std::string mark = UniqueName("marker");
    json::array ids;
    for (auto* p : people) ids.emplace_back(p->id);
    expectOK("/change_state_contact",
             json::object{{"session_id", markerSession_}, {"UserID", mark}, {"state", "marker"}, {"user_id", ids}},
             onPort);
    for (auto* p : people) {
      expectFrame(*p, fmt::format(R"({{"action":"notify_state_contact","result":"ok","state":"marker","user_id":"{}"}})",
                                  mark));
    }
  }

  // The forwarded posts of a route whose body holds the text.
  static std::vector<json::object> forwarded(const std::string& path, const std::string& holding) {
    std::vector<json::object> out;
    for (const auto& r : peer_->Requests()) {
      if (r.target == path && r.body.find(holding) != std::string::npos) out.push_back(parseObject(r.body));
    }
    return out;
  }
  // Waits for the first forwarded post of a route holding the text.
  static bool waitForwarded(const std::string& path, const std::string& holding) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      if (!forwarded(path, holding).empty()) return true;
      peer_->WaitForRequests(peer_->Requests().size() + 1, std::chrono::milliseconds(100));
    }
    return false;
  }
  // A marker event to nobody, forwarded like any other; returns once the
  // peer has it.
  static void markerForwarded() {
    std::string mark = UniqueName("marker");
    expectOK("/change_state_contact", json::object{{"session_id", markerSession_},
                                                   {"UserID", mark},
                                                   {"state", "marker"},
                                                   {"user_id", json::array{"nobody"}}});
    ASSERT_TRUE(waitForwarded("/change_state_contact", mark));
  }
  // The one forwarded copy of a route's post holding the text, marked
  // "isForwarded"; empty when there is none.
  static json::object forwardedOnce(const std::string& path, const std::string& holding) {
    EXPECT_TRUE(waitForwarded(path, holding)) << path;
    markerForwarded();
    auto copies = forwarded(path, holding);
    EXPECT_EQ(copies.size(), 1u) << path;
    if (copies.empty()) return {};
    EXPECT_EQ(copies[0]["isForwarded"], json::value(true)) << path;
    return copies[0];
  }
  static void expectNotForwarded(const std::string& path, const std::string& holding) {
    markerForwarded();
    EXPECT_TRUE(forwarded(path, holding).empty()) << path;
  }

  static inline FakeHttpServer* peer_ = nullptr;
  // A session the markers are sent with.
  static inline std::string markerSession_;
};

}  // namespace kestrova::testutil
