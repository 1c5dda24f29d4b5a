// The new-message request records: binding from JSON and form bodies
// through the request binder, the lenient list and number types, and the
// encodings that forwarded copies are made of.
#include "chat/message_requests.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "handling/binding.hpp"

namespace kestrova::chat {
namespace {

using handling::BindRequestParameter;
using handling::HttpRequest;

// Builds the request as the binder receives it. The two body kinds differ in the content type and
// the body alone, so the content type is what tells the binder how to read the fields. Method,
// path and address stay the same for all record types bound in these tests.
HttpRequest request(std::string contentType, std::string body) {
  HttpRequest r;
  r.Method = "POST";
  r.Path = "/request_add_message";
  r.Headers.emplace_back("Content-Type", std::move(contentType));
  // Has to come before the body is moved into the request: a moved-from string has an unspecified
  // size, often 0, and the header would then no longer match the body.
  r.Headers.emplace_back("Content-Length", std::to_string(body.size()));
  r.Body = std::move(body);
  r.RemoteIP = "127.0.0.1";
  return r;
}

// Takes the text as it is, without checking that it is valid JSON, so a case can pass a wrongly
// typed value and look at the binder's error.
HttpRequest jsonRequest(std::string body) { return request("application/json", std::move(body)); }
// The caller does the escaping. Brackets, quotes and commas inside a value are written as percent
// codes, as in %5B%22a%22%5D for ["a"], and an ampersand inside a value must be %26 or it would
// start a new field.
HttpRequest formRequest(std::string body) {
  return request("application/x-www-form-urlencoded", std::move(body));
}

// Used both to check the exact wire text and to compare two records. A comparison through it sees
// what the encoding writes, so a field added to a record without being encoded would go unnoticed
// by the tests that compare this way.
template <class T>
std::string encoded(const T& rec) {
  return support::EncodeRecord(rec);
}

// ---------------------------------------------------------------------------
// AddMessageReceiveParameter

constexpr const char* fullJson = R"({
  "session_id": "sess", "cgi_action": "entry", "chat_id": "c1", "chat_name": "Room <1>",
  "chat_type": "group", "data_type": "message", "new_notice": "message",
  "mention_member": ["u2", "u3"], "mention_to_all": true, "user_name": "Alice",
  "number": 4, "contact_user_name": "Bob", "title": "T", "application": "App",
  "reference_user_id": "u9", "isForwarded": true, "topic_id": "t1", "message_id": "m1",
  "topic_name": "Topic", "message": "hello & bye", "no_push_notification_users": ["u4"]})";

// Carries the same values as fullJson and must change together with it, because a test below
// expects both to give the same record. The shapes differ on purpose: the mention list is the text
// of a JSON array, isForwarded is 1 instead of true, and the last list is a plain key with one
// value.
constexpr const char* fullForm =
    "session_id=sess&cgi_action=entry&chat_id=c1&chat_name=Room+%3C1%3E&chat_type=group"
    "&data_type=message&new_notice=message&mention_member=%5B%22u2%22%2C%22u3%22%5D"
    "&mention_to_all=true&user_name=Alice&number=4&contact_user_name=Bob&title=T&application=App"
    "&reference_user_id=u9&isForwarded=1&topic_id=t1&message_id=m1&topic_name=Topic"
    "&message=hello+%26+bye&no_push_notification_users=u4";

