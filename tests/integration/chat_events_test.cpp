// The chat-event routes of the real server: who hears of each event, what
// is forwarded to the other servers of the installation (a fake peer
// records it), and what happens to requests that cannot be served.
#include "integration/event_suite.hpp"
#include "support/text.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace kestrova::testutil {
namespace {

using ::testing::HasSubstr;

// A form value as a URL-encoded body carries it.
std::string formEscape(const std::string& text) {
  std::string out;
  // Bytes are read as unsigned char because std::isalnum is undefined for negative values, which a
  // plain char can hold for non-ASCII text. A space becomes %20, not a plus sign, and the list
  // ["u1"] becomes %5B%22u1%22%5D.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// The suite passes itself to its base as the template argument. The two helpers below cover what
// the tests share: sending a form body instead of JSON, and comparing the copy that reached the
// peer with the request.
class ChatEventsTest : public EventSuite<ChatEventsTest> {
 protected:
  // The body is sent as given, so the caller escapes any value that holds reserved characters. A
  // status other than 200 is recorded as a failure but does not stop the test: the reply is still
  // parsed and returned.
  static json::object postForm(const std::string& path, const std::string& body) {
    auto reply = HttpRequest(port(), "POST", path, body, "application/x-www-form-urlencoded");
    EXPECT_EQ(reply.status, 200) << path << " " << reply.body;
    return parseObject(reply.body);
  }

  // The event was forwarded exactly once, with "isForwarded" true and the
  // body's values (exact: nothing else either).
  static void expectForwardedOnce(const std::string& path, const std::string& holding, json::object body,
                                  bool exact = false) {
    auto copy = forwardedOnce(path, holding);
    // An empty copy ends the comparison here; going on would report a mismatch for the body's
    // values one by one.
    if (copy.empty()) return;
    // The body was taken by value, so the added key stays out of the caller's object, which may be
    // used again after this call.
    body["isForwarded"] = true;
    // The exact form compares the whole encoded objects, so one additional key in the copy fails
    // the test. It suits a route whose forwarded shape must equal the request plus "isForwarded".
    if (exact) {
      EXPECT_EQ(support::EncodeMap(copy), support::EncodeMap(body));
      return;
    }
    // Only the body's keys are compared, so the copy may carry others, such as defaults the server
    // filled in. Indexing a key the copy lacks yields null, so a null in the body matches both a
    // null and an absent key.
    for (const auto& kv : body) {
      EXPECT_EQ(copy[kv.key()], kv.value()) << path << " " << kv.key();
    }
  }
};

// --- events told to a chat's members -------------------------------------------

struct MemberRouteCase {
  // Becomes the last part of the test's name, so it must be unique in the list and hold only
  // characters GoogleTest accepts there.
  std::string name;
  std::string path;
  // Expected in brackets at the start of the handler's log line, next to the path. Two cases may
  // share a handler, as the two reaction cases do.
  std::string handler;
  // Body keys besides "session_id" and "chat_id"; {author} is the id of a
  // member who wrote the reacted message, {actor} the actor's.
  std::string extra;
  // The frame the members get; {chat} is the chat id.
  std::string frame;
};

// GoogleTest finds this overload through the type's namespace and prints the case by its name;
// without it a failure would show the parameter as raw bytes.
void PrintTo(const MemberRouteCase& c, std::ostream* os) { *os << c.name; }

class MemberRoutes : public ChatEventsTest, public ::testing::WithParamInterface<MemberRouteCase> {};

// Each case runs with four people: the sender of the request, a member who must hear, a member
// whose setting keeps frames away, and someone outside the chat. The single frame, the silence of
// the others, the forwarded copy and the log line are checked for the same request.
TEST_P(MemberRoutes, MembersButTheActorHearAndTheRequestIsForwardedOnce) {
  const auto& c = GetParam();
  auto actor = person();
  auto other = person();
  auto muted = person();
  auto outsider = person();
  std::string chatID = chat();
  member(chatID, actor.id);
  member(chatID, other.id);
  // The "f" is what sets this member apart from the other two, who are added with the default. It
  // belongs to the chat but must get no frame.
  member(chatID, muted.id, "f");

  // The format text is put together at run time, hence fmt::runtime. The doubled braces come out
  // as the object's own, so an empty extra gives {}. Author and actor are both the actor's id: in
  // ReactionToOwnMessage "message_user_id" therefore equals "sender_id", and members get one frame
  // with no separate notice to an author. Placeholders a case does not use are ignored.
  json::object body = parseObject(fmt::format(fmt::runtime("{{" + c.extra + "}}"), fmt::arg("author", actor.id),
                                              fmt::arg("actor", actor.id)));
  body["session_id"] = actor.session;
  body["chat_id"] = chatID;
  expectOK(post(c.path, body));

  // This frame has to be read before the silence check below, which would otherwise meet it. The
  // other member is listed there again to show that no second frame follows.
  expectFrame(other, fmt::format(fmt::runtime(c.frame), fmt::arg("chat", chatID)));
  expectNothingBeforeMarker({&actor, &muted, &outsider, &other});
  expectForwardedOnce(c.path, chatID, body);
  EXPECT_TRUE(server_->WaitForLog("info", fmt::format("[{}] ----- action type:  {} -----", c.handler, c.path)));
}

// The extra texts have no outer braces, since the test adds them, while the frames carry theirs
// doubled for fmt. "is_entry" selects the outcome: true gives "notify_added_reaction" or mode
// "add", false gives "notify_removed_reaction" or mode "delete". The lambda at the end takes each
// test's name from its case, so one can be run alone by filter, for example by ReadMessage.
INSTANTIATE_TEST_SUITE_P(
    Routes, MemberRoutes,
    ::testing::Values(
        MemberRouteCase{"ReleasedChat", "/released_chat", "onReceiveReleasedChat", "",
                        R"({{"action":"notify_released_chat","chat_id":"{chat}","result":"ok"}})"},
        MemberRouteCase{"ChangeChat", "/change_chat", "onReceiveChangeChat", "",
                        R"({{"action":"notify_change_chat","chat_id":"{chat}","result":"ok"}})"},
        MemberRouteCase{"ReadMessage", "/read_message", "onReceiveReadMessage",
                        R"("message_id":"m5","max_message_id":"m9")",
                        R"({{"action":"notify_read_message","chat_id":"{chat}","max_message_id":"m9","message_id":"m5","result":"ok"}})"},
        MemberRouteCase{"ReactionRemoved", "/modify_reaction", "onReceiveModifyReaction",
                        R"("id":"m1","reaction_id":"r1","is_entry":false,"sender_id":"{actor}","message_user_id":"someone")",
                        R"({{"action":"notify_removed_reaction","chat_id":"{chat}","message_id":"m1","reaction_id":"r1","result":"ok"}})"},
        MemberRouteCase{"ReactionToOwnMessage", "/modify_reaction", "onReceiveModifyReaction",
                        R"("id":"m2","reaction_id":"r2","is_entry":true,"sender_id":"{actor}","message_user_id":"{author}")",
                        R"({{"action":"notify_added_reaction","chat_id":"{chat}","message_id":"m2","reaction_id":"r2","result":"ok"}})"},
        MemberRouteCase{"TopicMessageAdded", "/notify_update_topic_message", "onReceiveNotifyUpdateTopicMessage",
                        R"("message_id":"m3","topic_id":"t1","topic_name":"Plans","is_entry":true)",
                        R"({{"action":"notify_update_topic_message","chat_id":"{chat}","message_id":"m3","mode":"add","result":"ok","topic_id":"t1","topic_name":"Plans"}})"},
        // "topic_name": the given text, also an empty one; null when the
        // request has none.
        MemberRouteCase{"TopicMessageRemoved", "/notify_update_topic_message", "onReceiveNotifyUpdateTopicMessage",
                        R"("message_id":"m4","topic_id":"t1","is_entry":false)",
                        R"({{"action":"notify_update_topic_message","chat_id":"{chat}","message_id":"m4","mode":"delete","result":"ok","topic_id":"t1","topic_name":null}})"},
        MemberRouteCase{"TopicNameEmpty", "/notify_update_topic_message", "onReceiveNotifyUpdateTopicMessage",
                        R"("message_id":"m5","topic_id":"t1","topic_name":"","is_entry":true)",
                        R"({{"action":"notify_update_topic_message","chat_id":"{chat}","message_id":"m5","mode":"add","result":"ok","topic_id":"t1","topic_name":""}})"},
        MemberRouteCase{"TopicNameNull", "/notify_update_topic_message", "onReceiveNotifyUpdateTopicMessage",
                        R"("message_id":"m6","topic_id":"t1","topic_name":null,"is_entry":true)",
                        R"({{"action":"notify_update_topic_message","chat_id":"{chat}","message_id":"m6","mode":"add","result":"ok","topic_id":"t1","topic_name":null}})"}),
    [](const auto& info) { return info.param.name; });

// A request with "isForwarded" true is what a peer server sends. Its members connected here must
// still hear of it, but passing it on again would let two servers hand the same event back and
// forth.
TEST_F(ChatEventsTest, ForwardedCopyIsHandledHereAndNotForwardedAgain) {
  auto actor = person();
  auto other = person();
  std::string chatID = chat();
  member(chatID, actor.id);
  member(chatID, other.id);
  expectOK(post("/read_message", json::object{{"session_id", actor.session},
                                              {"chat_id", chatID},
                                              {"message_id", "1"},
                                              {"max_message_id", "2"},
                                              {"isForwarded", true}}));
  expectFrame(other, fmt::format(R"({{"action":"notify_read_message","chat_id":"{}","max_message_id":"2","message_id":"1","result":"ok"}})",
                                 chatID));
  // Checked after the frame has arrived, when the event is known to have been worked on; checked
  // earlier, the absence of a copy would say little.
  expectNotForwarded("/read_message", chatID);
}

TEST_F(ChatEventsTest, CookieSessionOverridesTheBodys) {
  auto actor = person();
  auto other = person();
  std::string chatID = chat();
  member(chatID, actor.id);
  member(chatID, other.id);
  // The body's session id belongs to nobody, so the event can only succeed through the cookie. If
  // the body won, the session look-up would fail and the other member would hear nothing.
  expectOK(post("/change_chat", json::object{{"session_id", "not-a-session"}, {"chat_id", chatID}},
                {{"Cookie", "chatSid=" + actor.session}}));
  expectFrame(other, fmt::format(R"({{"action":"notify_change_chat","chat_id":"{}","result":"ok"}})", chatID));
  // The actor, known by the cookie, is left out.
  expectNothingBeforeMarker({&actor});
}

// --- reactions to somebody else's message ---------------------------------------

TEST_F(ChatEventsTest, ReactionToAnothersMessageTellsTheAuthorAndTheMembers) {
  // The inserted row names no user, so any row left in the table could change what the author is
  // told. Clearing it first makes the row below the only one.
  exec("DELETE FROM TM_REACTION_NOTICE_SETTING");
  // The two name flags differ so that each can be seen in the notice: show_chat_name 0 turns the
  // body's "Room" into an empty "chat_name", while show_user_name 1 lets "Actor" through.
  exec("INSERT INTO TM_REACTION_NOTICE_SETTING (use_notification, show_icon, show_chat_name, show_user_name) "
       "VALUES (1, 1, 0, 1)");
  auto actor = person();
  auto author = person();
  std::string chatID = chat();
  member(chatID, actor.id);
  member(chatID, author.id);
  // The author differs from the sender, which is what brings the extra "notify_reaction" frame. As
  // a member of the chat, the author also gets the ordinary "notify_added_reaction", so two frames
  // are due.
  json::object body{{"session_id", actor.session}, {"chat_id", chatID},   {"id", "m7"},
                    {"reaction_id", "r7"},          {"is_entry", true},   {"sender_id", actor.id},
                    {"sender_name", "Actor"},       {"chat_name", "Room"}, {"chat_type", "group"},
                    {"message_user_id", author.id}};
  expectOK(post("/modify_reaction", body));
  // Two deliveries that run side by side: either frame may come first.
  std::vector<std::string> got;
  for (int i = 0; i < 2; ++i) {
    auto frame = author.ws->Read();
    ASSERT_TRUE(frame);
    got.push_back(*frame);
  }
  // Sorting removes the dependence on arrival order. The expected list is written in sorted order
  // already: the texts first differ after "notify_", where "added" comes before "reaction".
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{
                     fmt::format(R"({{"action":"notify_added_reaction","chat_id":"{}","message_id":"m7","reaction_id":"r7","result":"ok"}})", chatID),
                     fmt::format(R"({{"action":"notify_reaction","chat_id":"{}","chat_name":"","chat_type":"group","reaction_id":"r7","result":"ok","user_name":"Actor"}})", chatID)}));
  expectNothingBeforeMarker({&actor});
  expectForwardedOnce("/modify_reaction", chatID, body);
  // Leaves the table empty for the tests that follow. A failed ASSERT above returns before this
  // line, so a test that depends on the table clears it at its own start as well.
  exec("DELETE FROM TM_REACTION_NOTICE_SETTING");
}

