// Pushes to iOS end to end: the badge from the database, the alert and
// headers of each kind of notification as APNs receives them, APNs' error
// answers, the clean-up of tokens APNs reports gone, and what happens when
// the key or APNs itself is not there.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>

#include "push/ios_delivery.hpp"
#include "push/push_test_env.hpp"

namespace kestrova::push::test {
namespace {

using namespace std::chrono_literals;

// Whole seconds, the unit of apns-expiration. Tests read it before and after a send and expect the
// header to lie between the two readings.
std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A body that is not a JSON object throws here, which fails the test at the point of use.
boost::json::object bodyOf(const H2Request& r) { return boost::json::parse(r.body).as_object(); }

// A device token as APNs issues them: 64 hexadecimal characters.
std::string deviceToken(const std::string& seed) {
  // Each byte of the seed gives two digits, then zeros fill up to 64: "voip" becomes 766f6970 and
  // 56 zeros. The same seed gives the same token, so tests can rebuild one instead of storing it.
  // Seeds that agree in their first 32 bytes would collide after the cut.
  std::string hex;
  for (unsigned char c : seed) hex += fmt::format("{:02x}", c);
  while (hex.size() < 64) hex += "0";
  return hex.substr(0, 64);
}

// A complete group message that the tests alter where a case needs it. Its ChatID is the collapse
// id expected of everything except a call.
SendParameterForPushNotification groupMessage() {
  SendParameterForPushNotification p;
  p.ChatID = "chat-1";
  p.ChatType = "group";
  p.NewNoticeType = "message";
  p.ChatName = "Design";
  p.SenderUserName = "Alice";
  p.Message = "Lunch at noon?";
  return p;
}

class IOSDeliveryTest : public PushDbTest {
 protected:
  // The base set-up has to run first because the sender takes its pool from it. A skip in the base
  // only returns from that function, so without the check this one would carry on without the
  // database.
  void SetUp() override {
    PushDbTest::SetUp();
    if (IsSkipped()) return;
    sender_ = std::make_shared<PlatformPushSender>(pools_.Push(), FakeOptions(apns_.URL(), ""));
  }

  // The VoIP token defaults to empty, which stands for a session that has none.
  fanout::IOSNotifyTarget target(const std::string& user, const std::string& token,
                                 const std::string& voip = "") {
    return fanout::IOSNotifyTarget{user, token, voip, ""};
  }