// Checks field by field, since several members are named differently from their keys: user_name
// fills SenderUserName, number fills NumberOfNewRoomInformation and reference_user_id fills
// CommentTargetUserID. A new key belongs in fullJson, in fullForm and here.
TEST(AddMessageReceiveParameterTest, JsonBodyFillsEveryField) {
  AddMessageReceiveParameter p;
  auto err = BindRequestParameter(jsonRequest(fullJson), p);
  // The error converts to true when binding failed, so false means success. ASSERT stops here, as
  // the checks below would otherwise report a long list of fields that were not filled.
  ASSERT_FALSE(err) << err.Error();
  EXPECT_EQ(p.SessionID, "sess");
  EXPECT_EQ(p.CGIAction, "entry");
  EXPECT_EQ(p.ChatID, "c1");
  EXPECT_EQ(p.ChatName, "Room <1>");
  EXPECT_EQ(p.ChatType, "group");
  EXPECT_EQ(p.DataType, "message");
  EXPECT_EQ(p.NewNoticeType, "message");
  EXPECT_EQ(p.MentionMemberIDs.List(), (std::vector<std::string>{"u2", "u3"}));
  EXPECT_TRUE(p.MentionToAll);
  EXPECT_EQ(p.SenderUserName, "Alice");
  EXPECT_EQ(p.NumberOfNewRoomInformation, 4);
  EXPECT_EQ(p.ContactUserName, "Bob");
  EXPECT_EQ(p.Title, "T");
  EXPECT_EQ(p.Application, "App");
  EXPECT_EQ(p.CommentTargetUserID, "u9");
  EXPECT_TRUE(p.IsForwarded);
  EXPECT_EQ(p.TopicID, "t1");
  EXPECT_EQ(p.MessageID, "m1");
  EXPECT_EQ(p.TopicName, "Topic");
  EXPECT_EQ(p.Message, "hello & bye");
  EXPECT_EQ(p.NoPushNotificationUsers, (std::vector<std::string>{"u4"}));
}

// Leans on the field checks of the JSON test: once the JSON result is known to be right, equal
// encodings are enough to show that the form fills the same values.
TEST(AddMessageReceiveParameterTest, FormBodyBindsLikeTheJsonBody) {
  AddMessageReceiveParameter fromJson, fromForm;
  ASSERT_FALSE(BindRequestParameter(jsonRequest(fullJson), fromJson));
  auto err = BindRequestParameter(formRequest(fullForm), fromForm);
  ASSERT_FALSE(err) << err.Error();
  EXPECT_EQ(encoded(fromForm), encoded(fromJson));
}

// "mention_member" in every shape the main application and older servers
// send it.
struct MentionCase {
  std::string name;
  // Picks the wrapper, and with it the content type. The same logical list arrives differently in
  // the two: as a typed JSON value, or as one or more text values under a repeated key.
  bool form;
  std::string body;
  // Tells a list that was given from one that was not, which the elements alone cannot: JsonNull
  // and JsonAbsent both expect an empty list, but the first expects true here and the second
  // false.
  bool filled;
  std::vector<std::string> expected;
};
void PrintTo(const MentionCase& c, std::ostream* os) { *os << c.name; }

class MentionMemberTest : public ::testing::TestWithParam<MentionCase> {};

// Binding has to succeed for every shape in the list, including a number or an object where an
// array would be expected. No row here describes a refused value.
TEST_P(MentionMemberTest, Reads) {
  const auto& tc = GetParam();
  AddMessageReceiveParameter p;
  auto err = BindRequestParameter(tc.form ? formRequest(tc.body) : jsonRequest(tc.body), p);
  ASSERT_FALSE(err) << err.Error();
  EXPECT_EQ(p.MentionMemberIDs.Filled(), tc.filled);
  EXPECT_EQ(p.MentionMemberIDs.List(), tc.expected);
}

// An array gives its elements. Another JSON value becomes one element holding its raw text, so
// "abc" is kept with its quotes, as five characters, and 17 as the text 17. An array whose single
// element is itself the text of an array is unpacked to the inner elements, a and b. The form row
// with array text expects the same two, since a form value reaches the list as an element of an
// array.
INSTANTIATE_TEST_SUITE_P(
    Shapes, MentionMemberTest,
    ::testing::Values(
        MentionCase{"JsonArray", false, R"({"mention_member":["a","b"]})", true, {"a", "b"}},
        MentionCase{"JsonEmptyArray", false, R"({"mention_member":[]})", true, {}},
        MentionCase{"JsonNull", false, R"({"mention_member":null})", true, {}},
        MentionCase{
            "JsonTextKeepsItsQuotes", false, R"({"mention_member":"abc"})", true, {"\"abc\""}},
        MentionCase{"JsonTextOfAnArray",
                    false,
                    R"({"mention_member":"[\"a\",\"b\"]"})",
                    true,
                    {"\"[\\\"a\\\",\\\"b\\\"]\""}},
        MentionCase{"JsonArrayHoldingAnArrayText",
                    false,
                    R"({"mention_member":["[\"a\",\"b\"]"]})",
                    true,
                    {"a", "b"}},
        MentionCase{"JsonNumber", false, R"({"mention_member":17})", true, {"17"}},
        MentionCase{"JsonObject", false, R"({"mention_member":{"a":1}})", true, {"{\"a\":1}"}},
        MentionCase{"JsonAbsent", false, R"({"chat_id":"c"})", false, {}},
        MentionCase{
            "FormArrayText", true, "mention_member=%5B%22a%22%2C%22b%22%5D", true, {"a", "b"}},
        MentionCase{"FormRepeatedKey", true, "mention_member=a&mention_member=b", true, {"a", "b"}},
        MentionCase{"FormPlainText", true, "mention_member=abc", true, {"abc"}},
        // A form goes through JSON once, where the absent list is null.
        MentionCase{"FormAbsent", true, "chat_id=c", true, {}}),
    [](const auto& info) { return info.param.name; });