TEST_F(ChatEventsTest, ReactionWhoseAuthorSettingsCannotBeReadStopsTheEvent) {
  // With no row in the table the look-up for the reaction's author fails. That stops the whole
  // event: the other member, who needs no such setting, is not told either, and no copy goes to
  // the peer. The request is still answered "ok".
  exec("DELETE FROM TM_REACTION_NOTICE_SETTING");
  auto actor = person();
  auto author = person();
  auto other = person();
  std::string chatID = chat();
  member(chatID, actor.id);
  member(chatID, author.id);
  member(chatID, other.id);
  expectOK(post("/modify_reaction", json::object{{"session_id", actor.session},
                                                 {"chat_id", chatID},
                                                 {"id", "m8"},
                                                 {"reaction_id", "r8"},
                                                 {"is_entry", true},
                                                 {"sender_id", actor.id},
                                                 {"message_user_id", author.id}}));
  // Waiting for the error first shows that the event has reached its failure; only then do the
  // checks for silence and for no forwarded copy mean something.
  EXPECT_TRUE(server_->WaitForLog(
      "error", fmt::format("failed to fetch the reaction to be notified: chatID:[{}] ReactedUserID[{}]", chatID, author.id)));
  expectNothingBeforeMarker({&author, &other});
  expectNotForwarded("/modify_reaction", chatID);
}

