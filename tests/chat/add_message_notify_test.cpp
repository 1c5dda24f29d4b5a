// The new-message notifiers in this process: a registry holding a browser,
// an iOS and an Android socket for each user, and the recording push
// sender. Which frame each socket gets, in which device shape, and which
// pushes each group of members is given.
#include "chat/add_message_notify.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "logging/log.hpp"
#include "logging/logger.hpp"
#include "registry/registry.hpp"
#include "support/text.hpp"
#include "tasks/task_pool.hpp"
#include "testutil/recording_push_sender.hpp"
#include "testutil/recording_socket.hpp"
#include "testutil/registry_seed.hpp"
#include "testutil/services.hpp"
#include "testutil/temp_dir.hpp"

namespace kestrova::chat {
namespace {

using namespace std::chrono_literals;
using fanout::ChatMemberTarget;
using fanout::NotifyTargets;
using testutil::RecordedPush;
using testutil::RecordingSocket;
namespace json = support::json;

// Frames carry names and texts in base64, so "Sam" is expected as "U2Ft".
std::string b64(const std::string& text) { return support::Base64Encode(text); }

json::object parse(const std::string& text) {
  auto [v, err] = support::Parse(text);
  // A text that does not parse is reported with its content, and the empty object returned lets
  // the caller go on to its own checks.
  EXPECT_FALSE(err) << text;
  return v.is_object() ? v.get_object() : json::object{};
}

// A user's three sockets, one per device kind.
struct Devices {
  std::shared_ptr<RecordingSocket> web, ios, android;
};

// An iOS push as handed to the platform.
struct Push {
  std::string key;
  // Plain text, unlike the "loc-args" of a socket frame, which are base64.
  std::vector<std::string> args;
  // Kept in the order of the targets, so a push to C and D does not equal one to D and C.
  std::vector<std::string> users;  // of the iOS targets
  bool operator==(const Push&) const = default;
  // Compares key, then arguments, then users. That gives std::sort a total order, which lets
  // pushes recorded in varying order be compared as lists.
  auto operator<=>(const Push&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Push.
// Without it a failed comparison would not show the pushes in this readable form.
void PrintTo(const Push& p, std::ostream* os) {
  *os << p.key << " " << support::PlusV(p.args) << " to " << support::PlusV(p.users);
}

class AddMessageNotify : public ::testing::Test {
 protected:
  void SetUp() override { registry::Store::Instance().ResetForTest(); }
  void TearDown() override {
    // Runs out the queued deliveries first, so that none of them is left to work on the registry
    // of the next test.
    settle();
    registry::Store::Instance().ResetForTest();
  }

  // Waits until every delivery and push started so far has run: with one
  // default worker, tasks run in the order they were started.
  void settle() {
    std::promise<void> done;
    services_.Tasks().Start([&done] { done.set_value(); });
    // The bounded wait turns a stuck worker into a failed test instead of a hang. ASSERT only
    // leaves settle() itself; the calling test continues.
    ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
  }

  // A connected user with a browser, an iOS and an Android session.
  Devices& connect(const std::string& user, const std::string& connectState = {}) {
    registry::WriteView view;
    Devices d;
    // The browser is the kind with an empty device type and is called "web" in the ids. User "A"
    // gets the sockets A_web, A_iOS and A_Android, with sessions such as A_iOS_sess; tests that
    // alter a single session or socket depend on these names.
    for (auto [kind, slot] : {std::pair{"", &d.web}, {"iOS", &d.ios}, {"Android", &d.android}}) {
      std::string id = user + "_" + (*kind ? kind : "web");
      *slot = testutil::SeedSocket(view, {.user = user,
                                          .session = id + "_sess",
                                          .socket = id,
                                          .deviceType = kind,
                                          .connectState = connectState});
    }
    // References into a std::map stay valid when other users are added, so a test may hold the
    // result of one connect() across the next. Connecting the same user again replaces the sockets
    // behind the reference.
    return devices_[user] = d;
  }

  // The targets of users: each gets its socket notifications and an iOS
  // push target whose token names it.
  static NotifyTargets targets(const std::vector<std::string>& users) {
    // An empty list of users gives empty targets, which is how a case leaves a bucket unoccupied.
    NotifyTargets t;
    for (const auto& u : users) {
      t.UserID.push_back(u);
      t.IOS.push_back({u, "tok_" + u, "", ""});
    }
    return t;
  }

  // The iOS pushes once n requests of pushes have been handled (each
  // reaches only the iOS sender: the targets have no Android devices), in a
  // stable order: push tasks run side by side.
  std::vector<Push> iosPushes(std::size_t n) const {
    // A timeout is recorded as a failure with the count reached, and the pushes that did arrive
    // are still returned, so the comparison that follows shows which are absent.
    EXPECT_TRUE(pushes_->WaitForPushes(n)) << pushes_->Count();
    std::vector<Push> out;
    for (const auto& p : pushes_->Pushes()) {
      if (p.platform != RecordedPush::Platform::IOS) continue;
      Push q{p.key, p.locArgs, {}};
      for (const auto& t : p.iosTargets) q.users.push_back(t.UserID);
      out.push_back(std::move(q));
    }
    // The caller has to sort its expected pushes by the same operator before comparing.
    std::sort(out.begin(), out.end());
    return out;
  }

  // Gives one object for each text received, since a text that does not parse becomes an empty
  // object. Positions therefore match those of Texts().
  static std::vector<json::object> frames(const RecordingSocket& socket) {
    std::vector<json::object> out;
    for (const auto& text : socket.Texts()) out.push_back(parse(text));
    return out;
  }

  // The "aps" of the only frame on the socket, as sent; empty for none.
  static std::string apsOf(const RecordingSocket& socket) {
    auto all = frames(socket);
    if (all.empty()) return "";
    // More than one frame fails the test, but the first is still compared. Since the comparison is
    // on encoded text, the order of the keys inside "aps" counts too.
    EXPECT_EQ(all.size(), 1u) << support::PlusV(socket.Texts());
    return support::Encode(all[0]["aps"]);
  }

  // Must be declared before services_, which is constructed from it; members are initialized in
  // the order of their declaration.
  std::shared_ptr<testutil::RecordingPushSender> pushes_ =
      std::make_shared<testutil::RecordingPushSender>();
  // The single worker is what settle() relies on: with more, its marker task could finish while an
  // earlier delivery was still running.
  testutil::TestServices services_{pushes_, testutil::OneDefaultWorker()};
  std::map<std::string, Devices> devices_;
};

// --- SendNotifyAddMessage ----------------------------------------------------

// What one user's sockets get: the "aps" of each device's frame (empty:
// nothing) and whether the frame says the user is mentioned.
struct UserWant {
  std::string user;
  std::string web, ios, android;
  // Compared with every frame the user's sockets received, so it has no effect for a user who is
  // expected to get none.
  bool mentioned = false;
};

// The rows of the table fill this by position. The six buckets have one type, so two lists swapped
// in a row still compile; their order is mention, comment, others, each with the members who see
// the text before those who do not.
struct AddMessageCase {
  std::string name;
  AddMessageReceiveParameter request;
  // Users in the buckets.
  std::vector<std::string> mention, noPushMention, comment, noPushComment, others, noPushOthers;
  // Also decides who is connected: the test opens sockets for exactly the users listed here. A
  // member who should receive nothing must be listed with empty strings, or the absence of a frame
  // is not checked.
  std::vector<UserWant> want;
  // An entry without users stands for the half of a group that has no members. The test removes it
  // before comparing.
  std::vector<Push> pushes;
};

void PrintTo(const AddMessageCase& c, std::ostream* os) { *os << c.name; }

// The other fields are the same for each case: chat "c1", sender "Sam" and notice "message". An
// empty text asks for the keys without a preview.
AddMessageReceiveParameter message(std::string cgiAction, std::string dataType,
                                   std::string chatType, std::string text,
                                   std::string chatName = "Room") {
  AddMessageReceiveParameter r;
  r.CGIAction = std::move(cgiAction);
  r.DataType = std::move(dataType);
  r.ChatType = std::move(chatType);
  r.Message = std::move(text);
  r.ChatName = std::move(chatName);
  r.ChatID = "c1";
  r.NewNoticeType = "message";
  r.SenderUserName = "Sam";
  return r;
}

// Builds the expected "aps" text: key "K" with the argument "hi" gives
// {"loc-key":"K","loc-args":["aGk="]}. The titles are inserted unchanged after the opening brace,
// so they must be empty or end with a comma.
std::string aps(const std::string& locKey, const std::vector<std::string>& plainArgs,
                const std::string& titles = "") {
  std::vector<std::string> encoded;
  for (const auto& a : plainArgs) encoded.push_back(fmt::format("\"{}\"", b64(a)));
  return fmt::format(R"({{{}"loc-key":"{}","loc-args":[{}]}})", titles, locKey,
                     fmt::join(encoded, ","));
}

// The app titles of a group message from Sam in Room.
const std::string roomTitles =
    fmt::format(R"("title":"{}","subtitle":"{}",)", b64("Room"), b64("Sam"));

// A group text message's frames for a member who may see the text.
UserWant roomText(const std::string& user, const std::string& key, bool mentioned) {
  // The devices differ in what the title already says. The browser has no title and gets Room, Sam
  // and hi; iOS shows both names in its titles and gets only hi; Android gets Sam and hi beside
  // the same titles.
  return {user, aps(key, {"Room", "Sam", "hi"}), aps(key, {"hi"}, roomTitles),
          aps(key, {"Sam", "hi"}, roomTitles), mentioned};
}

// For messages whose frame does not depend on the device. An empty aps means that no socket gets a
// frame.
UserWant same(const std::string& user, const std::string& aps, bool mentioned = false) {
  return {user, aps, aps, aps, mentioned};
}

// Defined before the table because namespace-scope objects of one source file are initialized in
// order of definition. The table copies from it and from roomTitles, which would still be empty if
// they came later.
const std::vector<std::string> roomArgs{"Room", "Sam", "hi"};

// With a text, an occupied group asks for two pushes that carry the same arguments: the key ending
// in _WITH_MESSAGE goes to the members who see the text, the plain key to the rest. Without a text
// only the plain key is left, and one push covers both halves, as for C and D. Stamps and files
// notify only the "others" buckets. A data type without a key still sends them a frame, with an
// empty "loc-key" and null arguments, but no push.
const std::vector<AddMessageCase> addMessageCases = {
    {"GroupTextMentionCommentAndOthersAllSeeTheText",
     message("entry", "message", "group", "hi"),
     {"A"},
     {},
     {"B"},
     {},
     {"C"},
     {},
     {roomText("A", "PUSH_MSG_ROOM_MENTION_MESSAGE_SEND_WITH_MESSAGE", true),
      roomText("B", "PUSH_MSG_ROOM_COMMENT_MESSAGE_SEND_WITH_MESSAGE", false),
      roomText("C", "PUSH_MSG_ROOM_MESSAGE_SEND_WITH_MESSAGE", false)},
     {{"PUSH_MSG_ROOM_MENTION_MESSAGE_SEND_WITH_MESSAGE", roomArgs, {"A"}},
      {"PUSH_MSG_ROOM_MENTION_MESSAGE_SEND", roomArgs, {}},
      {"PUSH_MSG_ROOM_COMMENT_MESSAGE_SEND_WITH_MESSAGE", roomArgs, {"B"}},
      {"PUSH_MSG_ROOM_COMMENT_MESSAGE_SEND", roomArgs, {}},
      {"PUSH_MSG_ROOM_MESSAGE_SEND_WITH_MESSAGE", roomArgs, {"C"}},
      {"PUSH_MSG_ROOM_MESSAGE_SEND", roomArgs, {}}}},
    {"MembersWithoutPreviewsGetThePlainFrameAndKey",
     message("entry", "message", "group", "hi"),
     {},
     {"A"},
     {},
     {},
     {"C"},
     {"D"},
     {same("A", aps("PUSH_MSG_ROOM_MENTION_MESSAGE_SEND", {"Room", "Sam"}), true),
      roomText("C", "PUSH_MSG_ROOM_MESSAGE_SEND_WITH_MESSAGE", false),
      same("D", aps("PUSH_MSG_ROOM_MESSAGE_SEND", {"Room", "Sam"}))},
     // Both halves carry the same arguments.
     {{"PUSH_MSG_ROOM_MENTION_MESSAGE_SEND_WITH_MESSAGE", roomArgs, {}},
      {"PUSH_MSG_ROOM_MENTION_MESSAGE_SEND", roomArgs, {"A"}},
      {"PUSH_MSG_ROOM_MESSAGE_SEND_WITH_MESSAGE", roomArgs, {"C"}},
      {"PUSH_MSG_ROOM_MESSAGE_SEND", roomArgs, {"D"}}}},
    {"MessageWithoutTextGivesEveryoneOfAGroupTheSameFrame",
     message("entry", "message", "group", ""),
     {"A"},
     {},
     {},
     {},
     {},
     {"C", "D"},
     {same("A", aps("PUSH_MSG_ROOM_MENTION_MESSAGE_SEND", {"Room", "Sam"}), true),
      same("C", aps("PUSH_MSG_ROOM_MESSAGE_SEND", {"Room", "Sam"})),
      same("D", aps("PUSH_MSG_ROOM_MESSAGE_SEND", {"Room", "Sam"}))},
     {{"PUSH_MSG_ROOM_MENTION_MESSAGE_SEND", {"Room", "Sam"}, {"A"}},
      {"PUSH_MSG_ROOM_MESSAGE_SEND", {"Room", "Sam"}, {"C", "D"}}}},
    {"StampInOneToOneChatReachesOnlyTheOthers",
     message("entry", "stamp", "user", ""),
     {},
     {"A"},
     {},
     {"B"},
     {},
     {"C"},
     {same("A", ""), same("B", ""), same("C", aps("PUSH_MSG_CONTACT_STAMP_SEND", {"Sam"}))},
     {{"PUSH_MSG_CONTACT_STAMP_SEND", {"Sam"}, {"C"}}}},
    {"DataTypeWithoutKeySendsTheBaseFrameToTheOthersAndNoPush",
     message("entry", "video", "group", "hi"),
     {"A"},
     {},
     {},
     {},
     {"C"},
     {"D"},
     {same("A", ""), same("C", R"({"loc-key":"","loc-args":null})"),
      same("D", R"({"loc-key":"","loc-args":null})")},
     {}},
    {"OneToOneTextIsTitledWithTheSender",
     message("entry", "message", "user", "yo"),
     {},
     {},
     {},
     {},
     {"C"},
     {},
     {{"C", aps("PUSH_MSG_CONTACT_MESSAGE_SEND_WITH_MESSAGE", {"Sam", "yo"}),
       aps("PUSH_MSG_CONTACT_MESSAGE_SEND_WITH_MESSAGE", {"yo"},
           fmt::format(R"("title":"{}",)", b64("Sam"))),
       aps("PUSH_MSG_CONTACT_MESSAGE_SEND_WITH_MESSAGE", {"yo"},
           fmt::format(R"("title":"{}",)", b64("Sam")))}},
     {{"PUSH_MSG_CONTACT_MESSAGE_SEND_WITH_MESSAGE", {"Sam", "yo"}, {"C"}},
      {"PUSH_MSG_CONTACT_MESSAGE_SEND", {"Sam", "yo"}, {}}}},
    {"OwnChatTextHasTheTitleKey",
     message("entry", "message", "self", "note", "Me"),
     {},
     {},
     {},
     {},
     {"C"},
     {},
     {{"C", aps("PUSH_MSG_MYROOM_MESSAGE_SEND_WITH_MESSAGE", {"Me", "note"}),
       aps("PUSH_MSG_MYROOM_MESSAGE_SEND_WITH_MESSAGE", {"note"},
           R"("title-loc-key":"PUSH_MSG_TITLE_MYROOM_MESSAGE_SEND_WITH_MESSAGE",)"),
       aps("PUSH_MSG_MYROOM_MESSAGE_SEND_WITH_MESSAGE", {"note"},
           R"("title-loc-key":"PUSH_MSG_TITLE_MYROOM_MESSAGE_SEND_WITH_MESSAGE",)")}},
     {{"PUSH_MSG_MYROOM_MESSAGE_SEND_WITH_MESSAGE", {"Me", "note"}, {"C"}},
      {"PUSH_MSG_MYROOM_MESSAGE_SEND", {"Me", "note"}, {}}}},
    {"FileGivesMentionedMembersNothing",
     message("entry", "file", "group", ""),
     {},
     {"A"},
     {},
     {},
     {},
     {"C"},
     {same("A", ""), same("C", aps("PUSH_MSG_SYSTEM_NOTIFICATION_FILE_ADD", {"Room", "Sam"}))},
     {{"PUSH_MSG_SYSTEM_NOTIFICATION_FILE_ADD", {"Room", "Sam"}, {"C"}}}},
};

// The base is already a ::testing::Test, so the parameter comes in through WithParamInterface;
// TestWithParam would add a second Test base.
class AddMessageCases : public AddMessageNotify,
                        public ::testing::WithParamInterface<AddMessageCase> {};

// Fills the six buckets from the case, connects the expected users, sends once, and then compares
// the frames for each device and the pushes for each group.
TEST_P(AddMessageCases, FramesAndPushesOfEachGroup) {
  const auto& c = GetParam();
  ChatMemberTarget t;
  t.PushMessageMentionTargets = targets(c.mention);
  t.NoPushMessageMentionTargets = targets(c.noPushMention);
  t.PushMessageCommentTargets = targets(c.comment);
  t.NoPushMessageCommentTargets = targets(c.noPushComment);
  t.PushMessageOtherTargets = targets(c.others);
  t.NoPushMessageOtherTargets = targets(c.noPushOthers);
  // The sockets have to be in the registry before the send, because deliveries look for their
  // receivers there.
  for (const auto& w : c.want) connect(w.user);
  db::Session sender;
  sender.UserID = "S";

  ASSERT_FALSE(SendNotifyAddMessage(services_.Pushes(), t, c.request, sender));
  // Reading the sockets does not wait for anything, so the deliveries must have run before the
  // first check. For an expected absence this is essential: an early look would pass without
  // proving it.
  settle();

  for (const auto& w : c.want) {
    const auto& d = devices_[w.user];
    EXPECT_EQ(apsOf(*d.web), w.web) << w.user << " browser";
    EXPECT_EQ(apsOf(*d.ios), w.ios) << w.user << " iOS";
    EXPECT_EQ(apsOf(*d.android), w.android) << w.user << " Android";
    for (const auto* socket : {d.web.get(), d.ios.get(), d.android.get()}) {
      for (auto& f : frames(*socket)) {
        EXPECT_EQ(f["mention_for_me"], json::value(w.mentioned)) << w.user;
        EXPECT_EQ(f["action"], "notify_add_message");
      }
    }
  }
  // A push whose group has no devices reaches no platform sender.
  std::vector<Push> want;
  for (const auto& p : c.pushes)
    if (!p.users.empty()) want.push_back(p);
  // Brings the expected pushes into the order that iosPushes() returns. The rows list them by
  // group, not by key.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(iosPushes(want.size()), want);
  // The sender's id is expected on iOS records only; a record of another platform has to carry an
  // empty one.
  for (const auto& p : pushes_->Pushes())
    EXPECT_EQ(p.senderUserID, p.platform == RecordedPush::Platform::IOS ? "S" : "");
}

// The case names become test names, so they have to be unique and consist of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Groups, AddMessageCases, ::testing::ValuesIn(addMessageCases),
                         [](const auto& info) { return info.param.name; });

// Compares the raw text, because parsed objects would hide a change in the order of the keys. It
// also pins that the unset lists "room_ids" and "contact_ids" are sent as null rather than left
// out.
TEST_F(AddMessageNotify, FrameKeysInTheirOrder) {
  connect("C");
  ChatMemberTarget t;
  t.NoPushMessageOtherTargets = targets({"C"});
  auto request = message("entry", "stamp", "user", "", "");
  request.NewNoticeType = "message";
  ASSERT_FALSE(SendNotifyAddMessage(services_.Pushes(), t, request, {}));
  // Waits for this one socket instead of settling; deliveries to the other two may still be
  // queued, and TearDown runs them out.
  ASSERT_TRUE(devices_["C"].web->WaitForFrames(1));
  EXPECT_EQ(
      devices_["C"].web->Texts()[0],
      fmt::format(
          R"({{"action":"notify_add_message","aps":{{"loc-key":"PUSH_MSG_CONTACT_STAMP_SEND",)"
          R"("loc-args":["{}"]}},"chat_id":"c1","chat_name":"","chat_type":"user",)"
          R"("contained_in_topic":false,"data_type":"stamp","new_notice":"message",)"
          R"("mention_for_me":false,"number":0,"result":"ok","room_ids":null,"contact_ids":null}})",
          b64("Sam")));
}

struct NumberCase {
  std::string dataType;
  std::int64_t number;
  std::string topicID;
  // The count the frame should carry, which can differ from the number given in the request.
  std::int64_t wantNumber;
  bool wantInTopic;
};

class NumberAndTopic : public AddMessageNotify, public ::testing::WithParamInterface<NumberCase> {};

// Sends one message without text to a single member and reads the two derived fields from the
// browser's frame.
TEST_P(NumberAndTopic, CountOfInformationPostsAndTopicFlag) {
  const auto& c = GetParam();
  connect("C");
  ChatMemberTarget t;
  t.NoPushMessageOtherTargets = targets({"C"});
  auto request = message("entry", c.dataType, "group", "");
  request.NumberOfNewRoomInformation = c.number;
  request.TopicID = c.topicID;
  ASSERT_FALSE(SendNotifyAddMessage(services_.Pushes(), t, request, {}));
  ASSERT_TRUE(devices_["C"].web->WaitForFrames(1));
  auto f = frames(*devices_["C"].web)[0];
  EXPECT_EQ(f["number"], json::value(c.wantNumber));
  EXPECT_EQ(f["contained_in_topic"], json::value(c.wantInTopic));
}

// For "information" a count of 0 is raised to 1 and 5 stays 5, while the other data types report 0
// whatever the request says: 5 and 3 both become 0. The topic ids of the last two rows differ by a
// single zero and expect opposite flags.
INSTANTIATE_TEST_SUITE_P(Rows, NumberAndTopic,
                         ::testing::Values(NumberCase{"information", 0, "", 1, false},
                                           NumberCase{"information", 5, "t1", 5, true},
                                           NumberCase{"stamp", 5, "000000000000", 0, false},
                                           NumberCase{"message", 3, "00000000000", 0, true}));

TEST_F(AddMessageNotify, PushContextIsFullOnlyForMembersWhoSeeTheText) {
  connect("C");
  connect("D");
  ChatMemberTarget t;
  t.PushMessageOtherTargets = targets({"C"});
  t.NoPushMessageOtherTargets = targets({"D"});
  ASSERT_FALSE(
      SendNotifyAddMessage(services_.Pushes(), t, message("entry", "message", "group", "hi"), {}));
  ASSERT_TRUE(pushes_->WaitForPushes(2));  // one iOS push for each
  // Keyed by push key, because the two pushes may be recorded in either order. If one were absent,
  // the lookup below would give a default record and its comparison would fail.
  std::map<std::string, push::SendParameterForPushNotification> byKey;
  for (const auto& p : pushes_->Pushes()) byKey[p.key] = p.params;
  auto full = support::EncodeRecord(byKey["PUSH_MSG_ROOM_MESSAGE_SEND_WITH_MESSAGE"]);
  auto brief = support::EncodeRecord(byKey["PUSH_MSG_ROOM_MESSAGE_SEND"]);
  EXPECT_EQ(full,
            R"({"chat_id":"c1","chat_type":"group","new_notice":"message","call_user_name":"",)"
            R"("call_user_photo":"","contact_chat_id":"","ChatName":"Room","SenderUserName":"Sam",)"
            R"("Message":"hi"})");
  // Members who do not see the text still get the chat's id, type and notice, which identify the
  // chat, but the chat name, the sender and the message are blank.
  EXPECT_EQ(brief,
            R"({"chat_id":"c1","chat_type":"group","new_notice":"message","call_user_name":"",)"
            R"("call_user_photo":"","contact_chat_id":"","ChatName":"","SenderUserName":"",)"
            R"("Message":""})");
}

// --- SendNotifyOnAddMessageWithMessage --------------------------------------

TEST_F(AddMessageNotify, EachDeviceShapeIsEncodedOnceAndShared) {
  connect("A");
  connect("B");
  SendParameterForAddMessage frame;
  frame.Action = "notify_add_message";
  frame.ChatType = "group";
  // Given in base64, the form in which the frame is sent.
  frame.Aps.SubTitle = b64("Sam");
  frame.Aps.LocKey = "K";
  ASSERT_FALSE(SendNotifyOnAddMessageWithMessage({"A", "B"}, "hi", frame));
  settle();
  auto& a = devices_["A"];
  auto& b = devices_["B"];
  // Exactly one frame for each socket is asserted first, because the comparisons below index
  // Frames()[0].
  for (auto* d : {&a, &b}) {
    ASSERT_EQ(d->web->FrameCount(), 1u);
    ASSERT_EQ(d->ios->FrameCount(), 1u);
    ASSERT_EQ(d->android->FrameCount(), 1u);
  }
  // Compares addresses, not contents: both browsers must hold the very same encoded frame.
  // Encoding once per user would give equal texts and still fail here.
  EXPECT_EQ(a.web->Frames()[0].get(), b.web->Frames()[0].get());
  EXPECT_EQ(a.ios->Frames()[0].get(), b.ios->Frames()[0].get());
  EXPECT_EQ(a.android->Frames()[0].get(), b.android->Frames()[0].get());
  // Guards the checks above against passing trivially, which they would if one frame served all
  // the devices.
  EXPECT_NE(a.web->Frames()[0].get(), a.ios->Frames()[0].get());
}

TEST_F(AddMessageNotify, DeviceShapedDeliverySkipsOfflineUsersAndDropsExpiredSessions) {
  auto& offline = connect("off", "offline");
  auto& present = connect("on");
  {
    registry::WriteView view;
    // Only the iOS session is set one second into the past, under the id that connect() gave it.
    // The inner block ends the write view before the send reads the registry.
    view.Find("on")->Sessions["on_iOS_sess"].Expire = std::chrono::system_clock::now() - 1s;
  }
  SendParameterForAddMessage frame;
  frame.Action = "notify_add_message";
  ASSERT_FALSE(SendNotifyOnAddMessageWithMessage({"off", "on"}, "hi", frame));
  settle();
  // The user is in the registry with three sockets, so it is the connect state that must stop the
  // frames.
  EXPECT_EQ(offline.web->FrameCount() + offline.ios->FrameCount() + offline.android->FrameCount(),
            0u);
  EXPECT_EQ(present.web->FrameCount(), 1u);
  EXPECT_EQ(present.android->FrameCount(), 1u);
  EXPECT_EQ(present.ios->FrameCount(), 0u);
  // An expired session does more than miss its frame: the delivery also closes its socket, while
  // the user's other two devices are served as usual.
  EXPECT_TRUE(present.ios->IsClosed());
}

TEST_F(AddMessageNotify, AVanishedSocketIsSkipped) {
  auto& d = connect("A");
  {
    registry::WriteView view;
    // Removes the socket from the registry but leaves the session, so the delivery finds an iOS
    // session without a socket. The test's own Devices still holds the object, which allows its
    // frame count to be read below.
    view.SetSocket("A_iOS", nullptr);
  }
  SendParameterForAddMessage frame;
  frame.Action = "notify_add_message";
  // Before the logs are set up, log lines go to standard output.
  ::testing::internal::CaptureStdout();
  ASSERT_FALSE(SendNotifyOnAddMessageWithMessage({"A"}, "hi", frame));
  // The log line is written by the worker, so it has to finish before the capture of standard
  // output ends.
  settle();
  auto out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(d.web->FrameCount(), 1u);
  EXPECT_EQ(d.android->FrameCount(), 1u);
  EXPECT_EQ(d.ios->FrameCount(), 0u);
  // The tag in the log line is the frame's Action, set above.
  EXPECT_NE(out.find("[notify_add_message]"), std::string::npos) << out;
  EXPECT_NE(out.find("iOS webSocket session is not present: id:[A_iOS]"), std::string::npos) << out;
}

// --- SendNotifyAddMessageMultiPost ------------------------------------------

struct MultiPostCase {
  std::string name;
  // Whether the receivers may be shown the text.
  bool allowPushMessage;
  std::string message;
  std::string key;
  std::string web, ios, android;  // aps of each device's frame
  // Plain text, where the aps strings above hold base64.
  std::vector<std::string> pushArgs;
};

void PrintTo(const MultiPostCase& c, std::ostream* os) { *os << c.name; }

// The title key is the one with _WITH_MESSAGE in each titled frame, even where "loc-key" is the
// plain key. The trailing comma is what aps() needs in order to join it.
const std::string multiTitles = fmt::format(
    R"("title-loc-key":"PUSH_MSG_MESSAGE_MULTI_POST_WITH_MESSAGE","title-loc-args":["{}"],)",
    b64("Sam"));

// The permission, not the text, decides about the titles. Where it is given, both apps get titles
// and the text as the only argument, even an empty one. Where it is refused, the text "hi" is left
// out and all devices get the frame with the sender alone.
const std::vector<MultiPostCase> multiPostCases = {
    {"TextShownWhereAllowed",
     true,
     "hi",
     "PUSH_MSG_MESSAGE_MULTI_POST_WITH_MESSAGE",
     aps("PUSH_MSG_MESSAGE_MULTI_POST_WITH_MESSAGE", {"Sam", "hi"}),
     aps("PUSH_MSG_MESSAGE_MULTI_POST_WITH_MESSAGE", {"hi"}, multiTitles),
     aps("PUSH_MSG_MESSAGE_MULTI_POST_WITH_MESSAGE", {"hi"}, multiTitles),
     {"Sam", "hi"}},
    {"NoTextButAllowedStillTitled",
     true,
     "",
     "PUSH_MSG_MESSAGE_MULTI_POST",
     aps("PUSH_MSG_MESSAGE_MULTI_POST", {"Sam"}),
     aps("PUSH_MSG_MESSAGE_MULTI_POST", {""}, multiTitles),
     aps("PUSH_MSG_MESSAGE_MULTI_POST", {""}, multiTitles),
     {"Sam"}},
    {"TextNotAllowedGivesEveryDeviceThePlainFrame",
     false,
     "hi",
     "PUSH_MSG_MESSAGE_MULTI_POST",
     aps("PUSH_MSG_MESSAGE_MULTI_POST", {"Sam"}),
     aps("PUSH_MSG_MESSAGE_MULTI_POST", {"Sam"}),
     aps("PUSH_MSG_MESSAGE_MULTI_POST", {"Sam"}),
     {"Sam"}},
};

class MultiPostCases : public AddMessageNotify,
                       public ::testing::WithParamInterface<MultiPostCase> {};

// One receiver gets a single frame for the whole post, which names the chats in lists: g1 and g2
// as "room_ids", u1 as "contact_ids". "chat_id" therefore stays empty.
TEST_P(MultiPostCases, OneFrameListingTheReceiversChats) {
  const auto& c = GetParam();
  auto& d = connect("R");
  db::Session sender;
  sender.UserID = "S";
  MultiPostNotifyParameter params{"sess",    "entry", {"g1", "g2"}, {"u1"},
                                  "message", "Sam",   c.message};
  ASSERT_FALSE(SendNotifyAddMessageMultiPost(services_.Pushes(), c.allowPushMessage, targets({"R"}),
                                             params, sender));
  settle();
  EXPECT_EQ(apsOf(*d.web), c.web);
  EXPECT_EQ(apsOf(*d.ios), c.ios);
  EXPECT_EQ(apsOf(*d.android), c.android);
  // The frame as sent, but its "aps".
  auto text = d.web->Texts().at(0);
  auto apsAt = text.find(R"("aps":)");
  auto apsEnd = text.find(R"(,"chat_id")");
  ASSERT_TRUE(apsAt != std::string::npos && apsEnd != std::string::npos) << text;
  // Cuts from "aps" up to and including the comma before "chat_id", hence the + 1. That leaves
  // {"action":...,"chat_id":...}, so one expected text serves all the cases.
  text.erase(apsAt, apsEnd + 1 - apsAt);
  EXPECT_EQ(
      text,
      R"({"action":"notify_add_message_multi_post","chat_id":"","chat_name":"","chat_type":"",)"
      R"("contained_in_topic":false,"data_type":"message","new_notice":"system","mention_for_me":false,)"
      R"("number":0,"result":"ok","room_ids":["g1","g2"],"contact_ids":["u1"]})");
  // Asserted rather than expected, so that the record read below exists.
  ASSERT_EQ(iosPushes(1), (std::vector<Push>{{c.key, c.pushArgs, {"R"}}}));
  // Kept in a variable because context refers into it; a reference into a temporary list would
  // dangle.
  const auto recorded = pushes_->Pushes();
  const auto& context = recorded.at(0).params;
  EXPECT_EQ(context.NewNoticeType, "system");
  EXPECT_EQ(context.SenderUserName, "Sam");
  // The context holds the text in every case, including the one whose key and frames leave it out.
  EXPECT_EQ(context.Message, c.message);
  EXPECT_EQ(context.ChatID, "");
  for (const auto& p : recorded) {
    EXPECT_EQ(p.senderUserID, p.platform == RecordedPush::Platform::IOS ? "S" : "");
  }
}

INSTANTIATE_TEST_SUITE_P(Receivers, MultiPostCases, ::testing::ValuesIn(multiPostCases),
                         [](const auto& info) { return info.param.name; });

// --- the session-less loop ---------------------------------------------------

struct BuildCase {
  std::string name;
  std::string requestJSON;
  std::string entryJSON;
  std::string want;  // the built message, as encoded
};

void PrintTo(const BuildCase& c, std::ostream* os) { *os << c.name; }

// Needs neither registry nor services, since the function under test only combines two records.
class BuildNoSessionMessage : public ::testing::TestWithParam<BuildCase> {};

TEST_P(BuildNoSessionMessage, EntryOverridesTheRequestsDefaults) {
  const auto& c = GetParam();
  NoSessionAddMassageParameter request;
  // Decoding both records from JSON leaves absent fields at their defaults, and that is how the
  // function sees that an entry is silent on something.
  ASSERT_FALSE(support::DecodeRecord(c.requestJSON, request));
  NoSessionAddMassageParameterChatData entry;
  ASSERT_FALSE(support::DecodeRecord(c.entryJSON, entry));
  // Encodes the whole record, so a field that changes without being meant to is noticed as well.
  EXPECT_EQ(support::EncodeRecord(detail::buildNoSessionMessage(request, entry)), c.want);
}

// The title "T" is not a default like the others: the first row, whose entry has none, expects an
// empty title. "isForwarded" and the list of users without pushes come from here in both rows that
// use it.
const std::string defaults =
    R"({"cgi_action":"paste","chat_name":"N","chat_type":"group","data_type":"file","new_notice":"system",)"
    R"("title":"T","isForwarded":true,"no_push_notification_users":["q"]})";

// The entry's own action is read from "action": the first row gives "cgi_action" instead and keeps
// the request's "paste", while the second gives "action" and gets "entry". A number may be written
// as a string, so "3" becomes 3. In the reminder row the request's data type makes "Wake" replace
// the entry's "E", although the entry's "other" stays the data type. An empty list of users
// without pushes is left out of the encoding.
INSTANTIATE_TEST_SUITE_P(
    Entries, BuildNoSessionMessage,
    ::testing::Values(
        BuildCase{
            "DefaultsWhereTheEntryIsSilent", defaults, R"({"chat_id":"c1","cgi_action":"entry"})",
            R"({"session_id":"","cgi_action":"paste","chat_id":"c1","chat_name":"N","chat_type":"group",)"
            R"("data_type":"file","new_notice":"system","mention_member":null,"mention_to_all":false,)"
            R"("user_name":"","number":0,"contact_user_name":"","title":"","application":"",)"
            R"("reference_user_id":"","isForwarded":true,"topic_id":"","message_id":"","topic_name":"",)"
            R"("message":"","no_push_notification_users":["q"]})"},
        BuildCase{
            "EntryValuesWin", defaults,
            R"({"action":"entry","chat_id":"c2","chat_name":"M","chat_type":"user","data_type":"message",)"
            R"("new_notice":"message","user_name":"Sam","number":"3","contact_user_name":"Kim",)"
            R"("title":"E","application":"bot","reference_user_id":"r","message":"hi",)"
            R"("mention_member":["a","b"],"mention_to_all":true})",
            R"({"session_id":"","cgi_action":"entry","chat_id":"c2","chat_name":"M","chat_type":"user",)"
            R"("data_type":"message","new_notice":"message","mention_member":["a","b"],)"
            R"("mention_to_all":true,"user_name":"Sam","number":3,"contact_user_name":"Kim","title":"E",)"
            R"("application":"bot","reference_user_id":"","isForwarded":true,"topic_id":"",)"
            R"("message_id":"","topic_name":"","message":"hi","no_push_notification_users":["q"]})"},
        BuildCase{
            "ReminderTakesTheRequestsTitle", R"({"data_type":"alarm_reminder","title":"Wake"})",
            R"({"chat_id":"c3","data_type":"other","title":"E"})",
            R"({"session_id":"","cgi_action":"","chat_id":"c3","chat_name":"","chat_type":"",)"
            R"("data_type":"other","new_notice":"","mention_member":null,"mention_to_all":false,)"
            R"("user_name":"","number":0,"contact_user_name":"","title":"Wake","application":"",)"
            R"("reference_user_id":"","isForwarded":false,"topic_id":"","message_id":"","topic_name":"",)"
            R"("message":""})"}),
    [](const auto& info) { return info.param.name; });

// The loop with its member query and notifier replaced: which entries are
// processed, when the answer is given, what is logged.
class NoSessionLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    // The logger is shared by the whole process, so settings from an earlier test have to go
    // before the files are set up under this test's directory.
    logging::Logger::Instance().ResetForTest();
    logging::SetTraceHook({});
    ::testing::internal::CaptureStdout();
    auto err = logging::SetUpUnder(dir_.Path() + "/",
                                   {{"info", "info.log"}, {"error", "error.log"}}, false);
    ::testing::internal::GetCapturedStdout();
    // Comes after the end of the capture on purpose: a failed ASSERT leaves SetUp at once and
    // would otherwise leave standard output captured.
    ASSERT_FALSE(err) << err.Error();
    res_.SendEarly = [this](handling::HttpResponse answer) {
      // Stores how many entries had been notified at this moment, which is how the tests tell an
      // early answer from a late one.
      answers_.push_back({answer.Status, answer.Body, notified_.size()});
    };
  }
  // Runs before the members are destroyed, so the logger lets go of its files while the temporary
  // directory still exists.
  void TearDown() override { logging::Logger::Instance().ResetForTest(); }

