// Who may call which HTTP route of the real server. A login session proves
// nothing of the sender: any logged-in user holds one in their cookie. So
// the routes that the main application and the peer servers call answer
// only the batch hosts, as the session-less routes always did, and a
// browser's route stays open. A client on 127.0.0.2 (loopback, but not the
// listed 127.0.0.1) plays the logged-in user who tries to speak as the
// application.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "integration/event_suite.hpp"
#include "routes/http_routes.hpp"
#include "testutil/services.hpp"

namespace kestrova::testutil {
namespace {

using routes::Callers;

constexpr const char* Outsider = "127.0.0.2";

std::string refusal(const std::string& from) {
  return fmt::format(
      R"({{"error":"not permitted request error: request_ip:[{}] allowBatchHost:[[127.0.0.1]]","result":"ng"}})",
      from);
}

// Whether the log holds an entry under the tag whose message starts with
// the text: an error entry is its header line ("[time] [tag] [event id]")
// and then its message.
bool entryWith(const std::string& log, const std::string& tag, const std::string& text) {
  std::string head = "] [" + tag + "] [";
  for (auto at = log.find(head); at != std::string::npos; at = log.find(head, at + 1)) {
    auto eol = log.find('\n', at);
    if (eol != std::string::npos && log.compare(eol + 1, text.size(), text) == 0) return true;
  }
  return false;
}

// Who calls each route, as the configuration guide lists it for operators.
// Kept here by hand, not read from the route table, so that a route moved
// to another class shows up as a failure.
const std::map<std::string, Callers>& expectedCallers() {
  static const std::map<std::string, Callers> table = {
      {"/request_modify_connect", Callers::Application},
      {"/request_add_message", Callers::Application},
      {"/request_message_multi_post", Callers::Application},
      {"/request_message_for_chatgpt", Callers::BatchHosts},
      {"/change_state_contact", Callers::Application},
      {"/change_state_chat", Callers::Application},
      {"/request_accepted_chat", Callers::Application},
      {"/invite_chat", Callers::Application},
      {"/released_chat", Callers::Application},
      {"/change_chat", Callers::Application},
      {"/change_message_state", Callers::Application},
      {"/read_message", Callers::Application},
      {"/request_add_message_no_session", Callers::BatchHosts},
      {"/read_message_no_session", Callers::BatchHosts},
      {"/get_connect_state", Callers::Application},
      {"/modify_reaction", Callers::Application},
      {"/notify_update_topic_message", Callers::Application},
      {"/request_message_read_myself", Callers::Application},
      {"/request_contact_approval_myself", Callers::Application},
      {"/request_member_approval_myself", Callers::Application},
      {"/request_room_invite_myself", Callers::Application},
      {"/videoChat_send_call", Callers::Application},
      {"/videoChat_notify_answer", Callers::Application},
      {"/videoChat_notify_answer_myself", Callers::Application},
      {"/videoChat_notify_answer_myself_disconnect", Callers::Application},
      {"/videoChat_notify_hungup", Callers::Application},
      {"/videoChat_notify_incoming_screen_displayed", Callers::Application},
      {"/videoChat_update_state", Callers::Application},
      {"/videoChat_delete_state", Callers::Application},
      {"/webrtc_send_sdp", Callers::Application},
      {"/webrtc_send_sdp_answer", Callers::Application},
      {"/webrtc_notify_candidate", Callers::Application},
      {"/status_check", Callers::Browsers},
      {"/communication_check", Callers::Anyone},
      {"/store_check", Callers::Anyone},
      {"/metrics", Callers::Operations},
      {"/health", Callers::Operations},
  };
  return table;
}

json::object callFrame(const std::string& session, const std::string& callee) {
  return json::object{{"action", "videoChat_send_call"},
                      {"session_id", session},
                      {"receiver", json::object{{"id", callee}}},
                      {"type", "voice"},
                      {"caller", json::object{{"name", "Alice"}, {"photo", ""}}},
                      {"contact_id", "c1"}};
}

json::object groupMessage(const std::string& session, const std::string& chatID,
                          const std::string& text) {
  return json::object{{"session_id", session},   {"cgi_action", "entry"}, {"chat_id", chatID},
                      {"chat_name", "Room"},     {"chat_type", "group"},  {"data_type", "message"},
                      {"new_notice", "message"}, {"user_name", "Sam"},    {"message", text}};
}

class RouteAccessTest : public EventSuite<RouteAccessTest> {
 public:
  // The suite's server lists only 127.0.0.1; /store_check shows the calls.
  static ServerOptions Options() {
    auto options = EventSuite<RouteAccessTest>::Options();
    options.args = {"-use-dev-apis"};
    return options;
  }

