// The chat-event notifiers against real member rows: which sockets get
// which frame, and which pushes are asked for (through the recording push
// sender, in this process).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <memory>

#include "chat/chat_notifiers.hpp"
#include "chat/message_notifiers.hpp"
#include "db/db_fixture.hpp"
#include "registry/registry.hpp"
#include "support/text.hpp"
#include "tasks/task_pool.hpp"
#include "testutil/drain.hpp"
#include "testutil/recording_push_sender.hpp"
#include "testutil/recording_socket.hpp"
#include "testutil/registry_seed.hpp"
#include "testutil/services.hpp"

namespace kestrova::chat {
namespace {

using namespace std::chrono_literals;
using testutil::RecordedPush;
using testutil::RecordingSocket;

// Text that does not parse fails the test with that text in the message, but the test goes on and
// gets an empty object. A value that parses but is not an object also comes back empty, so the
// caller's comparison is what reports it.
json::object parse(const std::string& text) {
  auto [v, err] = support::Parse(text);
  EXPECT_FALSE(err) << text;
  return v.is_object() ? v.get_object() : json::object{};
}

// The tests share one order: add rows and open sockets, call a notifier, settle(), then read what
// the sockets and the push sender recorded. Reading before settle() would race with the workers,
// and a check that nothing was sent could pass too early.
class ChatNotifiers : public db::test::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    // A skip raised in the base SetUp only returns from that function, so the derived one has to
    // test for it before going on.
    if (IsSkipped()) return;
    // The acting user is a session value without a database row. A test that needs the actor to be
    // reachable adds one with user("actor").
    actor_.UserID = Id("actor");
  }

  // Waits until every delivery and push started so far has run: the one
  // default worker reaches a marker, then every push worker at once holds
  // one, which no push started earlier can still be running beside.
  void settle() {
    // The default worker is waited for before the push pool, so that a push started by one of its
    // tasks is already in that pool when it is drained. The time limit turns a stuck worker into a
    // failure instead of a hang. ASSERT leaves only this helper, not the calling test.
    std::promise<void> done;
    services_.Tasks().Start([&done] { done.set_value(); });
    ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
    testutil::Drain(services_.Tasks().Push());
  }

  // A user in the database with one live session of the iOS app (token
  // "<name>_tok") and, in the registry, one open socket.
  std::shared_ptr<RecordingSocket> user(const std::string& name) {
    // The names all derive from one word: user("m1") gives the session Id("m1_s"), the token
    // Id("m1_tok") and the socket Id("m1_sock"). No chat membership is added, so tests about chats
    // must call AddMember as well.
    AddUser(Id(name));
    AddSession({.userID = Id(name),
                .sessionID = Id(name + "_s"),
                .sessData = SessData("KestrovaiOS/6.8"),
                .deviceToken = Id(name + "_tok"),
                .pushNotification = "1"});
    registry::WriteView view;
    return testutil::SeedSocket(
        view, {.user = Id(name), .session = Id(name + "_s"), .socket = Id(name + "_sock")});
  }

  // Parses the recorded texts anew on each call and returns copies. Comparing the parsed objects
  // leaves key order out of the check, while a missing or extra key still fails.
  static std::vector<json::object> frames(const RecordingSocket& socket) {
    std::vector<json::object> out;
    for (const auto& text : socket.Texts()) out.push_back(parse(text));
    return out;
  }

  // One entry is one push request, which may carry several device tokens, so the size of this list
  // does not count devices. Tests that expect no push on any platform use pushes_->Count()
  // instead.
  std::vector<RecordedPush> iosPushes() const {
    std::vector<RecordedPush> out;
    for (auto& p : pushes_->Pushes()) {
      if (p.platform == RecordedPush::Platform::IOS) out.push_back(p);
    }
    return out;
  }

  // Keeps the order of the targets in the push. A test with several targets sorts the result
  // before comparing.
  std::vector<std::string> tokens(const RecordedPush& push) const {
    std::vector<std::string> out;
    for (const auto& t : push.iosTargets) out.push_back(t.DeviceToken);
    return out;
  }