  // Entries for chats c1..cn; "response_after_complete" as given.
  static NoSessionAddMassageParameter request(int n, const std::string& after) {
    NoSessionAddMassageParameter r;
    r.ResponseAfterComplete = after;
    r.CGIAction = "entry";
    // A marker value: the member query in run() checks that the list reaches it for every entry.
    r.NoPushNotificationUsers = {"quiet"};
    for (int i = 1; i <= n; ++i) {
      NoSessionAddMassageParameterChatData e;
      e.ChatID = fmt::format("c{}", i);
      r.ChatDataList.push_back(e);
    }
    return r;
  }

  // Runs the real loop with two replacements. The first stands for the member query and fails for
  // chats in failTargets_; the second stands for the notifier and fails for chats in failNotify_.
  // Both sets have to be filled before the call.
  void run(const NoSessionAddMassageParameter& r) {
    detail::sendNotifyAddMessageNoSession(
        res_, r,
        [this](const std::string& chatID, const std::string& excluded,
               const std::vector<std::string>&, bool, const std::string&, bool,
               const std::vector<std::string>& noPush) -> Result<ChatMemberTarget> {
          // Without a session there is no sender to leave out of the members.
          EXPECT_EQ(excluded, "");
          EXPECT_EQ(noPush, std::vector<std::string>{"quiet"});
          if (failTargets_.count(chatID)) return {{}, KTError::New("database down")};
          return {{}, {}};
        },
        [this](const ChatMemberTarget&, const AddMessageReceiveParameter& m,
               const db::Session& s) -> KTError {
          EXPECT_EQ(s.UserID, "");
          // Recorded before the failure is decided, so notified_ lists the attempts and not the
          // successes.
          notified_.push_back(m.ChatID);
          if (failNotify_.count(m.ChatID)) return KTError::New("cannot encode");
          return {};
        });
  }

