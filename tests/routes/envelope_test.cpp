// Payload accessors, the reply envelope, presence merging and the access
// log's line.
#include <gtest/gtest.h>

#include "frontend/presence.hpp"
#include "handling/mapper.hpp"
#include "handling/reply.hpp"
#include "realtime/access_log.hpp"

namespace kestrova::routes {
namespace {

using namespace handling;
using namespace frontend;
using namespace realtime;

// One payload and the accessor to read it with. The kind must be one of the five words the test
// body compares against, or no accessor runs.
struct AccessorCase {
  std::string name;
  std::string payload;
  std::string kind;   // string, number, boolean, map, array
  std::string error;  // empty: success
};

class AccessorTest : public ::testing::TestWithParam<AccessorCase> {};

TEST_P(AccessorTest, ReadsOrNamesTheProblem) {
  const auto& tc = GetParam();
  // The payload text must be a JSON object, and the member being read is "k" in each case.
  auto payload = support::Parse(tc.payload).value.as_object();
  // Stays empty unless the chosen accessor reports a problem. Only the error is kept, so these
  // cases do not check the value read.
  KTError err;
  if (tc.kind == "string") err = GetStringFromMap("k", payload).err;
  if (tc.kind == "number") err = GetNumberFromMap("k", payload).err;
  if (tc.kind == "boolean") err = GetBooleanFromMap("k", payload).err;
  if (tc.kind == "map") err = GetMapFromMap("k", payload).err;
  if (tc.kind == "array") err = GetStringArrayFromMap("k", payload).err;
  if (tc.error.empty()) {
    EXPECT_FALSE(err) << err.Error();
  } else {
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Error(), tc.error);
  }
}

// A missing key and a null one are different problems: null is present but has the wrong type. The
// map messages name the type found instead. For arrays, a value that is no array and an array with
// one element that is no string have separate messages, and an empty array passes.
INSTANTIATE_TEST_SUITE_P(
    Cases, AccessorTest,
    ::testing::Values(
        AccessorCase{"StringOk", R"({"k":"v"})", "string", ""},
        AccessorCase{"StringMissing", R"({})", "string", "key [k] is not present"},
        AccessorCase{"StringNull", R"({"k":null})", "string", "key [k] is not string"},
        AccessorCase{"StringNumber", R"({"k":1})", "string", "key [k] is not string"},
        AccessorCase{"NumberOk", R"({"k":1.5})", "number", ""},
        AccessorCase{"NumberText", R"({"k":"1"})", "number", "key [k] is not number"},
        AccessorCase{"BooleanOk", R"({"k":false})", "boolean", ""},
        AccessorCase{"BooleanText", R"({"k":"true"})", "boolean", "key [k] is not boolean"},
        AccessorCase{"MapOk", R"({"k":{}})", "map", ""},
        AccessorCase{"MapText", R"({"k":"x"})", "map", "key [k] is not map string"},
        AccessorCase{"MapArray", R"({"k":[]})", "map", "key [k] is not map []interface {}"},
        AccessorCase{"ArrayEmpty", R"({"k":[]})", "array", ""},
        AccessorCase{"ArrayMixed", R"({"k":["a",1]})", "array", "key [k] is not string array"},
        AccessorCase{"ArrayText", R"({"k":"a"})", "array", "key [k] is not array"},
        AccessorCase{"ArrayMissing", R"({})", "array", "key [k] is not present"}),
    [](const auto& info) { return info.param.name; });

TEST(EnvelopeTest, Shapes) {
  // An empty error adds no "error" member at all, rather than an empty one.
  EXPECT_EQ(support::EncodeMap(CreateNGResponse({})), R"({"result":"ng"})");
  // The trace is put in front of the original message on its own line. In the raw string, \n is
  // the two-character JSON escape and not a line break.
  EXPECT_EQ(support::EncodeMap(CreateNGResponse(KTError::New("boom").AddErrorTrace("outer"))),
            R"({"error":"outer\nboom","result":"ng"})");
  EXPECT_EQ(support::EncodeMap(CreateOKResponse(json::object{{"x", 1}})),
            R"({"result":"ok","x":1})");
  // The error handed in must not reach the client: the reply is a plain ok without its text.
  auto logged =
      CreateOKResponseWithLog(KTError::New("kept quiet"), std::nullopt, "test", "message");
  EXPECT_EQ(support::EncodeMap(logged), R"({"result":"ok"})");
  // Gives back the reply and the error side by side, so a caller can send one and pass on the
  // other. The extra member error_no stands next to "error" in the reply.
  auto [reply, err] =
      CreateNGResponseWithError(KTError::New("e"), json::object{{"error_no", "rs_x"}});
  ASSERT_TRUE(reply);
  EXPECT_EQ(support::EncodeMap(*reply), R"({"error":"e","error_no":"rs_x","result":"ng"})");
  EXPECT_EQ(err.Error(), "e");
}

// local is a JSON object from user to state, replies is a JSON array of whole reply objects, and
// merged is the exact encoded result.
struct MergeCase {
  std::string name;
  std::string local;
  std::string replies;
  std::string merged;
};

class MergeTest : public ::testing::TestWithParam<MergeCase> {};

TEST_P(MergeTest, RanksStates) {
  const auto& tc = GetParam();
  std::vector<json::object> replies;
  // Kept in a named variable because the loop walks an array inside it; a temporary could be gone
  // before the first round.
  auto parsed = support::Parse(tc.replies).value;
  for (const auto& r : parsed.as_array()) replies.push_back(r.as_object());
  auto merged = MergeOnlineStatus(support::Parse(tc.local).value.as_object(), replies);
  ASSERT_FALSE(merged.err) << merged.err.Error();
  EXPECT_EQ(support::EncodeMap(merged.value), tc.merged);
}

// A local "offline" gives way to anything, even an unknown word, and "away" gives way to "busy".
// "busy" holds against "away", while "online" and an unknown local state stay as they are. Replies
// whose result is not ok are ignored, an ok reply without states adds nothing, and users known
// only to a reply are added.
INSTANTIATE_TEST_SUITE_P(
    Cases, MergeTest,
    ::testing::Values(
        MergeCase{"RemoteOnlineWins", R"({"u":"offline"})",
                  R"([{"result":"ok","connect_state":{"u":"online"}}])", R"({"u":"online"})"},
        MergeCase{"LocalBusyOverRemoteAway", R"({"u":"busy"})",
                  R"([{"result":"ok","connect_state":{"u":"away"}}])", R"({"u":"busy"})"},
        MergeCase{"BusyOverAway", R"({"u":"away"})",
                  R"([{"result":"ok","connect_state":{"u":"busy"}}])", R"({"u":"busy"})"},
        MergeCase{"OnlineStays", R"({"u":"online"})",
                  R"([{"result":"ok","connect_state":{"u":"busy"}}])", R"({"u":"online"})"},
        MergeCase{"OfflineTakesAnything", R"({"u":"offline"})",
                  R"([{"result":"ok","connect_state":{"u":"strange"}}])", R"({"u":"strange"})"},
        MergeCase{"UnknownStays", R"({"u":"strange"})",
                  R"([{"result":"ok","connect_state":{"u":"online"}}])", R"({"u":"strange"})"},
        MergeCase{"NGRepliesSkipped", R"({"u":"away"})",
                  R"([{"result":"ng","connect_state":{"u":"online"}}])", R"({"u":"away"})"},
        MergeCase{"NewUsersAdded", R"({"u":"away"})",
                  R"([{"result":"ok","connect_state":{"v":"online"}},{"result":"ok"}])",
                  R"({"u":"away","v":"online"})"}),
    [](const auto& info) { return info.param.name; });

// The parameterised cases run under the name Cases/MergeTest, so a test filter has to name this
// plain suite separately.
TEST(MergeTest, NonMapStatesFail) {
  // The reply is ok but its states are a text instead of a map. That fails the whole merge and is
  // not skipped the way an ng reply is.
  auto merged =
      MergeOnlineStatus(json::object{}, {json::object{{"result", "ok"}, {"connect_state", "x"}}});
  ASSERT_TRUE(merged.err);
  EXPECT_TRUE(merged.err.Error().starts_with(
      "failed to convert online status information to map: item:[x]"));
}

TEST(AccessLogTest, LineAndDurations) {
  // Below one second the largest fitting unit is used and trailing zeros are dropped: 1234000 ns
  // is 1.234ms and 512000 ns is 512µs.
  EXPECT_EQ(FormatDuration(std::chrono::nanoseconds(1234000)), "1.234ms");
  EXPECT_EQ(FormatDuration(std::chrono::nanoseconds(512000)), "512µs");
  EXPECT_EQ(FormatDuration(std::chrono::nanoseconds(999)), "999ns");
  // From a minute on, the seconds are split: 90.5 s becomes one minute and 30.5 s.
  EXPECT_EQ(FormatDuration(std::chrono::seconds(90) + std::chrono::milliseconds(500)), "1m30.5s");
  EXPECT_EQ(FormatDuration(std::chrono::nanoseconds(0)), "0s");
  // Exactly 1000 ns already moves up to the next unit, while the 999 ns above does not.
  EXPECT_EQ(FormatDuration(std::chrono::nanoseconds(1000)), "1µs");
  EXPECT_EQ(FormatDuration(std::chrono::nanoseconds(1001)), "1.001µs");
  EXPECT_EQ(FormatDuration(std::chrono::nanoseconds(1000001)), "1.000001ms");
  EXPECT_EQ(FormatDuration(std::chrono::nanoseconds(-1500000)), "-1.5ms");
  EXPECT_EQ(FormatDuration(std::chrono::seconds(1)), "1s");
  EXPECT_EQ(FormatDuration(std::chrono::nanoseconds(59999999999)), "59.999999999s");
  // Once there are hours the minutes are printed even when zero, and a single nanosecond still
  // shows.
  EXPECT_EQ(
      FormatDuration(std::chrono::hours(1) + std::chrono::seconds(3) + std::chrono::nanoseconds(1)),
      "1h0m3.000000001s");
  // The smallest 64-bit value has no positive counterpart, so simply negating it would overflow.
  // The expected text is its full magnitude, 9223372036854775808 ns.
  EXPECT_EQ(FormatDuration(std::chrono::nanoseconds(INT64_MIN)), "-2562047h47m16.854775808s");
  AccessEntry e{"10.0.0.1", "POST", "/read_message",
                "HTTP/1.1", 200,    std::chrono::microseconds(1500),
                "agent",    ""};
  // The duration appears in FormatDuration's form, 1500 µs as 1.5ms. The empty last member still
  // leaves its pair of quotes, and the line brings its own newline.
  EXPECT_EQ(FormatAccessLine(e),
            "- [10.0.0.1] \"POST /read_message HTTP/1.1\" 200 1.5ms [agent] \"\"\n");
}

}  // namespace
}  // namespace kestrova::routes