// Scalars: the integer, the flags and the key matching.
struct ScalarCase {
  std::string name;
  bool form;
  std::string body;
  std::string expected;  // "number/mention_to_all/isForwarded/chat_id", or an error's start
  // Defaults to false so that rows expecting success can leave it out. When true, expected holds
  // part of the error text instead of the joined values.
  bool fails = false;
};
void PrintTo(const ScalarCase& c, std::ostream* os) { *os << c.name; }

class AddMessageScalarTest : public ::testing::TestWithParam<ScalarCase> {};

// One string covers four fields, so each row also checks that the fields it does not mention stay
// at 0, false or empty.
TEST_P(AddMessageScalarTest, Binds) {
  const auto& tc = GetParam();
  AddMessageReceiveParameter p;
  auto err = BindRequestParameter(tc.form ? formRequest(tc.body) : jsonRequest(tc.body), p);
  if (tc.fails) {
    // If a value that should be refused is accepted, the whole record is printed, which shows what
    // the binder made of it.
    ASSERT_TRUE(err) << support::PlusV(p);
    // Looks for the fragment anywhere in the error, so a row need not repeat wording that stands
    // before or after it.
    EXPECT_NE(err.Error().find(tc.expected), std::string::npos) << err.Error();
    return;
  }
  ASSERT_FALSE(err) << err.Error();
  // The chat id goes last, so an empty one leaves a trailing slash: a body with just number 3
  // gives 3/false/false/, and one with CHAT_ID c and ISFORWARDED true gives 0/false/true/c.
  EXPECT_EQ(std::to_string(p.NumberOfNewRoomInformation) + "/" +
                (p.MentionToAll ? "true" : "false") + "/" + (p.IsForwarded ? "true" : "false") +
                "/" + p.ChatID,
            tc.expected);
}

// JSON values must have the right type: number refuses both "3" and 3.0, and a flag refuses "true"
// as text. Form values are all text and are parsed instead, so 3, 1 and True are accepted and an
// empty value gives the zero value, while 3.0 and yes fail. Keys match in any case, but when two
// spellings compete the exact one wins, as chat_id does over CHAT_ID.
INSTANTIATE_TEST_SUITE_P(
    Cases, AddMessageScalarTest,
    ::testing::Values(
        ScalarCase{"JsonNumber", false, R"({"number":3})", "3/false/false/"},
        ScalarCase{"JsonNumberAsText", false, R"({"number":"3"})",
                   "Go struct field AddMessageReceiveParameter.number", true},
        ScalarCase{"JsonNumberWithFraction", false, R"({"number":3.0})",
                   "Go struct field AddMessageReceiveParameter.number", true},
        ScalarCase{"JsonFlagsAsBooleans", false, R"({"mention_to_all":true,"isForwarded":true})",
                   "0/true/true/"},
        ScalarCase{"JsonFlagAsText", false, R"({"isForwarded":"true"})",
                   "rawData:[{\"isForwarded\":\"true\"}]", true},
        ScalarCase{"JsonKeyInOtherCase", false, R"({"CHAT_ID":"c","ISFORWARDED":true})",
                   "0/false/true/c"},
        ScalarCase{"JsonExactKeyWins", false, R"({"CHAT_ID":"upper","chat_id":"exact"})",
                   "0/false/false/exact"},
        ScalarCase{"JsonUnknownKeysIgnored", false, R"({"chat_id":"c","extra":[1,2]})",
                   "0/false/false/c"},
        ScalarCase{"JsonNullLeavesTheField", false, R"({"chat_id":null,"number":null})",
                   "0/false/false/"},
        ScalarCase{"FormNumber", true, "number=3&mention_to_all=1&isForwarded=True",
                   "3/true/true/"},
        ScalarCase{"FormEmptyValues", true, "number=&mention_to_all=&chat_id=", "0/false/false/"},
        ScalarCase{"FormNumberWithFraction", true, "number=3.0", "invalid syntax", true},
        ScalarCase{"FormBadFlag", true, "isForwarded=yes", "invalid syntax", true}),
    [](const auto& info) { return info.param.name; });