 protected:
  // A user's call partner as /store_check shows it; empty when none.
  static std::string callPartner(const std::string& user) {
    auto reply = HttpRequest(port(), "GET", "/store_check");
    EXPECT_EQ(reply.status, 200);
    auto v = parseObject(reply.body);
    const auto* users = v["user"].if_object();
    if (!users || !users->contains(user)) return "";
    return S(users->at(user).as_object().at("WebRTC").as_object().at("TargetUserID"));
  }

  static HttpReply postFrom(const std::string& from, const std::string& path,
                            const json::object& body, int onPort = port()) {
    return HttpRequestFrom(from, onPort, "POST", path, support::Encode(body), "application/json");
  }
};

TEST_F(RouteAccessTest, EveryRouteAnswersTheCallersOfItsClass) {
  // The table covers every route the server registers, and no more.
  std::set<std::string> registered;
  testutil::TestServices services;
  services::DrainGate drain;
  for (const auto& r : routes::HttpRoutes(true, services, drain)) {
    registered.insert(r.path);
    auto it = expectedCallers().find(r.path);
    ASSERT_NE(it, expectedCallers().end()) << r.path << " has no class in this test";
    EXPECT_EQ(static_cast<int>(r.callers), static_cast<int>(it->second)) << r.path;
  }
  EXPECT_EQ(registered.size(), expectedCallers().size());

  // An administrator's cookie on every request: the browser's route
  // answers it in full, and it opens nothing else.
  auto admin = db_->AddSession(db_->AddUser("", "0", "1"));
  Headers cookie = {{"Cookie", "chatSid=" + admin}};
  for (const auto& r : routes::HttpRoutes(true, services, drain)) {
    SCOPED_TRACE(r.method + " " + r.path);
    auto reply = HttpRequestFrom(Outsider, port(), r.method, r.path, r.method == "GET" ? "" : "{}",
                                 r.method == "GET" ? "" : "application/json", cookie);
    ASSERT_TRUE(reply.ok);
    switch (r.callers) {
      case Callers::Application:
      case Callers::BatchHosts:
        EXPECT_EQ(reply.status, 403);
        EXPECT_EQ(reply.body, refusal(Outsider));
        EXPECT_TRUE(server_->WaitForLog("error", fmt::format("] [{}] [", r.path)));
        EXPECT_TRUE(entryWith(server_->Log("error"), r.path,
                              "not permitted request error: request_ip:[127.0.0.2]"));
        break;
      case Callers::Browsers:
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(S(parseObject(reply.body)["result"]), "ok") << reply.body;
        break;
      case Callers::Anyone:
      case Callers::Operations:  // /metrics: this machine's loopback counts as local
        EXPECT_EQ(reply.status, 200) << reply.body;
        break;
    }
  }

  // From the listed host every Application route is served as before.
  for (const auto& r : routes::HttpRoutes(true, services, drain)) {
    if (r.callers != Callers::Application) continue;
    SCOPED_TRACE(r.path);
    auto reply = postRaw(r.path, json::object{});
    EXPECT_EQ(reply.status, 200) << reply.body;
  }
}

TEST_F(RouteAccessTest, AMessageFromAnUnlistedHostReachesNobody) {
  // Any logged-in user holds their own session id: it is their cookie.
  auto user = person();
  auto other = person();
  std::string chatID = chat("g", "Room");
  member(chatID, user.id);
  member(chatID, other.id);
  std::string forged = UniqueName("forged");

  auto reply =
      postFrom(Outsider, "/request_add_message", groupMessage(user.session, chatID, forged));
  EXPECT_EQ(reply.status, 403);
  EXPECT_EQ(reply.body, refusal(Outsider));
  // By cookie as well, as a browser would send it.
  auto byCookie = HttpRequestFrom(Outsider, port(), "POST", "/request_add_message",
                                  support::Encode(groupMessage("", chatID, forged)),
                                  "application/json", {{"Cookie", "chatSid=" + user.session}});
  EXPECT_EQ(byCookie.status, 403);
  EXPECT_TRUE(server_->WaitForLog("error", "[/request_add_message] ["));

  // No frame, no forward: the member's next frame is the marker.
  expectNothingBeforeMarker({&other});
  expectNotForwarded("/request_add_message", forged);

  // The main application, on a listed host, is heard as always.
  std::string real = UniqueName("real");
  expectOK("/request_add_message", groupMessage(user.session, chatID, real));
  auto frame = other.ws->ReadJson();
  ASSERT_TRUE(frame);
  EXPECT_EQ(S((*frame)["action"]), "notify_add_message");
  EXPECT_EQ(S((*frame)["chat_id"]), chatID);
}

TEST_F(RouteAccessTest, AHangUpFromAnUnlistedHostEndsNoCall) {
  auto alice = db_->AddUser();
  auto bob = db_->AddUser();
  auto aliceSession = db_->AddSession(alice);
  auto bobSession = db_->AddSession(bob);
  auto caller = ConnectAs(port(), aliceSession, json::object{{"webrtc", "on"}});
  auto callee = ConnectAs(port(), bobSession, json::object{{"webrtc", "on"}});
  auto rang = caller->Call(callFrame(aliceSession, bob));
  ASSERT_TRUE(rang);
  ASSERT_EQ(support::EncodeMap(*rang), R"({"result":"ok"})");
  auto ring = callee->ReadJson();
  ASSERT_TRUE(ring);
  ASSERT_EQ(S((*ring)["action"]), "videoChat_notify_call");
  ASSERT_EQ(callPartner(bob), alice);

  // Anyone who knows the two user ids could end the call.
  json::object hangUp{{"user_id", alice}, {"hungup_user_id", bob}};
  auto refused = postFrom(Outsider, "/videoChat_notify_hungup", hangUp);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, refusal(Outsider));
  EXPECT_EQ(callPartner(bob), alice);
  EXPECT_EQ(callPartner(alice), bob);
  auto cancel = postFrom(
      Outsider, "/videoChat_notify_answer_myself_disconnect",
      json::object{{"from_user_id", alice}, {"answer_status", "cancel"}, {"user_id", bob}});
  EXPECT_EQ(cancel.status, 403);