  // Clears the table first, so that exactly one row of installation defaults is left whatever was
  // there before. The arguments go into the row as the numbers 0 or 1.
  void setReactionDefaults(int use, int icon, int chatName, int userName) {
    Exec("DELETE FROM TM_REACTION_NOTICE_SETTING");
    Exec(fmt::format(
        "INSERT INTO TM_REACTION_NOTICE_SETTING (use_notification, show_icon, show_chat_name, "
        "show_user_name) VALUES ({}, {}, {}, {})",
        use, icon, chatName, userName));
  }

  // Must stay declared before services_: members are initialised in declaration order, and the
  // initialiser of services_ reads this pointer.
  std::shared_ptr<testutil::RecordingPushSender> pushes_ =
      std::make_shared<testutil::RecordingPushSender>();
  // settle() depends on there being a single default worker. With two, the marker could finish on
  // one while an earlier delivery was still running on the other.
  testutil::TestServices services_{pushes_, testutil::OneDefaultWorker()};
  db::Session actor_;
};

// --- chat state: join requests go to each chat's managers -------------------

TEST_F(ChatNotifiers, JoinRequestTellsEachChatsManagersAndPushesTheChatName) {
  AddChat(Id("c1"));
  AddChat(Id("c2"));
  auto m1 = user("m1");
  auto m2 = user("m2");
  auto member = user("member");
  // The last argument makes the member a manager, and the one before it is the notification
  // choice. "member" below is added with neither, so it has an open socket in c1 but must hear
  // nothing.
  AddMember(Id("c1"), Id("m1"), "o", "m");
  AddMember(Id("c2"), Id("m2"), "o", "m");
  AddMember(Id("c1"), Id("member"));

  ChangeStateChatNotifyParameter request;
  request.UserID = Id("asker");
  // The two lists run in parallel: the name at an index belongs to the chat at the same index.
  request.ChatIDList.Values = {Id("c1"), Id("c2")};
  // The quote and the umlaut show that names pass through unharmed. The frame carries them in
  // Base64, so Room "A" becomes Um9vbSAiQSI=, while the push is given the plain text.
  request.ChatNameList.Values = {"Room \"A\"", "Räume"};
  request.State = "requested";
  SendNotifyChangeStateChat(services_.Pushes(), request, actor_);
  settle();

  struct Expect {
    std::shared_ptr<RecordingSocket> socket;
    std::string chat, name;
  };
  for (const auto& e : {Expect{m1, Id("c1"), "Room \"A\""}, Expect{m2, Id("c2"), "Räume"}}) {
    auto got = frames(*e.socket);
    // Exactly one frame for each manager also proves that the manager of c1 hears nothing about
    // c2, and the other way round.
    ASSERT_EQ(got.size(), 1u) << e.chat;
    json::object want{
        {"action", "notify_state_chat"},
        {"result", "ok"},
        {"user_id", Id("asker")},
        {"chat_id", e.chat},
        {"chat_type", "group"},
        {"state", "requested"},
        {"aps", json::object{{"loc-key", "PUSH_MSG_ROOM_REQUEST"},
                             {"loc-args", json::array{support::Base64Encode(e.name)}}}}};
    EXPECT_EQ(got[0], want) << support::Encode(got[0]);
  }
  EXPECT_TRUE(member->Texts().empty());

  auto sent = iosPushes();
  ASSERT_EQ(sent.size(), 2u);
  // Keyed by chat, because the order in which the two pushes are recorded is not fixed. If one
  // chat were missing, operator[] would supply an empty record and the comparisons below would
  // fail without a crash.
  std::map<std::string, RecordedPush> byChat;
  for (auto& p : sent) byChat[p.params.ChatID] = p;
  EXPECT_EQ(byChat[Id("c1")].key, "PUSH_MSG_ROOM_REQUEST");
  EXPECT_EQ(byChat[Id("c1")].locArgs, std::vector<std::string>{"Room \"A\""});
  EXPECT_EQ(tokens(byChat[Id("c1")]), std::vector<std::string>{Id("m1_tok")});
  // The sender of the push is the user of the session, here "actor", whereas user_id in the frame
  // comes from the request, here "asker".
  EXPECT_EQ(byChat[Id("c1")].senderUserID, Id("actor"));
  EXPECT_EQ(byChat[Id("c1")].params.ChatType, "group");
  EXPECT_EQ(byChat[Id("c2")].locArgs, std::vector<std::string>{"Räume"});
  EXPECT_EQ(tokens(byChat[Id("c2")]), std::vector<std::string>{Id("m2_tok")});
}