// --- events addressed to named users ---------------------------------------------

TEST_F(ChatEventsTest, InvitationReachesTheNamedUsersFromJsonAndFromAFormList) {
  // Nobody is made a member of either chat here: the recipients come from "user_id" alone. The
  // actor and the bystander are not named there and must hear nothing.
  auto actor = person();
  auto a = person();
  auto b = person();
  auto bystander = person();
  std::string viaJson = chat();
  expectOK(post("/invite_chat", json::object{{"session_id", actor.session},
                                             {"chat_id", viaJson},
                                             {"chat_name", json::array{"Room"}},
                                             {"state", "joined"},
                                             {"user_id", json::array{a.id, b.id}}}));
  // A second chat id keeps the two requests apart, in the frames and when the peer's copy of the
  // first one is looked up.
  std::string viaForm = chat();
  // In a form the list travels as the text of a JSON array inside one value. Its brackets, quotes
  // and commas have to be escaped; the other values are inserted as they are and must hold no
  // reserved characters.
  std::string list = support::Encode(json::array{a.id, b.id});
  expectOK(postForm("/invite_chat", fmt::format("session_id={}&chat_id={}&state=requested&new_notice=invite&chat_name=Room&user_id={}",
                                                actor.session, viaForm, formEscape(list))));
  for (auto* p : {&a, &b}) {
    // The two requests are worked on side by side: either may come first.
    std::vector<std::string> got;
    for (int i = 0; i < 2; ++i) {
      auto frame = p->ws->Read();
      ASSERT_TRUE(frame);
      got.push_back(*frame);
    }
    std::sort(got.begin(), got.end());
    // The form request has "new_notice" and state "requested", so its frame adds that field and an
    // "aps" part with the chat name in Base64. The JSON request has neither a notice nor that
    // state, and its frame leaves both out. This list is sorted like the received one, so its
    // written order does not matter.
    std::vector<std::string> want{
        fmt::format(R"({{"action":"notify_invite_chat","chat_id":"{}","chat_type":"group","result":"ok","state":"joined"}})", viaJson),
        fmt::format(R"({{"action":"notify_invite_chat","aps":{{"loc-args":["{}"],"loc-key":"PUSH_MSG_ROOM_INVITE"}},"chat_id":"{}","chat_type":"group","new_notice":"invite","result":"ok","state":"requested"}})",
                    support::Base64Encode("Room"), viaForm)};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
  }
  expectNothingBeforeMarker({&actor, &bystander});
  // The request had no "new_notice", yet the forwarded copy must hold it as an empty string.
  // "chat_name" must keep the array form it was sent in.
  expectForwardedOnce("/invite_chat", viaJson,
                      json::object{{"session_id", actor.session},
                                   {"chat_id", viaJson},
                                   {"chat_name", json::array{"Room"}},
                                   {"state", "joined"},
                                   {"new_notice", ""},
                                   {"user_id", json::array{a.id, b.id}}});
}