  // A peer server on a listed host ends it; the callee's next frame is the
  // hang-up, so neither refused post reached it.
  auto ended = postRaw("/videoChat_notify_hungup", hangUp);
  EXPECT_EQ(ended.status, 200);
  auto frame = callee->ReadJson();
  ASSERT_TRUE(frame);
  EXPECT_EQ(support::EncodeMap(*frame),
            fmt::format(R"({{"action":"videoChat_notify_hungup","from_user_id":"{}"}})", alice));
  EXPECT_EQ(callPartner(bob), "");
  EXPECT_EQ(callPartner(alice), "");
}

TEST_F(RouteAccessTest, AnyoneSettingOpensTheApplicationRoutesAndNotTheSessionlessOnes) {
  ServerOptions options;
  options.node =
      json::object{{"allowBatchHost", json::array{"127.0.0.1"}}, {"event_routes_from", "anyone"}};
  TestServer open(db_->Params(), options);
  ASSERT_TRUE(open.Ready()) << open.Stderr() << open.Log("error");
  auto user = person({}, open.Port());
  auto other = person({}, open.Port());
  std::string chatID = chat("g", "Room");
  member(chatID, user.id);
  member(chatID, other.id);
  std::string text = UniqueName("open");

  auto reply = postFrom(Outsider, "/request_add_message", groupMessage(user.session, chatID, text),
                        open.Port());
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"result":"ok"})");
  auto frame = other.ws->ReadJson();
  ASSERT_TRUE(frame);
  EXPECT_EQ(S((*frame)["action"]), "notify_add_message");
  EXPECT_EQ(S((*frame)["chat_id"]), chatID);

  // What the session-less routes answer is not this setting's to open.
  auto sessionless = postFrom(Outsider, "/read_message_no_session",
                              json::object{{"chat_id", chatID}}, open.Port());
  EXPECT_EQ(sessionless.status, 403);
  EXPECT_EQ(sessionless.body, refusal(Outsider));
}

}  // namespace
}  // namespace kestrova::testutil