TEST_F(ChatNotifiers, JoinRequestWithFewerNamesThanChatsAnnouncesTheRestWithoutName) {
  AddChat(Id("c1"));
  AddChat(Id("c2"));
  auto m2 = user("m2");
  user("m1");
  AddMember(Id("c1"), Id("m1"), "o", "m");
  AddMember(Id("c2"), Id("m2"), "o", "m");

  ChangeStateChatNotifyParameter request;
  request.ChatIDList.Values = {Id("c1"), Id("c2")};
  // One name for two chats: index 0 serves c1 and index 1 is past the end. The second chat must
  // still be announced, with its one argument kept but blank, and not be dropped or given the
  // first chat's name.
  request.ChatNameList.Values = {"only the first"};
  request.State = "requested";
  SendNotifyChangeStateChat(services_.Pushes(), request, actor_);
  settle();

  auto got = frames(*m2);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["aps"],
            (json::object{{"loc-key", "PUSH_MSG_ROOM_REQUEST"}, {"loc-args", json::array{""}}}));
  // Without this flag the loop would pass silently if no push for c2 had been recorded at all.
  bool found = false;
  for (auto& p : iosPushes()) {
    if (p.params.ChatID != Id("c2")) continue;
    found = true;
    EXPECT_EQ(p.locArgs, std::vector<std::string>{""});
  }
  EXPECT_TRUE(found);
}

TEST_F(ChatNotifiers, OtherChatStatesSendFramesWithoutApsAndNoPush) {
  AddChat(Id("c1"));
  auto m1 = user("m1");
  AddMember(Id("c1"), Id("m1"), "o", "m");

  ChangeStateChatNotifyParameter request;
  request.UserID = Id("joined");
  request.ChatIDList.Values = {Id("c1")};
  request.ChatNameList.Values = {"Room"};
  // A state other than "requested" still reaches the managers' sockets, but the name given above
  // appears nowhere in the frame, since it is carried only by aps.
  request.State = "accepted";
  request.NewNotice = "member_add";
  SendNotifyChangeStateChat(services_.Pushes(), request, actor_);
  settle();

  auto got = frames(*m1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (json::object{{"action", "notify_state_chat"},
                                  {"result", "ok"},
                                  {"user_id", Id("joined")},
                                  {"chat_id", Id("c1")},
                                  {"chat_type", "group"},
                                  {"state", "accepted"},
                                  {"new_notice", "member_add"}}));
  // Counts pushes of all platforms, so this is stricter than an empty iosPushes().
  EXPECT_EQ(pushes_->Count(), 0u);
}

TEST_F(ChatNotifiers, ChatWithoutReachableManagersIsSkippedAndTheOthersStillHear) {
  AddChat(Id("nomanager"));
  AddChat(Id("c2"));
  auto m2 = user("m2");
  AddMember(Id("c2"), Id("m2"), "o", "m");
  // A manager who only wants mentions is not told of requests.
  user("quiet");
  AddMember(Id("nomanager"), Id("quiet"), "m", "m");

  ChangeStateChatNotifyParameter request;
  // The chat with nobody to tell comes first on purpose: a notifier that stopped there instead of
  // moving on would never reach c2.
  request.ChatIDList.Values = {Id("nomanager"), Id("c2")};
  request.ChatNameList.Values = {"a", "b"};
  request.State = "requested";
  SendNotifyChangeStateChat(services_.Pushes(), request, actor_);
  settle();

  ASSERT_EQ(frames(*m2).size(), 1u);
  EXPECT_EQ(frames(*m2)[0]["chat_id"], json::value(Id("c2")));
  ASSERT_EQ(iosPushes().size(), 1u);
  EXPECT_EQ(iosPushes()[0].params.ChatID, Id("c2"));
}

// --- contact state and invitations: named users ------------------------------