// The whole text is compared, so key order counts as well as content. An unset mention list is
// written as null, and the no-push list is the one key missing from an otherwise empty record.
TEST(AddMessageReceiveParameterTest, EncodingLeavesOutOnlyAnEmptyNoPushList) {
  AddMessageReceiveParameter p;
  EXPECT_EQ(
      encoded(p),
      R"({"session_id":"","cgi_action":"","chat_id":"","chat_name":"","chat_type":"","data_type":"",)"
      R"("new_notice":"","mention_member":null,"mention_to_all":false,"user_name":"","number":0,)"
      R"("contact_user_name":"","title":"","application":"","reference_user_id":"","isForwarded":false,)"
      R"("topic_id":"","message_id":"","topic_name":"","message":""})");

  // A list that is set but empty is different from one that was not set: this assignment turns the
  // null above into [].
  p.MentionMemberIDs.Values = std::vector<std::string>{};
  p.NoPushNotificationUsers = {"u1", "u2"};
  p.NumberOfNewRoomInformation = 17;
  auto text = encoded(p);
  EXPECT_NE(text.find(R"("mention_member":[],)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("number":17,)"), std::string::npos) << text;
  // Checks the end of the text because the no-push list is written last, right after the message,
  // once it has elements.
  EXPECT_TRUE(text.ends_with(R"("message":"","no_push_notification_users":["u1","u2"]})")) << text;
}

// A forwarded copy is the encoding of one server bound by another, so every key written must be
// read back under the same name and type. Starting from fullJson gives the lists and flags values
// that a lost key would change.
TEST(AddMessageReceiveParameterTest, EncodedCopyDecodesToTheSameRecord) {
  AddMessageReceiveParameter original;
  ASSERT_FALSE(BindRequestParameter(jsonRequest(fullJson), original));
  AddMessageReceiveParameter copy;
  auto err = BindRequestParameter(jsonRequest(encoded(original)), copy);
  ASSERT_FALSE(err) << err.Error();
  EXPECT_EQ(encoded(copy), encoded(original));
}

// ---------------------------------------------------------------------------
// NoSessionAddMassageParameter and its entries

