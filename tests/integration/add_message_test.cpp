// The new-message routes of the real server: the frames that browsers and
// the two apps get, what is forwarded to the other servers of the
// installation (a fake peer records it), posts to several chats, and the
// session-less route of the main application.
#include "integration/event_suite.hpp"
#include "support/text.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <set>

namespace kestrova::testutil {
namespace {

// Posts to the new-message routes of a running server and compares the frames that reach the
// receivers' sockets as exact JSON text. A test typically creates people and chats in the
// database, posts one body, reads the frames and then looks at what the fake peer recorded. The
// helpers build the expected text in two steps, first the aps part with its Base64 arguments and
// then the frame around it. Tests that look for a forwarded copy, or for its absence, put a unique
// text in the message or title, since the copy is found by that text.
std::string b64(const std::string& text) { return support::Base64Encode(text); }

// Receivers with this session get the chat and sender as separate titles, with the message as the
// sole argument.
const SessionRow iosApp{.userAgent = "KestrovaiOS/6.8.1 (iPhone)", .deviceToken = "ios-token"};
// The agent begins like a browser's and carries the app's mark at the end. Receivers with this
// session get the same titles as the iPhone, but the sender stays in the arguments, before the
// message.
const SessionRow androidApp{.userAgent = "Mozilla/5.0 (Linux; Android 10) KestrovaAOS/6.8.1", .deviceToken = "fcm-token"};

// The "aps" of a frame: title keys (already written as JSON members with a
// trailing comma) and the Base64 of each argument.
std::string aps(const std::string& key, const std::vector<std::string>& args, const std::string& titles = "") {
  // Encoding the arguments one at a time keeps quotes or commas in a message from breaking the
  // JSON list, and their order is kept. The key itself stays plain.
  std::vector<std::string> encoded;
  for (const auto& a : args) encoded.push_back(fmt::format("\"{}\"", b64(a)));
  // Doubled braces are fmt's way to print one brace. The titles bring their own comma, so leaving
  // them empty still gives a valid object.
  return fmt::format(R"({{{}"loc-key":"{}","loc-args":[{}]}})", titles, key, fmt::join(encoded, ","));
}

// Callers fill this by position, as in FrameOf{g1, "First", "group", "message", "system"}, so
// reordering the members would silently change the expected frames.
struct FrameOf {
  std::string chatID, chatName, chatType = "group", dataType = "message", notice = "message";
  bool inTopic = false;
};

// Frames are compared as text, so the order of the keys matters, and so does the null in room_ids
// and contact_ids. Values go in without JSON escaping, so chat names used here must not need any.
std::string addMessageFrame(const std::string& aps, const FrameOf& f) {
  return fmt::format(
      R"({{"action":"notify_add_message","aps":{},"chat_id":"{}","chat_name":"{}","chat_type":"{}",)"
      R"("contained_in_topic":{},"data_type":"{}","new_notice":"{}","mention_for_me":false,"number":0,)"
      R"("result":"ok","room_ids":null,"contact_ids":null}})",
      aps, f.chatID, f.chatName, f.chatType, f.inTopic, f.dataType, f.notice);
}

class AddMessageTest : public EventSuite<AddMessageTest> {
 protected:
  // A user with a live session and no socket.
  static Person sender(int expiresInSeconds = 3600) {
    // A negative lifetime gives a session that has already ended: sender(-60) expired a minute
    // ago. No socket is opened, so no frame can be read for this person.
    Person p;
    p.id = db_->AddUser();
    SessionRow row;
    row.expiresInSeconds = expiresInSeconds;
    p.session = db_->AddSession(p.id, row);
    return p;
  }
  static void noPreviews(const Person& p) {
    // With this row the receiver's frame uses the key without _WITH_MESSAGE, and the message text
    // is missing from its arguments.
    exec(fmt::format("INSERT INTO TMPR_CHAT_SETTING (user_id, allow_push_message) VALUES ({}, '0')", SqlQuote(p.id)));
  }
};

// --- /request_add_message ---------------------------------------------------------

json::object groupMessage(const Person& from, const std::string& chatID, const std::string& text) {
  // "Room" and "Sam" are the values that the expected arguments and titles repeat. The object is
  // returned by value, so a test can add fields such as topic_id or isForwarded.
  return json::object{{"session_id", from.session}, {"cgi_action", "entry"}, {"chat_id", chatID},
                      {"chat_name", "Room"},        {"chat_type", "group"},  {"data_type", "message"},
                      {"new_notice", "message"},    {"user_name", "Sam"},    {"message", text}};
}

TEST_F(AddMessageTest, EachDeviceGetsItsShapeAndTheRequestIsForwardedOnce) {
  auto from = sender();
  auto web = person();
  auto iphone = person(iosApp);
  auto android = person(androidApp);
  auto quiet = person();
  noPreviews(quiet);
  std::string chatID = chat("g", "Room");
  // The sender is a member too but has no socket, so the four receivers are the ones to check.
  for (const auto* p : {&from, &web, &iphone, &android, &quiet}) member(chatID, p->id);
  std::string text = UniqueName("hi");

  expectOK("/request_add_message", groupMessage(from, chatID, text));

  const std::string key = "PUSH_MSG_ROOM_MESSAGE_SEND_WITH_MESSAGE";
  const std::string titles = fmt::format(R"("title":"{}","subtitle":"{}",)", b64("Room"), b64("Sam"));
  FrameOf f{chatID, "Room"};
  // One post yields four shapes: chat, sender and text for the browser, the text under two titles
  // for the iPhone, sender and text under the same titles for Android, and chat and sender without
  // the text for the user who turned previews off.
  expectFrame(web, addMessageFrame(aps(key, {"Room", "Sam", text}), f));
  expectFrame(iphone, addMessageFrame(aps(key, {text}, titles), f));
  expectFrame(android, addMessageFrame(aps(key, {"Sam", text}, titles), f));
  expectFrame(quiet, addMessageFrame(aps("PUSH_MSG_ROOM_MESSAGE_SEND", {"Room", "Sam"}), f));

  // The copy still carries the sender's session id, not just the message and its chat.
  auto copy = forwardedOnce("/request_add_message", text);
  EXPECT_EQ(copy["session_id"], json::value(from.session));
  EXPECT_EQ(copy["chat_id"], json::value(chatID));
  EXPECT_EQ(copy["message"], json::value(text));
}

TEST_F(AddMessageTest, AForwardedCopyIsDeliveredAndNotForwardedAgain) {
  auto from = sender();
  auto web = person();
  std::string chatID = chat("g", "Room");
  member(chatID, from.id);
  member(chatID, web.id);
  std::string text = UniqueName("copy");
  auto body = groupMessage(from, chatID, text);
  // The flag marks a body that has already come from another server. Delivery goes on as usual but
  // forwarding stops, which keeps servers that list each other from passing a message around
  // without end.
  body["isForwarded"] = true;

  expectOK("/request_add_message", body);
  expectFrame(web, addMessageFrame(aps("PUSH_MSG_ROOM_MESSAGE_SEND_WITH_MESSAGE", {"Room", "Sam", text}),
                                   FrameOf{chatID, "Room"}));
  expectNotForwarded("/request_add_message", text);
}

TEST_F(AddMessageTest, AnExpiredSessionSendsAndForwardsNothing) {
  auto from = sender(-60);
  auto web = person();
  std::string chatID = chat("g", "Room");
  member(chatID, from.id);
  member(chatID, web.id);
  std::string text = UniqueName("late");

  // The route answers OK even for an expired session, so the failure shows up in the log and not
  // in the reply. The log line is matched by the first eight characters of the session id.
  expectOK("/request_add_message", groupMessage(from, chatID, text));
  EXPECT_TRUE(server_->WaitForLog("error", "failed to fetch session information: sessionID:[" +
                                               from.session.substr(0, 8)));
  // The receiver is a member of the chat with an open socket, so a frame sent by mistake would
  // have somewhere to arrive.
  expectNothingBeforeMarker({&web});
  expectNotForwarded("/request_add_message", text);
}

TEST_F(AddMessageTest, AMessageInATopicAlsoTellsTheMembersOfTheTopic) {
  auto from = sender();
  auto web = person();
  std::string chatID = chat("g", "Room");
  member(chatID, from.id);
  member(chatID, web.id);
  // Both topics lead to a topic notice, but contained_in_topic is true for "t1" and false for the
  // topic of twelve zeros.
  for (const std::string topic : {"t1", "000000000000"}) {
    // The message is empty, so the expected key is the one without _WITH_MESSAGE although this
    // user allows previews.
    auto body = groupMessage(from, chatID, "");
    body["topic_id"] = topic;
    body["message_id"] = "m1";
    expectOK("/request_add_message", body);
    FrameOf f{chatID, "Room"};
    f.inTopic = topic == "t1";
    // Two deliveries of their own: either may come first.
    std::set<std::string> got;
    for (int i = 0; i < 2; ++i) {
      auto frame = web.ws->Read();
      ASSERT_TRUE(frame.has_value()) << topic;
      got.insert(*frame);
    }
    // A set compares the two frames without regard to order. If one frame came twice, the set
    // would hold a single entry and the check would fail.
    EXPECT_EQ(got, (std::set<std::string>{
                       addMessageFrame(aps("PUSH_MSG_ROOM_MESSAGE_SEND", {"Room", "Sam"}), f),
                       fmt::format(R"({{"action":"notify_update_topic_message","chat_id":"{}","message_id":"m1",)"
                                   R"("mode":"add","result":"ok","topic_id":"{}","topic_name":""}})",
                                   chatID, topic)}));
  }
}

// --- /request_message_multi_post -------------------------------------------------------

TEST_F(AddMessageTest, APostToSeveralChatsGivesEachReceiverOneFrame) {
  auto from = sender();
  auto inOne = person();
  auto inBoth = person();
  auto inContact = person();
  auto quietInTwo = person();
  noPreviews(quietInTwo);
  std::string g1 = chat("g", "First"), g2 = chat("g", "Second"), u1 = chat("u");
  // The memberships cover four cases: one group, both groups, the contact chat alone, and a group
  // together with the contact chat for a user without previews.
  for (const auto& c : {g1, g2, u1}) member(c, from.id);
  member(g1, inOne.id);
  member(g1, inBoth.id);
  member(g2, inBoth.id);
  member(u1, inContact.id);
  member(g2, quietInTwo.id);
  member(u1, quietInTwo.id);
  std::string text = UniqueName("everywhere");

  expectOK("/request_message_multi_post",
           json::object{{"session_id", from.session},
                        {"cgi_action", "entry"},
                        {"group_chat_ids", json::array{g1, g2}},
                        {"contact_chat_ids", json::array{u1}},
                        {"data_type", "message"},
                        {"user_name", "Sam"},
                        {"message", text}});

  // A receiver who is in just one of the target chats gets an ordinary notify_add_message frame
  // with that chat's own id and name. The notice is "system" for the group and "message" for the
  // contact chat.
  expectFrame(inOne, addMessageFrame(aps("PUSH_MSG_ROOM_MESSAGE_SEND_WITH_MESSAGE", {"First", "Sam", text}),
                                     FrameOf{g1, "First", "group", "message", "system"}));
  expectFrame(inContact, addMessageFrame(aps("PUSH_MSG_CONTACT_MESSAGE_SEND_WITH_MESSAGE", {"Sam", text}),
                                         FrameOf{u1, "", "user", "message", "message"}));
  // A receiver in several target chats gets one combined frame instead. Its chat fields are blank
  // and the ids move into two lists, where a side without chats is [] and not null.
  auto multi = [](const std::string& aps, const std::string& rooms, const std::string& contacts) {
    return fmt::format(R"({{"action":"notify_add_message_multi_post","aps":{},"chat_id":"","chat_name":"",)"
                       R"("chat_type":"","contained_in_topic":false,"data_type":"message","new_notice":"system",)"
                       R"("mention_for_me":false,"number":0,"result":"ok","room_ids":{},"contact_ids":{}}})",
                       aps, rooms, contacts);
  };
  expectFrame(inBoth, multi(aps("PUSH_MSG_MESSAGE_MULTI_POST_WITH_MESSAGE", {"Sam", text}),
                            fmt::format(R"(["{}","{}"])", g1, g2), "[]"));
  // One group and one contact chat also count as several, so g2 and u1 end up in separate lists of
  // a single frame.
  expectFrame(quietInTwo, multi(aps("PUSH_MSG_MESSAGE_MULTI_POST", {"Sam"}), fmt::format(R"(["{}"])", g2),
                                fmt::format(R"(["{}"])", u1)));
  auto copy = forwardedOnce("/request_message_multi_post", text);
  EXPECT_EQ(copy["group_chat_ids"], (json::array{g1, g2}));
}

TEST_F(AddMessageTest, APostToSeveralChatsIsForwardedEvenWhenItsMembersCannotBeRead) {
  auto from = sender();
  std::string text = UniqueName("nochats");
  // The body names no chats, so the member lookup fails on an empty list, printed as [[]] in the
  // log. Forwarding doesn't depend on that lookup.
  expectOK("/request_message_multi_post",
           json::object{{"session_id", from.session}, {"user_name", "Sam"}, {"message", text}});
  EXPECT_TRUE(server_->WaitForLog("error", "failed to fetch the chat members to be notified: targetChatIDs:[[]]"));
  forwardedOnce("/request_message_multi_post", text);
}

// --- /request_add_message_no_session ----------------------------------------------------

TEST_F(AddMessageTest, SessionlessMessagesReachEachChatAndAreForwarded) {
  auto a = person();
  auto b = person(iosApp);
  std::string c1 = chat("g", "One"), c2 = chat("g", "Two");
  member(c1, a.id);
  member(c2, b.id);
  std::string marker = UniqueName("bot");
  json::array entries{json::object{{"chat_id", c1}, {"user_name", "Bot"}, {"message", "hello"}, {"action", "entry"}},
                      json::object{{"chat_id", c2}, {"user_name", "Bot"}, {"message", "again"}, {"action", "entry"}}};
  // chat_data is a string that itself contains JSON, so the entries are encoded once here and
  // again with the body.
  json::object body{{"cgi_action", "paste"},      {"chat_type", "group"},     {"data_type", "message"},
                    {"new_notice", "message"},    {"title", marker},          {"chat_data", support::Encode(entries)},
                    {"response_after_complete", "off"}};
  expectOK("/request_add_message_no_session", body);

  const std::string key = "PUSH_MSG_ROOM_MESSAGE_SEND_WITH_MESSAGE";
  // The entries' own chats and names; "action" "entry" overrides "paste".
  expectFrame(a, addMessageFrame(aps(key, {"", "Bot", "hello"}), FrameOf{c1, ""}));
  // No chat name: the app title is left out, the sender is the subtitle.
  expectFrame(b, addMessageFrame(aps(key, {"again"}, fmt::format(R"("subtitle":"{}",)", b64("Bot"))),
                                 FrameOf{c2, ""}));
  auto copy = forwardedOnce("/request_add_message_no_session", marker);
  // The copy keeps chat_data as the original string and also carries the parsed entries in
  // ChatDataList, two in this case.
  EXPECT_EQ(copy["chat_data"], json::value(support::Encode(entries)));
  ASSERT_TRUE(copy["ChatDataList"].is_array());
  EXPECT_EQ(copy["ChatDataList"].as_array().size(), 2u);
}

TEST_F(AddMessageTest, SessionlessChatDataThatIsNotJSONIsAnsweredAndDropped) {
  auto a = person();
  std::string marker = UniqueName("broken");
  // Text that can't be parsed still gets an OK answer. The error is logged, and the request is
  // neither delivered nor forwarded.
  expectOK("/request_add_message_no_session", json::object{{"title", marker}, {"chat_data", "not json"}});
  EXPECT_TRUE(server_->WaitForLog("error", "json parse error: chatData:[not json] error:["));
  expectNothingBeforeMarker({&a});
  expectNotForwarded("/request_add_message_no_session", marker);
}

TEST_F(AddMessageTest, SessionlessEmptyListIsAnsweredAndStillForwarded) {
  std::string marker = UniqueName("empty");
  // "[]" parses well and merely has no entries, so unlike broken text it is still passed on.
  expectOK("/request_add_message_no_session", json::object{{"title", marker}, {"chat_data", "[]"}});
  forwardedOnce("/request_add_message_no_session", marker);
}

TEST_F(AddMessageTest, SessionlessFromAnUnlistedAddressIsRefused) {
  // Loopback has the whole of 127/8; the server lists only 127.0.0.1.
  namespace asio = boost::asio;
  namespace http = boost::beast::http;
  using tcp = asio::ip::tcp;
  std::string marker = UniqueName("refused");
  asio::io_context ioc;
  tcp::socket socket(ioc);
  socket.open(tcp::v4());
  socket.bind(tcp::endpoint(asio::ip::make_address("127.0.0.2"), 0));
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port())));
  std::string body = support::Encode(json::object{{"title", marker}, {"chat_data", "[]"}});
  // The request text is a temporary that lives until the end of this statement. That is long
  // enough because asio::write returns only after sending it or failing.
  asio::write(socket, asio::buffer("POST /request_add_message_no_session HTTP/1.1\r\nHost: x\r\n"
                                   "Content-Type: application/json\r\nContent-Length: " +
                                   std::to_string(body.size()) + "\r\n\r\n" + body));
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(socket, buffer, res);
  EXPECT_EQ(res.result_int(), 403);
  EXPECT_EQ(res.body(),
            R"({"error":"not permitted request error: request_ip:[127.0.0.2] allowBatchHost:[[127.0.0.1]]","result":"ng"})");
  // The refusal comes before forwarding, so an unlisted caller can't reach the other servers
  // through this one.
  expectNotForwarded("/request_add_message_no_session", marker);
}

}  // namespace
}  // namespace kestrova::testutil