struct NamedCase {
  // The flag "pushes" decides two expectations at once: whether the frame has an aps object and
  // whether a push is recorded.
  std::string name;
  std::string state;
  std::string newNotice;
  bool pushes;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in its output
// instead of the raw bytes of the struct.
void PrintTo(const NamedCase& c, std::ostream* os) { *os << c.name; }

// Each TEST_P body below runs once for each listed case, on a fixture of its own, so two bodies
// and four cases make eight tests.
class NamedUserEvents : public ChatNotifiers, public ::testing::WithParamInterface<NamedCase> {};

TEST_P(NamedUserEvents, ContactStateFramesAndRequestPush) {
  const auto& c = GetParam();
  auto a = user("a");
  // For named users the caller looks up the targets and hands them over, while the chat state
  // notifier finds the managers itself. The lookup has to come after user(), or there is nobody to
  // find.
  auto [targets, err] = fanout::FetchNotifyTargets({Id("a")}, false, {});
  ASSERT_FALSE(err) << err.Error();

  ChangeStateContactNotifyParameter request;
  request.UserID = Id("from");
  // Both values become arguments of the message, in this order.
  request.UserName.Values = {"Ann", "Ann Example"};
  request.ContactState = c.state;
  request.NewNotice = c.newNotice;
  ASSERT_FALSE(SendNotifyChangeStateContact(services_.Pushes(), targets, request, actor_));
  settle();

  json::object want{{"action", "notify_state_contact"},
                    {"result", "ok"},
                    {"user_id", Id("from")},
                    {"state", c.state}};
  // Without a notice the key is left out of the frame altogether. It is not sent as an empty
  // string.
  if (!c.newNotice.empty()) want["new_notice"] = c.newNotice;
  if (c.pushes) {
    // The frame holds the arguments in Base64, "Ann" as QW5u, while the push checked further down
    // holds them as plain text.
    want["aps"] = json::object{{"loc-key", "PUSH_MSG_CONTACT_REQUEST"},
                               {"loc-args", json::array{support::Base64Encode("Ann"),
                                                        support::Base64Encode("Ann Example")}}};
  }
  ASSERT_EQ(frames(*a).size(), 1u);
  EXPECT_EQ(frames(*a)[0], want);

  auto sent = iosPushes();
  ASSERT_EQ(sent.size(), c.pushes ? 1u : 0u);
  if (c.pushes) {
    EXPECT_EQ(sent[0].key, "PUSH_MSG_CONTACT_REQUEST");
    EXPECT_EQ(sent[0].locArgs, (std::vector<std::string>{"Ann", "Ann Example"}));
    EXPECT_EQ(tokens(sent[0]), std::vector<std::string>{Id("a_tok")});
    EXPECT_EQ(sent[0].senderUserID, Id("actor"));
    EXPECT_EQ(sent[0].params.NewNoticeType, c.newNotice);
    // A contact event belongs to no chat, so the push must not name one.
    EXPECT_EQ(sent[0].params.ChatID, "");
  }
}

TEST_P(NamedUserEvents, InvitationFramesAndInvitePush) {
  const auto& c = GetParam();
  auto a = user("a");
  auto b = user("b");
  auto [targets, err] = fanout::FetchNotifyTargets({Id("a"), Id("b")}, false, {});
  ASSERT_FALSE(err) << err.Error();

  InviteChatNotifyParameter request;
  request.ChatID = Id("room");
  request.ChatName.Values = {"Project room"};
  request.ChatState = c.state;
  request.NewNotice = c.newNotice;
  ASSERT_FALSE(SendNotifyInviteChat(services_.Pushes(), targets, request, actor_));
  settle();

  json::object want{{"action", "notify_invite_chat"},
                    {"result", "ok"},
                    {"chat_id", Id("room")},
                    {"state", c.state},
                    {"chat_type", "group"}};
  if (!c.newNotice.empty()) want["new_notice"] = c.newNotice;
  if (c.pushes) {
    want["aps"] = json::object{{"loc-key", "PUSH_MSG_ROOM_INVITE"},
                               {"loc-args", json::array{support::Base64Encode("Project room")}}};
  }
  for (auto* s : {a.get(), b.get()}) {
    ASSERT_EQ(frames(*s).size(), 1u);
    EXPECT_EQ(frames(*s)[0], want);
  }
  auto sent = iosPushes();
  // Both invited users share a single push request with two tokens, so one record is expected here
  // and not two.
  ASSERT_EQ(sent.size(), c.pushes ? 1u : 0u);
  if (c.pushes) {
    EXPECT_EQ(sent[0].key, "PUSH_MSG_ROOM_INVITE");
    EXPECT_EQ(sent[0].locArgs, std::vector<std::string>{"Project room"});
    auto got = tokens(sent[0]);
    // The order of targets within a push is not part of what is promised, so the tokens are sorted
    // before they are compared.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{Id("a_tok"), Id("b_tok")}));
    EXPECT_EQ(sent[0].params.ChatID, Id("room"));
    EXPECT_EQ(sent[0].params.ChatType, "group");
  }
}

// The cases vary state and notice separately. "Requested" pushes with or without a notice, and
// "Refused" shows that a notice alone does not cause a push. The case names become part of the
// test names, so they must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(States, NamedUserEvents,
                         ::testing::Values(NamedCase{"Requested", "requested", "", true},
                                           NamedCase{"RequestedWithNotice", "requested",
                                                     "contact_add", true},
                                           NamedCase{"Accepted", "accepted", "", false},
                                           NamedCase{"Refused", "refused", "notice", false}),
                         [](const auto& info) { return info.param.name; });