  // Members are destroyed in reverse order, so the fixture lets go of its sender while the fake
  // server it talks to still exists.
  FakeAPNs apns_;
  std::shared_ptr<PlatformPushSender> sender_;
};

TEST_F(IOSDeliveryTest, BadgeAlertAndHeadersOfEachNotification) {
  AddUser(Id("u"));
  // The three unread items lie in two chats and in three different counters, so a query that
  // missed a chat or a counter would not reach 3.
  AddUnread(Id("u"), Id("c1"), 1, 1, 0);
  AddUnread(Id("u"), Id("c2"), 0, 0, 1);  // three unread in all
  const auto tok = deviceToken("alice-phone");

  struct Case {
    std::string name;
    std::string key;
    std::vector<std::string> locArgs;
    SendParameterForPushNotification params;
    std::int64_t badge;
    // Parsed before it is compared, so the order of the keys does not matter, but a missing or
    // additional key does.
    std::string alert;  // the "alert" object as sent
  };
  auto self = groupMessage();
  self.ChatType = "self";
  auto user = groupMessage();
  user.ChatType = "user";
  auto other = groupMessage();
  other.ChatType = "";
  // Messages show the unread count as stored, 3, while invitations and requests add one for
  // themselves, 4. With a message text, the chat type picks the title and the text replaces the
  // caller's arguments; an unknown chat type keeps those arguments and gets no title. A multi-post
  // has its own title whatever the chat type. An empty argument list is left out of the alert, as
  // RoomRequest shows.
  const std::vector<Case> cases = {
      {"Invite",
       "PUSH_MSG_ROOM_INVITE",
       {"Design", "Bob"},
       groupMessage(),
       4,
       R"({"loc-key":"PUSH_MSG_ROOM_INVITE","loc-args":["Design","Bob"]})"},
      {"ContactRequest",
       "PUSH_MSG_CONTACT_REQUEST",
       {"Bob"},
       groupMessage(),
       4,
       R"({"loc-key":"PUSH_MSG_CONTACT_REQUEST","loc-args":["Bob"]})"},
      {"RoomRequest",
       "PUSH_MSG_ROOM_REQUEST",
       {},
       groupMessage(),
       4,
       R"({"loc-key":"PUSH_MSG_ROOM_REQUEST"})"},
      {"GroupMessage",
       "PUSH_MSG_ROOM_MESSAGE_SEND_WITH_MESSAGE",
       {"Design", "Alice", "Lunch at noon?"},
       groupMessage(),
       3,
       R"({"loc-key":"PUSH_MSG_ROOM_MESSAGE_SEND_WITH_MESSAGE","loc-args":["Lunch at noon?"],"title":"Design","subtitle":"Alice"})"},
      {"UserMessage",
       "PUSH_MSG_CONTACT_MESSAGE_SEND_WITH_MESSAGE",
       {"Alice", "Lunch at noon?"},
       user,
       3,
       R"({"loc-key":"PUSH_MSG_CONTACT_MESSAGE_SEND_WITH_MESSAGE","loc-args":["Lunch at noon?"],"title":"Alice"})"},
      {"SelfMessage",
       "PUSH_MSG_MYROOM_MESSAGE_SEND_WITH_MESSAGE",
       {"Design", "Lunch at noon?"},
       self,
       3,
       R"({"loc-key":"PUSH_MSG_MYROOM_MESSAGE_SEND_WITH_MESSAGE","loc-args":["Lunch at noon?"],"title-loc-key":"PUSH_MSG_TITLE_MYROOM_MESSAGE_SEND_WITH_MESSAGE"})"},
      {"MessageOfOtherChatType",
       "PUSH_MSG_ROOM_MESSAGE_SEND_WITH_MESSAGE",
       {"a", "b"},
       other,
       3,
       R"({"loc-key":"PUSH_MSG_ROOM_MESSAGE_SEND_WITH_MESSAGE","loc-args":["a","b"]})"},
      {"MultiPost",
       "PUSH_MSG_MESSAGE_MULTI_POST_WITH_MESSAGE",
       {"x"},
       groupMessage(),
       3,
       R"({"loc-key":"PUSH_MSG_MESSAGE_MULTI_POST_WITH_MESSAGE","loc-args":["Lunch at noon?"],"title-loc-key":"PUSH_MSG_MESSAGE_MULTI_POST","title-loc-args":["Alice"]})"},
      {"MessageWithoutText",
       "PUSH_MSG_ROOM_MESSAGE_SEND",
       {"Design", "Alice"},
       groupMessage(),
       3,
       R"({"loc-key":"PUSH_MSG_ROOM_MESSAGE_SEND","loc-args":["Design","Alice"]})"},
  };

  // The fake server keeps its requests across the cases, so the number to wait for grows by one
  // each time and the newest request is the one to check.
  std::size_t sent = 0;
  for (const auto& c : cases) {
    auto before = unixNow();
    // A false result only says that the sending was started. What APNs made of the push shows in
    // the requests and the logs, hence the wait that follows.
    ASSERT_FALSE(
        sender_->SendIOS(c.key, c.locArgs, "sender-1", {target(Id("u"), tok, "voip")}, c.params))
        << c.name;
    ASSERT_TRUE(apns_.Server().WaitForRequests(++sent)) << c.name;
    auto after = unixNow();
    auto r = apns_.Requests().back();
    EXPECT_EQ(r.path, "/3/device/" + tok) << c.name;
    EXPECT_EQ(r.headers["apns-topic"], Topic) << c.name;
    EXPECT_EQ(r.headers["apns-push-type"], "alert") << c.name;
    // The expiry is the time of sending plus one day, and sending falls between the two readings.
    // If they were 1000 and 1001, the header would have to be 87400 or 87401.
    auto expiration = std::stoll(r.headers["apns-expiration"]);
    EXPECT_GE(expiration, before + 86400) << c.name;
    EXPECT_LE(expiration, after + 86400) << c.name;
    EXPECT_EQ(r.headers["apns-collapse-id"], "chat-1") << c.name;
    // Checked by count because the header must be absent, not merely empty; APNs then uses its
    // default priority.
    EXPECT_EQ(r.headers.count("apns-priority"), 0u) << c.name;

    auto body = bodyOf(r);
    const auto& aps = body.at("aps").as_object();
    EXPECT_EQ(aps.at("badge"), c.badge) << c.name;
    EXPECT_EQ(aps.at("sound"), "default") << c.name;
    EXPECT_EQ(aps.at("alert"), boost::json::parse(c.alert)) << c.name;
    // The app's own keys, empty ones included.
    EXPECT_EQ(body.at("chat_id"), "chat-1");
    EXPECT_EQ(body.at("chat_type"), boost::json::value(c.params.ChatType));
    EXPECT_EQ(body.at("new_notice"), "message");
    EXPECT_EQ(body.at("call_user_name"), "");
    EXPECT_EQ(body.at("call_user_photo"), "");
    EXPECT_EQ(body.at("contact_chat_id"), "");
  }
  EXPECT_EQ(apns_.Server().Connections(), 1u) << "one connection for every notification";
  // The result is logged once the answer has come back, which can be after the server has counted
  // the request, so this line is waited for before the logs are read directly.
  EXPECT_TRUE(WaitForLog("log/debug.log",
                         "sendPushNotificationToIOS result: {200 a1b2c3d4-0000-4000-8000-"));
  EXPECT_NE(Debugs().find("----- sendPushNotificationToIOS -----"), std::string::npos);
  EXPECT_NE(Debugs().find("----- Push notification to iOS -----"), std::string::npos);
  // Logs name a device by the first eight characters of its token and an ellipsis. That is enough
  // to find it, and the next check makes sure the full token appears nowhere.
  EXPECT_NE(Debugs().find("Sender user id: [sender-1] device token: [" + tok.substr(0, 8) + "…]"),
            std::string::npos);
  EXPECT_EQ(AllLogs().find(tok), std::string::npos) << "a whole device token reached a log";
  EXPECT_EQ(Errors(), "");
}

TEST_F(IOSDeliveryTest, CallGoesToTheVoipTokenAndTopicNowOrNever) {
  AddUser(Id("u"));
  // The unread count of 2 has to come out as badge 2: a call, unlike an invitation, does not add
  // one for itself.
  AddUnread(Id("u"), Id("c"), 2);
  AddUser(Id("novoip"));
  AddUnread(Id("novoip"), Id("c2"), 0);
  auto params = groupMessage();
  params.ContactChatId = "contact-9";
  params.CallUserName = "Bob";
  params.CallUserPhoto = "https://example.com/bob.png";
  auto before = unixNow();
  ASSERT_FALSE(sender_->SendIOS("PUSH_MSG_system_request_call", {"Bob"}, "bob",
                                {target(Id("u"), deviceToken("tok"), deviceToken("voip")),
                                 target(Id("novoip"), deviceToken("tok2"), "")},
                                params));
  ASSERT_TRUE(apns_.Server().WaitForRequests(2));
  auto after = unixNow();
  auto requests = apns_.Requests();
  // The two requests can arrive in either order. Sorting by descending path puts the VoIP token
  // first, because the other path is just "/3/device/", a prefix of it.
  std::sort(requests.begin(), requests.end(), [](auto& a, auto& b) { return a.path > b.path; });
  const auto& call = requests[0];
  EXPECT_EQ(call.path, "/3/device/" + deviceToken("voip"));
  EXPECT_EQ(call.headers.at("apns-topic"), std::string(Topic) + ".voip");
  EXPECT_EQ(call.headers.at("apns-push-type"), "voip");
  // No day is added for a call: the expiry is the moment of sending, so APNs does not keep it for
  // a device that is out of reach.
  EXPECT_GE(std::stoll(call.headers.at("apns-expiration")), before);
  EXPECT_LE(std::stoll(call.headers.at("apns-expiration")), after);
  EXPECT_EQ(call.headers.at("apns-collapse-id"), "contact-9");
  auto body = bodyOf(call);
  EXPECT_EQ(body.at("aps").at("badge"), 2);
  EXPECT_EQ(body.at("call_user_name"), "Bob");
  EXPECT_EQ(body.at("call_user_photo"), "https://example.com/bob.png");
  EXPECT_EQ(body.at("contact_chat_id"), "contact-9");

  // The session without a VoIP token is sent an empty one, which APNs refuses.
  EXPECT_EQ(requests[1].path, "/3/device/");
  // The refusal concerns this target alone; the call to the other one went out as checked above.
  // Here the logged token is empty, so no ellipsis follows it.
  EXPECT_TRUE(WaitForLog("log/error.log",
                         "PUSH notification was not accepted by APNs: statusCode:[400] "
                         "reason:[MissingDeviceToken] userID:[" +
                             Id("novoip") + "] devicetoken:[]"));
}

TEST_F(IOSDeliveryTest, TargetWhoseBadgeCannotBeReadGetsNoPush) {
  AddUser(Id("ok"));
  AddUnread(Id("ok"), Id("c"), 5);
  AddUser(Id("nochats"));  // no membership: the unread count cannot be read
  // The target that fails stands first in the list, so the push to the second shows that one
  // unreadable badge does not end the round. SendIOS reports no error for it.
  ASSERT_FALSE(sender_->SendIOS(
      "PUSH_MSG_ROOM_INVITE", {}, "s",
      {target(Id("nochats"), deviceToken("a")), target(Id("ok"), deviceToken("b"))},
      groupMessage()));
  ASSERT_TRUE(apns_.Server().WaitForRequests(1));
  EXPECT_TRUE(WaitForLog("log/error.log", "failed to get unread count"));
  EXPECT_NE(Errors().find("userID:[" + Id("nochats") + "]"), std::string::npos) << Errors();
  auto requests = apns_.Requests();
  // Counted only after the failure has been logged, when the first target can no longer add a
  // request.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/3/device/" + deviceToken("b"));
  // Five unread plus one for the invitation itself.
  EXPECT_EQ(bodyOf(requests[0]).at("aps").at("badge"), 6);
}

// Each of APNs' error answers is logged with its status and reason and
// changes nothing stored; only 410 does.
TEST_F(IOSDeliveryTest, ErrorAnswersAreLoggedAndChangeNothing) {
  struct Case {
    int status;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {400, "BadDeviceToken"},       {400, "BadCollapseId"},   {403, "ExpiredProviderToken"},
      {403, "InvalidProviderToken"}, {404, "BadPath"},         {405, "MethodNotAllowed"},
      {413, "PayloadTooLarge"},      {429, "TooManyRequests"}, {500, "InternalServerError"},
      {503, "ServiceUnavailable"},
  };
  AddUser(Id("u"));
  AddUnread(Id("u"), Id("c"), 0);
  // Each answer gets its own token and its own session, so a single send covers the whole table
  // and any change to a stored value can be traced to one status.
  std::vector<fanout::IOSNotifyTarget> targets;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto tok = deviceToken("rejected" + std::to_string(i));
    apns_.Answer(tok, cases[i].status, cases[i].reason);
    AddSession(Id("u"), Id("s") + std::to_string(i), tok + ",voip");
    targets.push_back(target(Id("u"), tok, "voip"));
  }
  // Even when every push is refused, SendIOS returns no error, since refusals are only logged.
  ASSERT_FALSE(sender_->SendIOS("PUSH_MSG_ROOM_INVITE", {}, "s", targets, groupMessage()));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto tok = deviceToken("rejected" + std::to_string(i));
    // These tokens all begin with the same eight digits, 72656a65 for "reje", so it is the status
    // and the reason that tell the log lines apart.
    EXPECT_TRUE(WaitForLog(
        "log/error.log",
        fmt::format("PUSH notification was not accepted by APNs: statusCode:[{}] reason:[{}] "
                    "userID:[{}] devicetoken:[{}…]",
                    cases[i].status, cases[i].reason, Id("u"), tok.substr(0, 8))))
        << cases[i].reason;
  }
  // Read after all the refusals have been logged, because an unchanged column would prove nothing
  // while answers were still on their way.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(DeviceTokenOf(Id("s") + std::to_string(i)),
              deviceToken("rejected" + std::to_string(i)) + ",voip");
  }
  EXPECT_EQ(AllLogs().find(deviceToken("rejected0")), std::string::npos);
}