TEST(NoSessionAddMassageParameterTest, BindsAndDecodesItsEntries) {
  // The entries travel as JSON text inside a JSON string and are read in two steps: binding stores
  // the text, and DecodeChatData turns it into the list. The two entries differ in the form of
  // number and in which optional keys they carry.
  NoSessionAddMassageParameter p;
  auto err = BindRequestParameter(
      jsonRequest(
          R"({"cgi_action":"paste","chat_name":"N","chat_type":"group","data_type":"alarm_reminder",)"
          R"("new_notice":"system","title":"Wake","response_after_complete":"on","isForwarded":false,)"
          R"("no_push_notification_users":["u7"],)"
          R"("chat_data":"[{\"action\":\"entry\",\"chat_id\":\"c1\",\"number\":\"3\",)"
          R"(\"mention_member\":[\"u1\"],\"mention_to_all\":true,\"message\":\"hi\"},)"
          R"({\"chat_id\":\"c2\",\"number\":5,\"user_name\":\"Bot\",\"reference_user_id\":\"u3\"}]"})"),
      p);
  ASSERT_FALSE(err) << err.Error();
  EXPECT_EQ(p.CGIAction, "paste");
  EXPECT_EQ(p.Title, "Wake");
  EXPECT_EQ(p.ResponseAfterComplete, "on");
  EXPECT_EQ(p.NoPushNotificationUsers, (std::vector<std::string>{"u7"}));
  // Binding alone must not fill the list from the text; code that needs the entries has to call
  // DecodeChatData first.
  EXPECT_TRUE(p.ChatDataList.empty());

  err = p.DecodeChatData();
  ASSERT_FALSE(err) << err.Error();
  // ASSERT guards the indexing below, which would be undefined behaviour on a shorter list.
  ASSERT_EQ(p.ChatDataList.size(), 2u);
  const auto& first = p.ChatDataList[0];
  EXPECT_EQ(first.Action, "entry");
  EXPECT_EQ(first.ChatID, "c1");
  // The entry sent the text "3" and the next one the number 5. The entry's number type accepts
  // both and keeps the result in Value, unlike the plain integer of AddMessageReceiveParameter,
  // which refuses text.
  EXPECT_EQ(first.NumberOfNewRoomInformation.Value, 3);
  EXPECT_EQ(first.MentionMemberIDs.List(), (std::vector<std::string>{"u1"}));
  EXPECT_TRUE(first.MentionToAll);
  EXPECT_EQ(first.Message, "hi");
  const auto& second = p.ChatDataList[1];
  EXPECT_EQ(second.ChatID, "c2");
  EXPECT_EQ(second.NumberOfNewRoomInformation.Value, 5);
  EXPECT_EQ(second.UserName, "Bot");
  EXPECT_EQ(second.CommentTargetUserID, "u3");
  EXPECT_FALSE(second.MentionMemberIDs.Filled());
}

// The form value of chat_data is percent-decoded first and then parsed as JSON by DecodeChatData,
// so the nested quotes are escaped once for each layer. Repeating no_push_notification_users
// builds the list in the order given.
TEST(NoSessionAddMassageParameterTest, FormBodyBinds) {
  NoSessionAddMassageParameter p;
  auto err =
      BindRequestParameter(formRequest("chat_type=user&isForwarded=true&no_push_notification_users="
                                       "u1&no_push_notification_users=u2"
                                       "&chat_data=%5B%7B%22chat_id%22%3A%22c1%22%2C%22mention_"
                                       "member%22%3A%22%5B%5C%22a%5C%22%5D%22%7D%5D"),
                           p);
  ASSERT_FALSE(err) << err.Error();
  EXPECT_EQ(p.ChatType, "user");
  EXPECT_TRUE(p.IsForwarded);
  EXPECT_EQ(p.NoPushNotificationUsers, (std::vector<std::string>{"u1", "u2"}));
  ASSERT_FALSE(p.DecodeChatData());
  ASSERT_EQ(p.ChatDataList.size(), 1u);
  EXPECT_EQ(p.ChatDataList[0].ChatID, "c1");
  // The entry's list was the JSON text of an array: kept as one raw element,
  // quotes included, as a JSON body would give it.
  EXPECT_EQ(p.ChatDataList[0].MentionMemberIDs.List(), (std::vector<std::string>{R"("[\"a\"]")"}));
}

struct ChatDataCase {
  std::string name;
  std::string chatData;
  // Read in successful rows alone; failing rows write 0 here, but the test then expects the seven
  // entries it started with.
  std::size_t entries;    // when it decodes
  std::string errorPart;  // non-empty: it fails with this in the error
};
void PrintTo(const ChatDataCase& c, std::ostream* os) { *os << c.name; }

class ChatDataTest : public ::testing::TestWithParam<ChatDataCase> {};

// Calls DecodeChatData without binding first, since the method needs nothing but the ChatData text
// and the list it replaces.
TEST_P(ChatDataTest, Decodes) {
  const auto& tc = GetParam();
  NoSessionAddMassageParameter p;
  // Seven is larger than the result of any row, so the size tells the outcomes apart: 7 means
  // untouched, and 0, 1 or 2 means replaced. Appending would give 8 or 9 for rows with entries.
  p.ChatDataList.resize(7);  // what a forwarded copy brought along
  p.ChatData = tc.chatData;
  auto err = p.DecodeChatData();
  // An empty errorPart marks a row that must decode, so each failing row needs a fragment of its
  // error to be treated as one.
  if (!tc.errorPart.empty()) {
    ASSERT_TRUE(err);
    EXPECT_NE(err.Error().find(tc.errorPart), std::string::npos) << err.Error();
    EXPECT_EQ(p.ChatDataList.size(), 7u) << "a failed decoding must not touch the list";
    return;
  }
  ASSERT_FALSE(err) << err.Error();
  EXPECT_EQ(p.ChatDataList.size(), tc.entries);
}

// A number may come as an integer or as the text of one, and null is accepted. Fractions,
// exponents, blanks and booleans are refused, in text as well as bare. BadEntryAfterGoodOnes shows
// that decoding is all or nothing: its first entry is valid, but the second fails and the old list
// stays. A null in place of the array gives no entries, whereas a null inside it gives one entry.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChatDataTest,
    ::testing::Values(ChatDataCase{"NumberAsText", R"([{"number":"3"}])", 1, ""},
                      ChatDataCase{"NumberAsNumber", R"([{"number":3},{}])", 2, ""},
                      ChatDataCase{"NumberTextWithFraction", R"([{"number":"3.0"}])", 0, "number"},
                      ChatDataCase{"NumberWithFraction", R"([{"number":3.0}])", 0, "number"},
                      ChatDataCase{"NumberWithExponent", R"([{"number":"1e3"}])", 0, "number"},
                      ChatDataCase{"NumberTextWithBlanks", R"([{"number":" 3"}])", 0, "number"},
                      ChatDataCase{"NumberAsBoolean", R"([{"number":true}])", 0, "number"},
                      ChatDataCase{"NumberNull", R"([{"number":null}])", 1, ""},
                      ChatDataCase{"BadEntryAfterGoodOnes", R"([{"chat_id":"a"},{"chat_id":5}])", 0,
                                   "chat_id"},
                      ChatDataCase{"EmptyArray", "[]", 0, ""}, ChatDataCase{"Null", "null", 0, ""},
                      ChatDataCase{"NullEntry", "[null]", 1, ""},
                      ChatDataCase{"NotJson", "chat", 0, "syntax error"},
                      ChatDataCase{"Empty", "", 0, "incomplete JSON"},
                      ChatDataCase{"Object", R"({"chat_id":"c"})", 0, "cannot unmarshal object"},
                      ChatDataCase{"EntryNotAnObject", R"([1])", 0, "cannot unmarshal number"}),
    [](const auto& info) { return info.param.name; });

// The three keys that stay in an empty entry are message, mention_member and mention_to_all. The
// others disappear when empty, including number when it is 0.
TEST(NoSessionAddMassageParameterTest, EntryEncodingLeavesOutEmptyKeysButThree) {
  NoSessionAddMassageParameterChatData entry;
  EXPECT_EQ(encoded(entry), R"({"message":"","mention_member":null,"mention_to_all":false})");

  // Each text field gets its own letter so that two keys exchanged in the encoding would show in
  // the comparison below.
  entry.CGIAction = "a";
  entry.Action = "b";
  entry.ChatID = "c";
  entry.ChatName = "d";
  entry.ChatType = "e";
  entry.DataType = "f";
  entry.NewNoticeType = "g";
  entry.UserName = "h";
  entry.NumberOfNewRoomInformation = 9;
  entry.ContactUserName = "i";
  entry.Title = "j";
  entry.Application = "k";
  entry.CommentTargetUserID = "l";
  entry.Message = "m";
  entry.MentionMemberIDs.Values = std::vector<std::string>{"n"};
  entry.MentionToAll = true;
  // Fixes the order of the keys too: the three that are kept when empty come last, after the
  // optional ones.
  EXPECT_EQ(
      encoded(entry),
      R"({"cgi_action":"a","action":"b","chat_id":"c","chat_name":"d","chat_type":"e","data_type":"f",)"
      R"("new_notice":"g","user_name":"h","number":9,"contact_user_name":"i","title":"j",)"
      R"("application":"k","reference_user_id":"l","message":"m","mention_member":["n"],)"
      R"("mention_to_all":true})");
}

// A copy sent on to another server holds the entries twice, as the original text and as a decoded
// list. The test follows such a copy from encoding to binding and a second decoding.
TEST(NoSessionAddMassageParameterTest, ForwardedShapeCarriesTheEntriesBesideTheText) {
  NoSessionAddMassageParameter p;
  // cgi_action is the one key of this record that is dropped when empty. Both lists are written as
  // [] when they have no elements, where the mention list of an entry would be null.
  EXPECT_EQ(
      encoded(p),
      R"({"chat_name":"","chat_type":"","data_type":"","new_notice":"","title":"","chat_data":"",)"
      R"("ChatDataList":[],"response_after_complete":"","isForwarded":false,)"
      R"("no_push_notification_users":[]})");

  p.CGIAction = "entry";
  p.ChatData = R"([{"chat_id":"c1","number":"2"}])";
  // Must run before encoding, because the encoder writes the list as it stands and does not derive
  // it from the text.
  ASSERT_FALSE(p.DecodeChatData());
  p.IsForwarded = true;
  auto text = encoded(p);
  // The two forms of the entry differ in detail: the text keeps number as "2", just as it arrived,
  // while the decoded list writes the integer 2 and adds the keys that entries do not leave out.
  EXPECT_EQ(
      text,
      R"({"cgi_action":"entry","chat_name":"","chat_type":"","data_type":"","new_notice":"","title":"",)"
      R"("chat_data":"[{\"chat_id\":\"c1\",\"number\":\"2\"}]",)"
      R"("ChatDataList":[{"chat_id":"c1","number":2,"message":"","mention_member":null,"mention_to_all":false}],)"
      R"("response_after_complete":"","isForwarded":true,"no_push_notification_users":[]})");

  // The receiving server binds the copy (the entries come along) and then
  // decodes "chat_data" again, which replaces them.
  NoSessionAddMassageParameter received;
  auto err = BindRequestParameter(jsonRequest(text), received);
  ASSERT_FALSE(err) << err.Error();
  ASSERT_EQ(received.ChatDataList.size(), 1u);
  EXPECT_EQ(received.ChatDataList[0].NumberOfNewRoomInformation.Value, 2);
  // Changes the text after binding so that replacing can be told from keeping or appending: the
  // list held one entry and must now hold exactly two, ending with y. With the original text, a
  // decoding that did nothing would look the same.
  received.ChatData = R"([{"chat_id":"x"},{"chat_id":"y"}])";
  ASSERT_FALSE(received.DecodeChatData());
  ASSERT_EQ(received.ChatDataList.size(), 2u);
  EXPECT_EQ(received.ChatDataList[1].ChatID, "y");
}

// ---------------------------------------------------------------------------
// MessageMultiPostReceiveParameter

TEST(MessageMultiPostReceiveParameterTest, JsonAndFormBodiesBindAlike) {
  // The JSON result is checked against literals first and then serves as the measure for the form
  // result.
  MessageMultiPostReceiveParameter fromJson, fromForm;
  auto err = BindRequestParameter(
      jsonRequest(
          R"({"session_id":"s","cgi_action":"multi","group_chat_ids":["g1","g2"],)"
          R"("contact_chat_ids":["u1"],"data_type":"message","user_name":"Al","message":"x",)"
          R"("isForwarded":true})"),
      fromJson);
  ASSERT_FALSE(err) << err.Error();
  EXPECT_EQ(fromJson.GroupChatIDs, (std::vector<std::string>{"g1", "g2"}));
  EXPECT_EQ(fromJson.ContactChatIDs, (std::vector<std::string>{"u1"}));
  EXPECT_TRUE(fromJson.IsForwarded);

  // The form gives a list by repeating its key. contact_chat_ids appears once and must still
  // become a list of one element, to match the JSON array with u1.
  err = BindRequestParameter(
      formRequest(
          "session_id=s&cgi_action=multi&group_chat_ids=g1&group_chat_ids=g2&contact_chat_ids=u1"
          "&data_type=message&user_name=Al&message=x&isForwarded=true"),
      fromForm);
  ASSERT_FALSE(err) << err.Error();
  EXPECT_EQ(encoded(fromForm), encoded(fromJson));
  // Compares the full text to pin the key names and their order, which the comparison above cannot
  // do because both of its sides come from the same encoder.
  EXPECT_EQ(
      encoded(fromJson),
      R"({"session_id":"s","cgi_action":"multi","group_chat_ids":["g1","g2"],"contact_chat_ids":["u1"],)"
      R"("data_type":"message","user_name":"Al","message":"x","isForwarded":true})");
}

// These id lists are strict, unlike mention_member, which accepts a bare string as one element. A
// string in place of the array makes the whole binding fail.
TEST(MessageMultiPostReceiveParameterTest, ListOfWrongTypeFails) {
  MessageMultiPostReceiveParameter p;
  auto err = BindRequestParameter(jsonRequest(R"({"group_chat_ids":"g1"})"), p);
  ASSERT_TRUE(err);
  // The error has to name the key, so that a rejected request can be traced to the field that
  // caused it.
  EXPECT_NE(err.Error().find("group_chat_ids"), std::string::npos) << err.Error();
}

}  // namespace
}  // namespace kestrova::chat