TEST_F(ChatNotifiers, ContactRequestWithoutNamesSendsNullArguments) {
  auto a = user("a");
  auto [targets, err] = fanout::FetchNotifyTargets({Id("a")}, false, {});
  ASSERT_FALSE(err) << err.Error();
  ChangeStateContactNotifyParameter request;
  request.ContactState = "requested";
  ASSERT_FALSE(SendNotifyChangeStateContact(services_.Pushes(), targets, request, actor_));
  settle();
  ASSERT_EQ(frames(*a).size(), 1u);
  // With no names at all, the frame has null for loc-args, not an empty array, and the push gets
  // an empty list. This differs from a join request with a missing chat name, which keeps one
  // blank argument.
  EXPECT_EQ(frames(*a)[0]["aps"],
            (json::object{{"loc-key", "PUSH_MSG_CONTACT_REQUEST"}, {"loc-args", nullptr}}));
  ASSERT_EQ(iosPushes().size(), 1u);
  EXPECT_TRUE(iosPushes()[0].locArgs.empty());
}

// --- message state ------------------------------------------------------------

struct MessageStateCase {
  // "type" is what the caller passes in and "sent" is what the frame must say. The two differ for
  // values the notifier does not take over as they are.
  std::string name;
  std::string type;
  std::string sent;
};

void PrintTo(const MessageStateCase& c, std::ostream* os) { *os << c.name; }

class MessageState : public ChatNotifiers,
                     public ::testing::WithParamInterface<MessageStateCase> {};

TEST_P(MessageState, OneFramePerChatToItsMembersButTheActor) {
  AddChat(Id("c1"));
  AddChat(Id("c2"));
  // The actor is a member of both chats and has an open socket, so its empty list at the end
  // proves that it was left out and not merely unreachable.
  auto actor = user("actor");
  auto a = user("a");
  auto b = user("b");
  auto c = user("c");
  for (auto who : {"actor", "a", "b"}) AddMember(Id("c1"), Id(who));
  for (auto who : {"actor", "c"}) AddMember(Id("c2"), Id(who));

  // The IDs of c1 are out of order to show that the given order is kept. The last entry has no
  // messages and no chat row, and it must neither produce a frame nor disturb the other two.
  MessageDataMap messages{{Id("c1"), {"m2", "m1"}}, {Id("c2"), {"m3"}}, {Id("empty"), {}}};
  SendNotifyChangeMessageState("sess", messages, "[...]", GetParam().type, false, actor_);
  settle();

  // These frames are compared as raw text, so key order and the absence of spaces count too.
  // Doubled braces are fmt's way to write a single one, and "ids" is inserted as ready JSON such
  // as ["m2","m1"], without quotes around it.
  auto expected = [&](const std::string& chat, const std::string& ids) {
    return fmt::format(
        R"({{"result":"ok","action":"notify_change_state_message","chat_id":"{}","message_ids":{},"type":"{}","from_user_id":"{}"}})",
        chat, ids, GetParam().sent, Id("actor"));
  };
  // A list of one element: two changed messages in the same chat arrive together in one frame.
  EXPECT_EQ(a->Texts(), std::vector<std::string>{expected(Id("c1"), R"(["m2","m1"])")});
  EXPECT_EQ(b->Texts(), std::vector<std::string>{expected(Id("c1"), R"(["m2","m1"])")});
  EXPECT_EQ(c->Texts(), std::vector<std::string>{expected(Id("c2"), R"(["m3"])")});
  EXPECT_TRUE(actor->Texts().empty());
  EXPECT_EQ(pushes_->Count(), 0u);
}