TEST_F(IOSDeliveryTest, GoneTokenIsRemovedFromTheStoredValue) {
  AddUser(Id("u"));
  AddUnread(Id("u"), Id("c"), 0);
  const auto tok = deviceToken("gone"), voip = deviceToken("voip");
  AddSession(Id("u"), Id("s"), tok + "," + voip);
  apns_.Answer(tok, 410, "Unregistered");
  ASSERT_FALSE(sender_->SendIOS("PUSH_MSG_ROOM_INVITE", {}, "s", {target(Id("u"), tok, voip)},
                                groupMessage()));
  // The comma stays when the first half is removed, since the position is what tells a VoIP token
  // from an ordinary one. The update follows the answer in the background, so the column is
  // polled.
  EXPECT_TRUE(Eventually([&] { return DeviceTokenOf(Id("s")) == "," + voip; }))
      << DeviceTokenOf(Id("s")).value_or("NULL");
  EXPECT_NE(Errors().find("statusCode:[410] reason:[Unregistered]"), std::string::npos) << Errors();
}

// The clean-up rule, case by case, against the stored value.
TEST_F(IOSDeliveryTest, CleanUpOfEachStoredShape) {
  struct Case {
    std::string name;
    std::optional<std::string> stored;  // the column before
    std::string token, voip;            // the target as read
    bool call;                          // which token was rejected
    std::optional<std::string> after;
  };
  // The rejected half is emptied and the comma kept: "T1,V1" becomes ",V1" or "T1,". If nothing
  // but blanks would remain beside the comma, the column becomes NULL. A stored value without a
  // comma is left alone, and so is one where the rejected token is itself empty, as there is
  // nothing to remove.
  const std::vector<Case> cases = {
      {"OrdinaryOfBoth", "T1,V1", "T1", "V1", false, ",V1"},
      {"VoipOfBoth", "T1,V1", "T1", "V1", true, "T1,"},
      {"OnlyTokenWithEmptyVoip", "T1,", "T1", "", false, std::nullopt},
      {"OnlyVoipWithEmptyToken", ",V1", "", "V1", true, std::nullopt},
      {"StoredWithoutComma", "T1", "T1", "", false, "T1"},
      {"EmptyVoipRejected", "T1,", "T1", "", true, "T1,"},
      {"BlanksAroundTheRest", "T1, ", "T1", " ", false, std::nullopt},
  };
  AddUser(Id("u"));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    // Distinct tokens per case: the clean-up matches the stored value anywhere.
    auto uniq = [&](std::string s) {
      // Every 1 is replaced by an id of this case, so "T1,V1" becomes T and V each followed by
      // that id. The search resumes behind the inserted id, which may contain a 1 itself and would
      // otherwise be replaced without end. The stored value and the target go through the same
      // change and still match.
      const std::string id = Id(std::to_string(i));
      for (auto at = s.find('1'); at != std::string::npos; at = s.find('1', at + id.size()))
        s.replace(at, 1, id);
      return s;
    };
    auto stored = c.stored ? std::optional(uniq(*c.stored)) : std::nullopt;
    auto session = Id("s" + std::to_string(i));
    AddSession(Id("u"), session, stored);
    auto t = target(Id("u"), uniq(c.token), uniq(c.voip));
    // The notification is built and answered directly, without a server. The key decides whether
    // it is a call, and with that whether the VoIP or the ordinary token counts as rejected.
    auto n = detail::newIOSNotification(
        c.call ? "PUSH_MSG_system_request_call" : "PUSH_MSG_ROOM_INVITE", {}, 0, t, groupMessage(),
        Topic, std::chrono::system_clock::now());
    ApnsResponse gone;
    gone.StatusCode = 410;
    gone.Reason = "Unregistered";
    // The answer is handled in this thread, so the column can be read at once, without polling.
    // The empty second member means that the request itself did not fail.
    detail::handleIOSAnswer(t, n, "s", {gone, {}});
    auto expected = c.after ? std::optional(uniq(*c.after)) : std::nullopt;
    EXPECT_EQ(DeviceTokenOf(session), expected) << c.name;
  }
}