TEST_F(ChatEventsTest, ContactStateCarriesTheBodysUserIDOrNothing) {
  // Two keys differ only in spelling: "user_id" lists who is told, while "UserID" is the id the
  // frame shows as its own "user_id". The second request omits "UserID" and "new_notice"; the
  // first then appears as an empty string, the second not at all.
  auto actor = person();
  auto a = person();
  expectOK(post("/change_state_contact", json::object{{"session_id", actor.session},
                                                      {"UserID", actor.id},
                                                      {"state", "accepted"},
                                                      {"new_notice", "contact_ok"},
                                                      {"user_id", json::array{a.id}}}));
  expectFrame(a, fmt::format(R"({{"action":"notify_state_contact","new_notice":"contact_ok","result":"ok","state":"accepted","user_id":"{}"}})",
                             actor.id));
  expectOK(post("/change_state_contact",
                json::object{{"session_id", actor.session}, {"state", "deleted"}, {"user_id", json::array{a.id}}}));
  // This text does not go through fmt, so its braces are single.
  expectFrame(a, R"({"action":"notify_state_contact","result":"ok","state":"deleted","user_id":""})");
  EXPECT_TRUE(server_->WaitForLog("info", "[/change_state_contact] failed to get \"chatSid\" from cookie: error:["));
}