// Only the exact lower-case "modify" is sent on as such. The other values tried here, including
// "Modify" and an empty type, arrive as "delete".
INSTANTIATE_TEST_SUITE_P(Types, MessageState,
                         ::testing::Values(MessageStateCase{"Modify", "modify", "modify"},
                                           MessageStateCase{"Delete", "delete", "delete"},
                                           MessageStateCase{"Edit", "edit", "delete"},
                                           MessageStateCase{"ModifyInOtherCase", "Modify",
                                                            "delete"},
                                           MessageStateCase{"Empty", "", "delete"}),
                         [](const auto& info) { return info.param.name; });

// --- reactions ------------------------------------------------------------------

struct ReactionCase {
  std::string name;
  // The use_notification value of the installation's row. The three show flags of that row are set
  // to 1 in all cases.
  int defaultUse = 1;
  // The author's own row: use, icon, chat name, user name; NULL where absent.
  std::string own = "";
  // The defaults describe an author who is in the chat and is not told, so a case that expects
  // silence names only what causes it.
  bool authorIsMember = true;
  bool notified = false;
  std::string reactionID{}, chatName{}, userName{};  // as sent
};

void PrintTo(const ReactionCase& c, std::ostream* os) { *os << c.name; }

class ReactionToAuthor : public ChatNotifiers,
                         public ::testing::WithParamInterface<ReactionCase> {};

TEST_P(ReactionToAuthor, FollowsTheAuthorsSettings) {
  const auto& c = GetParam();
  // The defaults and the author's own row must be in place before the notifier runs, since its
  // result is decided from them.
  setReactionDefaults(c.defaultUse, 1, 1, 1);
  AddChat(Id("chat"));
  auto author = user("author");
  if (c.authorIsMember) AddMember(Id("chat"), Id("author"));
  // An empty text means that the author has no row of their own, which is different from a row
  // full of NULLs. The text is pasted into the statement as SQL, so that a case can write NULL as
  // well as a number.
  if (!c.own.empty()) {
    Exec(fmt::format(
        "INSERT INTO TMPR_REACTION_NOTICE_SETTING (user_id, use_notification, show_icon, "
        "show_chat_name, show_user_name) VALUES ({}, {})",
        db::test::Lit(Id("author")), c.own));
  }
  ModifyReactionNotifyParameter request;
  request.ChatID = Id("chat");
  request.MessageID = "m1";
  request.ReactionID = "thumbs";
  request.IsEntry = true;
  request.SenderUserID = Id("reactor");
  request.SenderUserName = "Rea";
  request.ChatName = "Room";
  request.ChatType = "group";
  request.ReactedUserID = Id("author");
  // Not telling the author is no error. The call must succeed in the silent cases too.
  ASSERT_FALSE(NotifyReactionToDisplay(request));
  settle();

  if (!c.notified) {
    EXPECT_TRUE(author->Texts().empty());
    return;
  }
  ASSERT_EQ(frames(*author).size(), 1u);
  // A hidden detail is sent as an empty string under its usual key, so the frame has the same keys
  // in all cases that notify.
  EXPECT_EQ(frames(*author)[0], (json::object{{"action", "notify_reaction"},
                                              {"result", "ok"},
                                              {"reaction_id", c.reactionID},
                                              {"user_name", c.userName},
                                              {"chat_id", Id("chat")},
                                              {"chat_name", c.chatName},
                                              {"chat_type", "group"}}));
}