TEST_F(IOSDeliveryTest, ProviderTokenSignedWithAnotherKeyIsRefused) {
  // The configuration is installed before this test's own sender first needs a client, because a
  // sender settles its key once and keeps it.
  PushConfig other;
  other.authKey = Pki().otherApnsKey;
  InstallConfig(other);
  PlatformPushSender sender(pools_.Push(), FakeOptions(apns_.URL(), ""));
  AddUser(Id("u"));
  AddUnread(Id("u"), Id("c"), 0);
  // The key loads and signs without trouble, so SendIOS has no error to return; the refusal comes
  // only with the answer.
  ASSERT_FALSE(sender.SendIOS("PUSH_MSG_ROOM_INVITE", {}, "s", {target(Id("u"), deviceToken("x"))},
                              groupMessage()));
  EXPECT_TRUE(WaitForLog("log/error.log", "statusCode:[403] reason:[InvalidProviderToken]"));
}

TEST_F(IOSDeliveryTest, UnreachableOrSilentAPNsEndsEachPushWithinTheLimit) {
  AddUser(Id("u"));
  AddUnread(Id("u"), Id("c"), 0);
  SilentServer silent;
  struct Case {
    std::string name;
    std::string url;
  };
  for (const auto& c :
       std::vector<Case>{{"Down", "https://127.0.0.1:" + std::to_string(ClosedPort())},
                         {"Silent", "https://127.0.0.1:" + std::to_string(silent.Port())}}) {
    // The address is fixed when a sender is built, so each case needs its own.
    PlatformPushSender sender(pools_.Push(), FakeOptions(c.url, ""));
    // The log is kept from one case to the next, so each case counts from where it starts. Both
    // targets must fail on their own: if the first case begins at 0 it ends at 2, and the second
    // then waits for 4.
    auto before = CountInLog("log/error.log", "push notification failed for iOS");
    ASSERT_FALSE(sender.SendIOS(
        "PUSH_MSG_ROOM_INVITE", {}, "s",
        {target(Id("u"), deviceToken("a")), target(Id("u"), deviceToken("b"))}, groupMessage()));
    EXPECT_TRUE(Eventually([&] {
      return CountInLog("log/error.log", "push notification failed for iOS") == before + 2;
    })) << c.name
        << "\n"
        << Errors();
  }
  EXPECT_NE(Errors().find("APNs request failed: error:["), std::string::npos);
}

