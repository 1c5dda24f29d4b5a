// Binding requests to records, the raw body for logs and the batch-host
// check, on requests built in memory.
#include "config/config.hpp"
#include "handling/binding.hpp"
#include "handling/endpoint.hpp"
#include "routes/http_routes.hpp"

#include <gtest/gtest.h>

namespace kestrova::handling {
namespace {

// Checks how requests built in memory turn into a filled record or an error text, how secrets are
// masked in bodies bound for logs, and which peers pass the batch-host check. A table of cases
// runs through one parameterized test, which binds each request to the same small record and
// compares either its PlusV text or a fragment of the error. The other tests take the same kind of
// request and alter it to reach states the builder doesn't produce. The batch-host test installs
// its own configuration first and resets it afterwards.
struct Params {
  std::string SessionID;
  support::MaybeStringArray UserIDs;
  bool IsEntry = false;
  support::JsonNumber Count;
  KT_RECORD(Params, KT_FIELD(SessionID, "session_id"), KT_FIELD(UserIDs, "user_id"),
            KT_FIELD(IsEntry, "is_entry"), KT_FIELD(Count, "count"))
};

HttpRequest request(std::string contentType, std::string body, std::string query = "") {
  HttpRequest r;
  r.Method = "POST";
  r.Path = "/x";
  r.Query = std::move(query);
  // An empty type adds no header at all, which is the state NoContentTypeUsesQuery needs.
  if (!contentType.empty()) r.Headers.emplace_back("Content-Type", std::move(contentType));
  // The length has to be taken before the body is moved on the next line, because a moved-from
  // string has an unspecified size.
  r.Headers.emplace_back("Content-Length", std::to_string(body.size()));
  r.Body = std::move(body);
  r.RemoteIP = "127.0.0.1";
  return r;
}

struct BindCase {
  std::string name;
  std::string contentType;
  std::string body;
  std::string query;
  std::string expected;  // PlusV of the record, or the start of the error
  bool fails = false;
};

class BindTest : public ::testing::TestWithParam<BindCase> {};

TEST_P(BindTest, Binds) {
  const auto& tc = GetParam();
  Params p;
  auto err = BindRequestParameter(request(tc.contentType, tc.body, tc.query), p);
  // The fragment may sit anywhere in the error text. ASSERT stops the test when there is no error,
  // so Error() is read only from a real one.
  if (tc.fails) {
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Error().find(tc.expected) != std::string::npos) << err.Error();
  } else {
    ASSERT_FALSE(err) << err.Error();
    EXPECT_EQ(support::PlusV(p), tc.expected);
  }
}

// The same text user_id=["a","b"] binds in two ways: with the exact url-encoded type it becomes
// two elements, but with a charset suffix, or as a multipart field, it stays one element holding
// the whole text. For repeated keys the list takes both values, while the plain string keeps the
// first, x. An empty is_entry leaves the flag false, but "yes" fails. The lambda at the end names
// the cases, so the names must be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Cases, BindTest,
    ::testing::Values(
        BindCase{"Json", "application/json", R"({"session_id":"s","user_id":["a","b"],"is_entry":true,"count":"7"})", "",
                 "{SessionID:s UserIDs:[a b] IsEntry:true Count:7}"},
        BindCase{"JsonWithCharset", "application/json; charset=utf-8", R"({"SESSION_ID":"s"})", "",
                 "{SessionID:s UserIDs:[] IsEntry:false Count:0}"},
        BindCase{"JsonWrongType", "application/json", R"({"is_entry":"true"})", "",
                 "the raw data that failed to parse is as follows: rawData:[{\"is_entry\":\"true\"}]", true},
        BindCase{"JsonEmpty", "application/json", "", "", "failed to parse request parameters: error:[EOF]", true},
        BindCase{"UrlEncodedArrayText", "application/x-www-form-urlencoded",
                 "session_id=s&user_id=%5B%22a%22%2C%22b%22%5D&is_entry=1&count=3", "",
                 "{SessionID:s UserIDs:[a b] IsEntry:true Count:3}"},
        BindCase{"UrlEncodedWithCharsetSkipsRoundTrip", "application/x-www-form-urlencoded; charset=utf-8",
                 "user_id=%5B%22a%22%2C%22b%22%5D", "", "{SessionID: UserIDs:[[\"a\",\"b\"]] IsEntry:false Count:0}"},
        BindCase{"RepeatedKeys", "application/x-www-form-urlencoded", "user_id=a&user_id=b&session_id=x&session_id=y",
                 "", "{SessionID:x UserIDs:[a b] IsEntry:false Count:0}"},
        BindCase{"BodyBeforeQuery", "application/x-www-form-urlencoded", "session_id=body", "session_id=query",
                 "{SessionID:body UserIDs:[] IsEntry:false Count:0}"},
        BindCase{"NoContentTypeUsesQuery", "", "", "session_id=q&is_entry=",
                 "{SessionID:q UserIDs:[] IsEntry:false Count:0}"},
        BindCase{"FormBadFlag", "application/x-www-form-urlencoded", "is_entry=yes", "", "invalid syntax", true},
        BindCase{"FormBadEscape", "application/x-www-form-urlencoded", "session_id=%zz", "",
                 "invalid URL escape \"%zz\"", true},
        BindCase{"Multipart", "multipart/form-data; boundary=B",
                 "--B\r\nContent-Disposition: form-data; name=\"user_id\"\r\n\r\n[\"a\",\"b\"]\r\n"
                 "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f.txt\"\r\n\r\nzzz\r\n--B--\r\n",
                 "", "{SessionID: UserIDs:[[\"a\",\"b\"]] IsEntry:false Count:0}"},
        BindCase{"MultipartWithoutBoundary", "multipart/form-data", "x", "", "no multipart boundary", true}),
    [](const auto& info) { return info.param.name; });