// A NULL in the author's row falls back to the default. "1, NULL, 0, NULL" therefore shows icon
// and user name but blanks the chat name, and "NULL, 0, 1, 0" is still sent because the default
// use is 1. For use_notification a 0 on either side wins: the author's 1 does not help when the
// installation has 0.
INSTANTIATE_TEST_SUITE_P(
    Settings, ReactionToAuthor,
    ::testing::Values(ReactionCase{.name = "DefaultsShowAll",
                                   .notified = true,
                                   .reactionID = "thumbs",
                                   .chatName = "Room",
                                   .userName = "Rea"},
                      ReactionCase{.name = "ChatNameHidden",
                                   .own = "1, NULL, 0, NULL",
                                   .notified = true,
                                   .reactionID = "thumbs",
                                   .chatName = "",
                                   .userName = "Rea"},
                      ReactionCase{.name = "IconAndUserHidden",
                                   .own = "NULL, 0, 1, 0",
                                   .notified = true,
                                   .reactionID = "",
                                   .chatName = "Room",
                                   .userName = ""},
                      ReactionCase{.name = "AuthorSwitchedOff", .own = "0, 1, 1, 1"},
                      ReactionCase{
                          .name = "InstallationSwitchedOff", .defaultUse = 0, .own = "1, 1, 1, 1"},
                      ReactionCase{.name = "AuthorLeftTheChat", .authorIsMember = false}),
    [](const auto& info) { return info.param.name; });

TEST_F(ChatNotifiers, ReactionSettingsThatCannotBeReadAreAnError) {
  // Leaves no row of defaults at all. The author is a member with an open socket, so only the
  // missing settings can explain why no frame arrives.
  Exec("DELETE FROM TM_REACTION_NOTICE_SETTING");
  AddChat(Id("chat"));
  auto author = user("author");
  AddMember(Id("chat"), Id("author"));
  ModifyReactionNotifyParameter request;
  request.ChatID = Id("chat");
  request.IsEntry = true;
  request.ReactedUserID = Id("author");
  EXPECT_TRUE(NotifyReactionToDisplay(request));
  settle();
  EXPECT_TRUE(author->Texts().empty());
}

// --- topics -------------------------------------------------------------------

// A request record of another kind, without a topic name.
struct TopiclessRequest {
  // The topic ID is a JSON number here, while the other request type below is given text. KT_FIELD
  // ties each member to the key it has in JSON, and those keys are what the notifier copies.
  std::string ChatID;
  std::string MessageID;
  support::JsonNumber TopicID;
  KT_RECORD(TopiclessRequest, KT_FIELD(ChatID, "chat_id"), KT_FIELD(MessageID, "message_id"),
            KT_FIELD(TopicID, "topic_id"))
};

TEST_F(ChatNotifiers, TopicFrameCopiesTheRequestsKeysAndNullForMissingOnes) {
  auto a = user("a");
  // The last argument chooses the mode: true gives "add" and false gives "delete".
  ASSERT_FALSE(SendNotifyUpdateTopicMessage({Id("a")}, TopiclessRequest{"c", "m", 7}, true));
  NotifyUpdateTopicMessage removed;
  removed.ChatID = "c";
  removed.MessageID = "m";
  removed.TopicID = "t";
  removed.TopicName = "Plans";
  ASSERT_FALSE(SendNotifyUpdateTopicMessage({Id("a")}, removed, false));
  settle();
  ASSERT_EQ(frames(*a).size(), 2u);
  // Sorted by mode, so that the test does not depend on which of the two frames was recorded
  // first.
  std::map<std::string, json::object> byMode;
  for (auto& f : frames(*a)) byMode[std::string(f["mode"].as_string())] = f;
  // The ID stays the number 7 and is not turned into text. The name this request type lacks is
  // sent as null, so a receiver finds the key in either case.
  EXPECT_EQ(byMode["add"], (json::object{{"action", "notify_update_topic_message"},
                                         {"result", "ok"},
                                         {"chat_id", "c"},
                                         {"message_id", "m"},
                                         {"topic_id", 7},
                                         {"topic_name", nullptr},
                                         {"mode", "add"}}));
  EXPECT_EQ(byMode["delete"]["topic_name"], "Plans");
  EXPECT_EQ(byMode["delete"]["topic_id"], "t");
}

}  // namespace
}  // namespace kestrova::chat