  std::string errorLog() const { return dir_.Read("error.log"); }

  struct Answer {
    int status;
    std::string body;
    std::size_t notifiedBefore;  // entries notified when it was given
  };

  testutil::TempDir dir_;
  handling::HttpResponse res_;
  std::vector<Answer> answers_;
  std::vector<std::string> notified_;
  std::set<std::string> failTargets_, failNotify_;
};

TEST_F(NoSessionLoop, AnswersAfterTheFirstEntryAndGoesOn) {
  // With "off" the answer is given once c1 is notified, so the count at that moment is 1 although
  // all three entries are processed in the end.
  run(request(3, "off"));
  ASSERT_EQ(answers_.size(), 1u);
  EXPECT_EQ(answers_[0].status, 200);
  EXPECT_EQ(answers_[0].body, R"({"result":"ok"})");
  EXPECT_EQ(answers_[0].notifiedBefore, 1u);
  EXPECT_EQ(notified_, (std::vector<std::string>{"c1", "c2", "c3"}));
}

TEST_F(NoSessionLoop, AnswersAfterTheLastEntryWhenAskedTo) {
  run(request(3, "on"));
  ASSERT_EQ(answers_.size(), 1u);
  EXPECT_EQ(answers_[0].notifiedBefore, 3u);
}

TEST_F(NoSessionLoop, CountsFailedNotificationsUpToTheAnswer) {
  failNotify_ = {"c1", "c3"};
  // Failures of the notifier do not stop the loop or change the answer. With "on" the answer comes
  // after c3, so both failures are counted, giving 2 of 3 in the log.
  run(request(3, "on"));
  ASSERT_EQ(answers_.size(), 1u);
  EXPECT_EQ(answers_[0].body, R"({"result":"ok"})");
  auto log = errorLog();
  EXPECT_NE(log.find("send notify isn't completed success: "
                     "number_of_errors:[2]/total_number_of_processes:[3] \n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[/request_add_message_no_session]"), std::string::npos) << log;
  EXPECT_NE(log.find("failed to send message add notification"), std::string::npos) << log;
}

TEST_F(NoSessionLoop, FailuresAfterTheAnswerAreNotCounted) {
  failNotify_ = {"c2"};
  // The answer follows c1, so the failure of c2 comes too late for the summary line; the loop
  // still goes on to c3.
  run(request(3, "off"));
  ASSERT_EQ(answers_.size(), 1u);
  EXPECT_EQ(errorLog().find("send notify isn't completed success"), std::string::npos);
  EXPECT_EQ(notified_.size(), 3u);
}

TEST_F(NoSessionLoop, MembersThatCannotBeReadEndTheLoop) {
  // Before the answer position: answered there, nothing more processed.
  failTargets_ = {"c2"};
  // c1 is notified, then the query for c2 fails. The answer is given at that point instead of
  // after c3, which is not tried any more.
  run(request(3, "on"));
  ASSERT_EQ(answers_.size(), 1u);
  EXPECT_EQ(answers_[0].notifiedBefore, 1u);
  EXPECT_EQ(notified_, std::vector<std::string>{"c1"});
  EXPECT_NE(errorLog().find("failed to fetch the chat members to be notified: chatID:[c2]"),
            std::string::npos);
}

TEST_F(NoSessionLoop, MembersThatCannotBeReadAfterTheAnswerOnlyLog) {
  failTargets_ = {"c2"};
  // The answer has already gone out after c1, so the failure of c2 must not cause a second one. It
  // still ends the loop before c3.
  run(request(3, "off"));
  ASSERT_EQ(answers_.size(), 1u);
  EXPECT_EQ(answers_[0].notifiedBefore, 1u);
  EXPECT_EQ(notified_, std::vector<std::string>{"c1"});
}

TEST_F(NoSessionLoop, AnEntrysTextAsksForTheMembersPreviewChoice) {
  auto r = request(2, "on");
  r.ChatDataList[0].Message = "hi";
  std::vector<bool> withMessage;
  // Calls the loop directly because the query in run() ignores the flag examined here, its sixth
  // argument.
  detail::sendNotifyAddMessageNoSession(
      res_, r,
      [&](const std::string&, const std::string&, const std::vector<std::string>&, bool,
          const std::string&, bool with,
          const std::vector<std::string>&) -> Result<ChatMemberTarget> {
        withMessage.push_back(with);
        return {{}, {}};
      },
      [](const ChatMemberTarget&, const AddMessageReceiveParameter&, const db::Session&) {
        return KTError{};
      });
  // Only the first entry has a text, so the flag is decided for each entry and not once for the
  // request.
  EXPECT_EQ(withMessage, (std::vector<bool>{true, false}));
}

}  // namespace
}  // namespace kestrova::chat