TEST_F(IOSDeliveryTest, HeaderValueThatWouldBreakTheRequestIsRefused) {
  AddUser(Id("u"));
  AddUnread(Id("u"), Id("c"), 0);
  auto params = groupMessage();
  // The chat id is used as apns-collapse-id, and a header value may not contain CR or LF. The
  // refusal happens before anything is sent, so it ends in the log and the server sees no request.
  params.ChatID = "chat\r\napns-priority: 10";
  ASSERT_FALSE(sender_->SendIOS("PUSH_MSG_ROOM_INVITE", {}, "s",
                                {target(Id("u"), deviceToken("a"))}, params));
  EXPECT_TRUE(WaitForLog("log/error.log", "push notification failed for iOS"));
  EXPECT_NE(Errors().find("the header apns-collapse-id holds a line break"), std::string::npos)
      << Errors();
  EXPECT_EQ(apns_.Server().RequestCount(), 0u);
}

TEST_F(IOSDeliveryTest, ClientIsBuiltOnceAndAKeyProblemIsTheAnswerOfEveryCall) {
  PushConfig missing;
  missing.authKey = dir_.File("missing.p8");
  InstallConfig(missing);
  PlatformPushSender sender(pools_.Push(), FakeOptions(apns_.URL(), ""));
  auto first = sender.getAPNsClient();
  ASSERT_TRUE(first.err);
  // rfind with position 0 tests for a prefix. Only the beginning is compared because the end of
  // the message is the system's own text.
  EXPECT_EQ(first.err.Error().rfind(
                "failed to load the authentication key: error:[open " + dir_.File("missing.p8"), 0),
            0u)
      << first.err.Error();
  // A key that appears later changes nothing: the client was decided once.
  InstallConfig({});
  auto second = sender.getAPNsClient();
  EXPECT_TRUE(second.err == first.err);
  // A key problem is returned to the caller, unlike a push that fails later, which is only logged.
  // It is the same error as the first one, and no target is tried.
  auto err = sender.SendIOS("PUSH_MSG_ROOM_INVITE", {}, "s", {target(Id("u"), deviceToken("a"))},
                            groupMessage());
  EXPECT_TRUE(err == first.err);
  EXPECT_EQ(apns_.Server().RequestCount(), 0u);

  // The failure belongs to the sender that met it. A new one built after the key is in place
  // works.
  PlatformPushSender good(pools_.Push(), FakeOptions(apns_.URL(), ""));
  auto a = good.getAPNsClient();
  auto b = good.getAPNsClient();
  ASSERT_FALSE(a.err) << a.err.Error();
  // Compares the pointers: both calls must hand out one shared client, not two that are alike.
  EXPECT_EQ(a.value.get(), b.value.get());
}

}  // namespace
}  // namespace kestrova::push::test