TEST_F(ChatEventsTest, AcceptanceReachesTheNamedUsers) {
  auto actor = person();
  auto a = person();
  std::string chatID = chat();
  // The actor is named in "user_id" and must get the frame too. Unlike the member routes, this one
  // does not leave out whoever sent the request.
  json::object body{{"session_id", actor.session},
                    {"chat_id", chatID},
                    {"chat_name", "Room"},
                    {"chat_type", "group"},
                    {"user_id", json::array{a.id, actor.id}}};
  expectOK(post("/request_accepted_chat", body));
  for (auto* p : {&a, &actor}) {
    expectFrame(*p, fmt::format(R"({{"action":"notify_accepted_chat","chat_id":"{}","chat_type":"group","result":"ok"}})", chatID));
  }
  expectForwardedOnce("/request_accepted_chat", chatID, body);
  // This route logs the missing cookie's error text alone.
  EXPECT_TRUE(server_->WaitForLog("info", "[/request_accepted_chat] http: named cookie not present"));
}

TEST_F(ChatEventsTest, JoinRequestReachesTheChatsManagers) {
  auto actor = person();
  auto manager = person();
  auto plain = person();
  std::string chatID = chat();
  // The fourth argument "m" makes this member a manager, while the plain member has the defaults.
  // Only the former may hear of the join request.
  member(chatID, manager.id, "o", "m");
  member(chatID, plain.id);
  // Chat id and name are sent as one-element arrays. The frame shows the id as a plain string,
  // whereas the forwarded copy must still hold the arrays. "UserID" supplies the frame's
  // "user_id".
  json::object body{{"session_id", actor.session},
                    {"UserID", actor.id},
                    {"chat_id", json::array{chatID}},
                    {"chat_name", json::array{"Room"}},
                    {"state", "requested"}};
  expectOK(post("/change_state_chat", body));
  expectFrame(manager, fmt::format(R"({{"action":"notify_state_chat","aps":{{"loc-args":["{}"],"loc-key":"PUSH_MSG_ROOM_REQUEST"}},"chat_id":"{}","chat_type":"group","result":"ok","state":"requested","user_id":"{}"}})",
                                   support::Base64Encode("Room"), chatID, actor.id));
  expectNothingBeforeMarker({&plain, &actor});
  expectForwardedOnce("/change_state_chat", chatID, body);
}