TEST(BindingTest, ReadFailureIsReported) {
  auto req = request("application/json", "{\"session_id\":");
  // The read error takes precedence over the cut-off JSON: both lines of the expected text name
  // it, and neither mentions a parse error.
  req.BodyError = "http: request body too large";
  Params p;
  auto err = BindRequestParameter(req, p);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Error(),
            "raw data getting also failed: error:[http: request body too large]\n"
            "failed to parse request parameters: error:[http: request body too large]");
}

// The mask is eight stars whatever the length of the value, so "abc" and "k" look alike in a log.
// In JSON the value runs to its real closing quote, past the escaped one in t\"q, and the spaces
// around the colon stay as they were.
TEST(BindingTest, SecretsAreMaskedInRawBodies) {
  EXPECT_EQ(MaskRawBody(R"({"chatgpt_apikey":"sk-1","x":"y","access_token" : "t\"q"})"),
            R"({"chatgpt_apikey":"********","x":"y","access_token" : "********"})");
  EXPECT_EQ(MaskRawBody("a=1&access_token=abc&chatgpt_apikey=k"), "a=1&access_token=********&chatgpt_apikey=********");
  // In a multipart body the secret is the text between the blank line and the next boundary, so
  // the field name in the part header remains readable.
  EXPECT_EQ(MaskRawBody("--B\r\nContent-Disposition: form-data; name=\"access_token\"\r\n\r\nsecret\r\n--B--"),
            "--B\r\nContent-Disposition: form-data; name=\"access_token\"\r\n\r\n********\r\n--B--");
}

// The body that once brought the server down: a malformed request (a number
// where the session id wants a text) is logged with its raw body, and the
// raw body's long secret was masked with a regular expression that recursed
// once per character.
TEST(BindingTest, MalformedBodyWithALongSecretIsMaskedWhole) {
  std::string token(20000, 'a');
  Params p;
  auto err = BindRequestParameter(
      request("application/json", R"({"session_id": 5, "access_token": ")" + token + "\"}"), p);
  ASSERT_TRUE(err);
  // The last trace message is taken from the error itself, so the test fixes the masked body but
  // not the parser's wording.
  EXPECT_EQ(err.Error(),
            "the raw data that failed to parse is as follows: rawData:[{\"session_id\": 5, "
            "\"access_token\": \"********\"}]\n" +
                err.ErrorTraces().back().Message);
  // The comparison above would accept a token leaked through the trace message, since both sides
  // contain it. This search catches that case.
  EXPECT_EQ(err.Error().find("aaaaaaaa"), std::string::npos);
}

TEST(BindingTest, ReadBodyForString) {
  auto req = request("text/plain", "hello");
  EXPECT_EQ(ReadBodyForString(req).value, "hello");
  // Assigning the whole list removes the length set by the builder, so one Content-Length is left.
  // A length of 3 cuts "hello" to "hel", and one of 10 yields the five bytes there are. A missing
  // header is parsed as empty text and fails, as does a negative number.
  req.Headers = {{"Content-Length", "3"}};
  EXPECT_EQ(ReadBodyForString(req).value, "hel");
  req.Headers = {{"Content-Length", "10"}};
  EXPECT_EQ(ReadBodyForString(req).value, "hello");
  req.Headers = {};
  EXPECT_EQ(ReadBodyForString(req).err.Error(),
            "invalid Content-Length: Content-Length:[] error:[strconv.Atoi: parsing \"\": invalid syntax]");
  req.Headers = {{"Content-Length", "-1"}};
  EXPECT_TRUE(ReadBodyForString(req).err);
}

class BatchHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::ConfigJSON root = config::Defaults();
    // Node is optional and has to be created before its host list can be set.
    root.Node.emplace();
    root.Node->AllowBatchHost = {"10.0.0.5", "127.0.0.1"};
    config::SetForTest(root);
  }
  void TearDown() override { config::ResetForTest(); }
};

// On success the check leaves the response untouched. On refusal it writes the status and body
// itself.
TEST_F(BatchHostTest, ChecksThePeerAddressOnly) {
  auto req = request("application/json", "{}");
  HttpResponse res;
  EXPECT_TRUE(CheckBatchHost(req, res, "/read_message_no_session"));
  EXPECT_FALSE(res.Written());

  req.RemoteIP = "192.168.1.9";
  // Both headers name listed addresses while the peer is unlisted, so the check would pass if it
  // consulted them.
  req.Headers.emplace_back("X-Forwarded-For", "127.0.0.1");
  req.Headers.emplace_back("X-Real-IP", "10.0.0.5");
  EXPECT_FALSE(CheckBatchHost(req, res, "/read_message_no_session"));
  EXPECT_EQ(res.Status, 403);
  EXPECT_EQ(res.Body,
            R"({"error":"not permitted request error: request_ip:[192.168.1.9] allowBatchHost:[[10.0.0.5 127.0.0.1]]","result":"ng"})");

  req.RemoteIP.clear();
  // A fresh response is needed because res already holds the first refusal. The two headers are
  // still on the request, which shows that they don't stand in for a missing peer address either.
  HttpResponse none;
  EXPECT_FALSE(CheckBatchHost(req, none, "/read_message_no_session"));
  EXPECT_EQ(none.Status, 403);
  EXPECT_EQ(none.Body, R"({"error":"clientIP is not found","result":"ng"})");
}

}  // namespace
}  // namespace kestrova::handling