// --- message state ---------------------------------------------------------------

TEST_F(ChatEventsTest, MessageStateTellsEachChatsMembersOnce) {
  auto actor = person();
  auto inFirst = person();
  auto inSecond = person();
  std::string first = chat(), second = chat();
  // The actor belongs to both chats, so its silence below shows that the sender is left out of
  // each of them, not merely that it was no member.
  for (auto* c : {&first, &second}) member(*c, actor.id);
  member(first, inFirst.id);
  member(second, inSecond.id);
  // "chat_data" is a string holding JSON, not an array in the body. Its entries are grouped by
  // chat in their order: the first chat gets "10" and "11" in one frame although the second chat's
  // "20" stands between them, and the entry with an empty id is dropped.
  std::string chatData = support::Encode(json::array{json::object{{"chat_id", first}, {"id", "10"}},
                                                     json::object{{"chat_id", second}, {"id", "20"}},
                                                     json::object{{"chat_id", first}, {"id", "11"}},
                                                     json::object{{"chat_id", first}, {"id", ""}}});
  expectOK(post("/change_message_state",
                json::object{{"session_id", actor.session}, {"chat_data", chatData}, {"type", "modify"}}));
  expectFrame(inFirst, fmt::format(R"({{"result":"ok","action":"notify_change_state_message","chat_id":"{}","message_ids":["10","11"],"type":"modify","from_user_id":"{}"}})",
                                   first, actor.id));
  expectFrame(inSecond, fmt::format(R"({{"result":"ok","action":"notify_change_state_message","chat_id":"{}","message_ids":["20"],"type":"modify","from_user_id":"{}"}})",
                                    second, actor.id));
  // Both recipients are listed again: a frame per entry instead of per chat would show up here as
  // a second one for the first chat.
  expectNothingBeforeMarker({&actor, &inFirst, &inSecond});
  // Forwarded in its own shape: the other server groups "chat_data" again.
  expectForwardedOnce("/change_message_state", first,
                      json::object{{"session_id", actor.session}, {"chat_data", chatData}, {"type", "modify"}}, true);
}

TEST_F(ChatEventsTest, MessageStateWithChatDataNotAnArrayTellsNobody) {
  auto actor = person();
  auto other = person();
  std::string chatID = chat();
  member(chatID, actor.id);
  member(chatID, other.id);
  // A single object is valid JSON but not the array the route expects. The request is answered
  // "ok" all the same, and the failure shows only in the log.
  std::string chatData = support::Encode(json::object{{"chat_id", chatID}, {"id", "1"}});
  expectOK(post("/change_message_state",
                json::object{{"session_id", actor.session}, {"chat_data", chatData}, {"type", "delete"}}));
  EXPECT_TRUE(server_->WaitForLog("error", fmt::format("json parse error: chatData:[{}] error:[", chatData)));
  expectNothingBeforeMarker({&other});
  expectNotForwarded("/change_message_state", chatID);
}

// --- requests that cannot be served ------------------------------------------------

TEST_F(ChatEventsTest, BindingFailureIsAnsweredNG) {
  // A number where a string is expected fails while the parameters are read, before any session or
  // chat is looked up. The sender therefore gets "ng" with the reason, unlike the later failures
  // in the tests below, which are answered "ok" and logged.
  auto reply = post("/change_chat", json::object{{"session_id", "s"}, {"chat_id", 5}});
  EXPECT_EQ(S(reply["result"]), "ng");
  EXPECT_THAT(S(reply["error"]), HasSubstr("failed to parse request parameters: error:["));
  EXPECT_THAT(S(reply["error"]), HasSubstr("the raw data that failed to parse is as follows"));
  EXPECT_TRUE(server_->WaitForLog("error", "[/change_chat] ["));
}

TEST_F(ChatEventsTest, UnknownSessionIsLoggedAndNothingIsSentOrForwarded) {
  auto member1 = person();
  std::string chatID = chat();
  member(chatID, member1.id);
  expectOK(post("/released_chat", json::object{{"session_id", "no-such-session"}, {"chat_id", chatID}}));
  // The expected text stops after "no-such-", so only this much of the session id is required in
  // the log.
  EXPECT_TRUE(server_->WaitForLog("error", "failed to fetch session information: sessionID:[no-such-"));
  expectNothingBeforeMarker({&member1});
  expectNotForwarded("/released_chat", chatID);
}

TEST_F(ChatEventsTest, FailedLookUpsAreLoggedWithTheRoutesMessages) {
  auto actor = person();
  // A missing key, unlike one of the wrong type, passes the reading of parameters and counts as
  // empty. The event then fails at its look-up: no chat id gives "chatID:[]", and no "user_id"
  // gives "userIDs:[[]]", where the inner brackets are the empty list itself.
  expectOK(post("/change_chat", json::object{{"session_id", actor.session}}));
  EXPECT_TRUE(server_->WaitForLog("error", "failed to fetch the chat members to be notified: chatID:[]"));
  expectOK(post("/invite_chat", json::object{{"session_id", actor.session}, {"chat_id", "c"}}));
  EXPECT_TRUE(server_->WaitForLog("error", "failed to get information to be notified: userIDs:[[]]"));
}

// --- the session-less read notification -------------------------------------------

TEST_F(ChatEventsTest, ReadWithoutSessionTellsEveryMemberIncludingTheReader) {
  auto reader = person();
  auto other = person();
  std::string chatID = chat();
  member(chatID, reader.id);
  member(chatID, other.id);
  // The session id matches no session, which would stop the ordinary read route. Here it is not
  // needed, and with no actor known there is nobody to leave out, so the reader gets the same
  // frame as the other member.
  json::object body{{"session_id", "unknown"}, {"chat_id", chatID}, {"message_id", "4"}, {"max_message_id", "4"}};
  expectOK(post("/read_message_no_session", body));
  std::string frame =
      fmt::format(R"({{"action":"notify_read_message","chat_id":"{}","max_message_id":"4","message_id":"4","result":"ok"}})", chatID);
  expectFrame(reader, frame);
  expectFrame(other, frame);
  expectForwardedOnce("/read_message_no_session", chatID, body);
  EXPECT_TRUE(server_->WaitForLog("info", "[onReceiveReadMessageNoSession] ----- action type:  /read_message_no_session -----"));
}

TEST_F(ChatEventsTest, ReadWithoutSessionFromAnUnlistedHostIsRefused) {
  // The marker comes from this unlisted host too: the routes of the main
  // application are opened to anyone, which leaves this one closed.
  ServerOptions options;
  options.node = json::object{{"allowBatchHost", json::array{"10.1.2.3"}}, {"event_routes_from", "anyone"}};
  // A second server on the suite's database, with its own host list. The person below connects to
  // its port, because a socket on the suite's usual server would not show what this one sends.
  TestServer strict(db_->Params(), options);
  ASSERT_TRUE(strict.Ready()) << strict.Stderr();
  auto p = person({}, strict.Port());
  std::string chatID = chat();
  member(chatID, p.id);
  // The header names the listed address, but the request comes from 127.0.0.1. The refusal must
  // report that connection address, so a header the sender writes itself does not open the route.
  auto reply = HttpRequest(strict.Port(), "POST", "/read_message_no_session",
                           support::Encode(json::object{{"chat_id", chatID}}), "application/json",
                           {{"X-Forwarded-For", "10.1.2.3"}});
  EXPECT_EQ(reply.status, 403);
  EXPECT_EQ(reply.body,
            R"({"error":"not permitted request error: request_ip:[127.0.0.1] allowBatchHost:[[10.1.2.3]]","result":"ng"})");
  expectNothingBeforeMarker({&p}, strict.Port());
}

}  // namespace
}  // namespace kestrova::testutil
