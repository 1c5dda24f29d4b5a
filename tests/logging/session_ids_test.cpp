/*
 * Checks that login session ids are cut to eight characters and an ellipsis, and secrets masked
 * whole, before text reaches a plain log. A table of message shapes runs straight through
 * RedactForPlainLog and PlainLogText, and a second test feeds it very large inputs. The last tests
 * send one id through Infof, Debugf, Errorf and Error, then read back the log files or standard
 * output, and decrypt the trace file, which must keep the id whole. The logger and the trace hook
 * are shared by the whole process, so the fixture resets both around each test.
 */
#include "logging/session_ids.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "logging/log.hpp"
#include "logging/logger.hpp"
#include "logging/trace.hpp"
#include "support/record.hpp"
#include "testutil/temp_dir.hpp"

namespace kestrova::logging {
namespace {

namespace fs = std::filesystem;

// A session id as the main application makes them, and what a plain log
// shows of it.
const std::string sid = "k3x9q2m7w4p8z1r6t5y0";
// The three escaped bytes are one character, the UTF-8 ellipsis U+2026. The 20-character id thus
// shows as nine characters, or 11 bytes.
const std::string shown = "k3x9q2m7\xE2\x80\xA6";

// One row of the table below. The name becomes part of the test's name, so it must be unique and
// hold only letters, digits or underscores. A row whose plain equals its text says that the text
// must pass through unchanged.
struct ShapeCase {
  std::string name;
  std::string text;
  std::string plain;  // the text as a plain log shows it
};

// GoogleTest finds this operator when it prints a parameter, so a failing case is shown by its
// name.
std::ostream& operator<<(std::ostream& os, const ShapeCase& c) { return os << c.name; }

class ShapeTest : public ::testing::TestWithParam<ShapeCase> {};

// Each row is checked three ways: the return value, the resulting text, and a second pass over
// that result. The second pass must change nothing, so an ellipsis or a row of asterisks already
// in place may not be cut or masked again.
TEST_P(ShapeTest, PlainLogShowsTheFirstEightCharacters) {
  const auto& c = GetParam();
  // Filled beforehand so that a write to out shows up even when the call reports no change.
  std::string out = "untouched";
  bool changed = RedactForPlainLog(c.text, out);
  // The expected return value follows from the row itself: nine characters, "abcdefghi", are cut
  // and give true, while the eight of "abcdefgh" stay and give false.
  EXPECT_EQ(changed, c.text != c.plain);
  // When the call returns false the caller has to go on with its own text, since out then holds
  // nothing of use.
  EXPECT_EQ(changed ? out : std::string(c.text), c.plain);
  if (!changed) {
    EXPECT_EQ(out, "untouched");
  }
  // A line written twice (an error line that falls back to the info log)
  // reads the same.
  EXPECT_EQ(PlainLogText(c.plain), c.plain);
}

// Every shape in which a log call of the server prints a login session id,
// and the look-alikes that must stay as they are.
INSTANTIATE_TEST_SUITE_P(
    Shapes, ShapeTest,
    ::testing::Values(
        // name:[value] pairs of messages
        ShapeCase{"FetchFailed", "failed to fetch session information: sessionID:[" + sid + "]",
                  "failed to fetch session information: sessionID:[" + shown + "]"},
        ShapeCase{"SessionAndUser",
                  "session data is invalid: sessionID:[" + sid + "] userID:[alice]",
                  "session data is invalid: sessionID:[" + shown + "] userID:[alice]"},
        ShapeCase{"UserThenSession",
                  "unable to get user session information: userID:[bob] sessionID:[" + sid + "]",
                  "unable to get user session information: userID:[bob] sessionID:[" + shown + "]"},
        // The statement's own "session_id = $1" is not a value.
        ShapeCase{"QueryWithStatement",
                  "Failed to fetch session information: sql:[SELECT TT_SESSION.expiration_ FROM "
                  "TT_SESSION WHERE TT_SESSION.session_id = $1] sessionID:[" + sid +
                      "] error:[sql: no rows in result set]",
                  "Failed to fetch session information: sql:[SELECT TT_SESSION.expiration_ FROM "
                  "TT_SESSION WHERE TT_SESSION.session_id = $1] sessionID:[" + shown +
                      "] error:[sql: no rows in result set]"},
        // %+v of records and maps
        ShapeCase{"RecordDump", "params:  {SessionID:" + sid + " ConnectState:busy}",
                  "params:  {SessionID:" + shown + " ConnectState:busy}"},
        ShapeCase{"RecordDumpLastField", "params:  {ChatID:5 SessionID:" + sid + "}",
                  "params:  {ChatID:5 SessionID:" + shown + "}"},
        ShapeCase{"MapDump",
                  "failed to get \"user_ids\": payload:[map[action:connect_s session_id:" + sid +
                      "]] error:[missing]",
                  "failed to get \"user_ids\": payload:[map[action:connect_s session_id:" + shown +
                      "]] error:[missing]"},
        ShapeCase{"MapDumpNotLast", "payload:[map[session_id:" + sid + " user_ids:[a b]]]",
                  "payload:[map[session_id:" + shown + " user_ids:[a b]]]"},
        ShapeCase{"FormValuesDump", "request:[map[session_id:[" + sid + "] x:[1]]]",
                  "request:[map[session_id:[" + shown + "] x:[1]]]"},
        // The quoted name in prose is followed by no value of its own; the
        // dump after it is.
        ShapeCase{"QuotedNameInProse",
                  "failed to get \"session_id\": payload:[map[session_id:" + sid + "]] error:[x]",
                  "failed to get \"session_id\": payload:[map[session_id:" + shown +
                      "]] error:[x]"},
        ShapeCase{"CookieNameInProse",
                  "failed to get \"chatSid\" from cookie: error:[http: named cookie not present]",
                  "failed to get \"chatSid\" from cookie: error:[http: named cookie not present]"},
        // Raw bodies echoed in error lines
        ShapeCase{"JsonBody",
                  "rawData:[{\"session_id\":\"" + sid + "\",\"connect_state\":\"busy\"}]",
                  "rawData:[{\"session_id\":\"" + shown + "\",\"connect_state\":\"busy\"}]"},
        ShapeCase{"JsonBlanksAroundColon", "{\"Session_ID\" :  \"" + sid + "\" }",
                  "{\"Session_ID\" :  \"" + shown + "\" }"},
        ShapeCase{"JsonEscapesInValue", R"({"session_id":"ab\"cd\\efghijk"})",
                  "{\"session_id\":\"ab\\\"cd\\\\\xE2\x80\xA6\"}"},
        ShapeCase{"JsonNumber", "{\"session_id\": 12345678901234, \"x\": 1}",
                  "{\"session_id\": 12345678\xE2\x80\xA6, \"x\": 1}"},
        ShapeCase{"JsonCutShort", "rawData:[{\"session_id\":\"" + sid,
                  "rawData:[{\"session_id\":\"" + shown},
        ShapeCase{"JsonInsideJsonString",
                  "body:[{\"data\":\"{\\\"session_id\\\":\\\"" + sid + "\\\"}\"}]",
                  "body:[{\"data\":\"{\\\"session_id\\\":\\\"" + shown + "\\\"}\"}]"},
        ShapeCase{"FormBody", "rawData:[connect_state=busy&session_id=" + sid + "&x=1]",
                  "rawData:[connect_state=busy&session_id=" + shown + "&x=1]"},
        ShapeCase{"QueryString", "url:[http://main/cgi?sessionid=" + sid + "]",
                  "url:[http://main/cgi?sessionid=" + shown + "]"},
        ShapeCase{"Cookie", "Cookie: lang=ja; chatSid=" + sid + "; theme=dark",
                  "Cookie: lang=ja; chatSid=" + shown + "; theme=dark"},
        // Lengths and characters
        ShapeCase{"EightCharactersStay", "sessionID:[abcdefgh]", "sessionID:[abcdefgh]"},
        ShapeCase{"NineCharactersAreCut", "sessionID:[abcdefghi]",
                  "sessionID:[abcdefgh\xE2\x80\xA6]"},
        ShapeCase{"EmptyStays", "sessionID:[] {SessionID: ChatID:1}",
                  "sessionID:[] {SessionID: ChatID:1}"},
        ShapeCase{"CharactersNotBytes",
                  "sessionID:[\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9]",
                  "sessionID:[\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"
                  "\xE2\x80\xA6]"},
        // Several in one error text, over several lines
        ShapeCase{"SeveralLines",
                  "[/status_check] [id] failed: sessionID:[" + sid + "]\nFailed: sessionID:[" +
                      sid + "] error:[no rows]",
                  "[/status_check] [id] failed: sessionID:[" + shown + "]\nFailed: sessionID:[" +
                      shown + "] error:[no rows]"},
        // Look-alikes that are no session key
        ShapeCase{"LongerWord", "xsessionID:[" + sid + "] sessionIDs:[" + sid + "]",
                  "xsessionID:[" + sid + "] sessionIDs:[" + sid + "]"},
        ShapeCase{"RowIdField", "{SessionID10:12345678901}", "{SessionID10:12345678901}"},
        ShapeCase{"NoSession", "----- action type: /status_check -----",
                  "----- action type: /status_check -----"},
        ShapeCase{"BlankBeforeColonOutsideJson", "sessionID :[" + sid + "]",
                  "sessionID :[" + sid + "]"},
        // Secrets that reach a line unmasked are masked whole, in the same
        // shapes; masked ones and empty ones stay.
        ShapeCase{"SecretInPayloadDump",
                  "failed to get \"session_id\": payload:[map[access_token:tok-123 x:1]] error:[x]",
                  "failed to get \"session_id\": payload:[map[access_token:******** x:1]] error:[x]"},
        ShapeCase{"SecretsInJsonAndForm",
                  "rawData:[{\"Chatgpt_ApiKey\": \"sk-1\"}] form:[a=1&access_token=t0k]",
                  "rawData:[{\"Chatgpt_ApiKey\": \"********\"}] form:[a=1&access_token=********]"},
        ShapeCase{"SecretShortValue", "access_token:[x]", "access_token:[********]"},
        ShapeCase{"SecretAlreadyMasked", "request:[map[access_token:[********]]] {\"access_token\":\"********\"}",
                  "request:[map[access_token:[********]]] {\"access_token\":\"********\"}"},
        ShapeCase{"SecretEmpty", "map[access_token: x:1]", "map[access_token: x:1]"},
        ShapeCase{"SecretLookAlike", "my_access_token=abc access_tokens:[abc]",
                  "my_access_token=abc access_tokens:[abc]"}),
    [](const auto& info) { return info.param.name; });

// No time is measured here; a scan that started over at each key would show as a run that takes
// far too long.
TEST(RedactForPlainLogTest, LongTextsAndRepeatedKeysStayLinear) {
  // Many keys whose values never end, and a megabyte-long value: one pass.
  std::string keys;
  // Each round adds 48 characters with three key names, so the text grows to 2.4 million
  // characters and 150,000 keys. Searching to the end of the text for each key would multiply
  // those two numbers.
  for (int i = 0; i < 50000; ++i) keys += "\"session_id\"   :x sessionID :[ \"access_token\" :x";
  std::string out;
  // None of these keys counts as having a value to hide. The unquoted sessionID, for one, has a
  // blank before its colon, which rules it out as in the BlankBeforeColonOutsideJson row.
  EXPECT_FALSE(RedactForPlainLog(keys, out));
  // The value is 1,048,576 characters long. Only eight are kept, yet its end must still be found,
  // because the closing bracket has to follow the ellipsis.
  std::string big = "sessionID:[" + std::string(1 << 20, 'a') + "]";
  ASSERT_TRUE(RedactForPlainLog(big, out));
  EXPECT_EQ(out, "sessionID:[aaaaaaaa\xE2\x80\xA6]");
  // With no closing quote the value runs to the end of the text, so the ellipsis comes last. The
  // string out still holds the previous result, which this call must replace and not extend.
  std::string cut = "{\"session_id\": \"" + std::string(1 << 20, 'b');
  ASSERT_TRUE(RedactForPlainLog(cut, out));
  EXPECT_EQ(out, "{\"session_id\": \"bbbbbbbb\xE2\x80\xA6");
}

// Through the log facade: every plain sink shortens, the trace file of the
// same error keeps the id whole.
class PlainSinkTest : public ::testing::Test {
 protected:
  // Clearing here as well as in TearDown makes each test independent of what ran before it. The
  // standard output test relies on this, as it needs a logger that has not been set up.
  void SetUp() override {
    Logger::Instance().ResetForTest();
    SetTraceHook({});
  }
  // The hook goes first, so that no trace function installed by a test stays in place once its
  // logger is reset.
  void TearDown() override {
    SetTraceHook({});
    Logger::Instance().ResetForTest();
  }
  // Members are destroyed after TearDown, so the logger is reset while this folder object still
  // exists.
  testutil::TempDir dir_;
};

// A small record whose dump by PlusV puts a session id into a debug line.
struct ModifyParams {
  std::string SessionID;
  std::string ConnectState;
  // The dump expected below uses the member names, SessionID and ConnectState, and not the quoted
  // names given here.
  KT_RECORD(ModifyParams, KT_FIELD(SessionID, "session_id"),
            KT_FIELD(ConnectState, "connect_state"))
};

// Sends the same id down each plain path and then compares with the trace file of the one error
// among them.
TEST_F(PlainSinkTest, InfoErrorAndDebugLinesShortenTraceFilesKeepWhole) {
  ::testing::internal::CaptureStdout();
  // A true result means failure. The map names the info and error files only; the debug file read
  // below is there without an entry, with the last argument true. Standard output is captured
  // around the call to keep anything printed during set-up out of the test's output.
  ASSERT_FALSE(SetUpUnder(dir_.Path() + "/",
                          {{"info", "log/info.log"}, {"error", "log/error.log"}}, true));
  (void)::testing::internal::GetCapturedStdout();
  // Kept for the end of the test, where the trace file can be read only with the key it was
  // written with.
  auto key = ParseTraceKey(std::string(64, '7'));
  ASSERT_TRUE(key);
  std::string traceDir = dir_.Path() + "/log/trace";
  // The function holds traceDir by reference, so it may be called only while this test body runs.
  InstallTraceFiles([&]() -> Result<std::string> { return {traceDir, {}}; }, key);

  Infof("/get_connect_state", "unable to get user session information: userID:[{}] sessionID:[{}]",
        "bob", sid);
  Debugf("params:  {}", support::PlusV(ModifyParams{sid, "busy"}));
  // The id is now part of the error's own text as well as of the message passed to Errorf, so both
  // have to be shortened separately.
  auto err = KTError::Newf("Failed to fetch session information: sessionID:[{}] error:[{}]", sid,
                           "sql: no rows in result set");
  Errorf("/status_check", err, "session data is invalid: sessionID:[{}] userID:[{}]", sid, "");

  std::string info = dir_.Read("log/info.log");
  std::string debug = dir_.Read("log/debug.log");
  std::string error = dir_.Read("log/error.log");
  // An empty file would pass this check too; the searches that follow prove that the lines were
  // written.
  for (const auto* text : {&info, &debug, &error}) {
    EXPECT_EQ(text->find(sid), std::string::npos) << *text;
  }
  EXPECT_NE(info.find("userID:[bob] sessionID:[" + shown + "]\n"), std::string::npos) << info;
  EXPECT_NE(debug.find("params:  {SessionID:" + shown + " ConnectState:busy}\n"),
            std::string::npos)
      << debug;
  // The message comes first and the error's text on the next line, each with its id shortened. The
  // empty user id stays as an empty pair of brackets.
  EXPECT_NE(error.find("] session data is invalid: sessionID:[" + shown +
                       "] userID:[]\nFailed to fetch session information: sessionID:[" + shown +
                       "] error:[sql: no rows in result set]\n"),
            std::string::npos)
      << error;

  std::vector<fs::path> traces;
  for (const auto& e : fs::directory_iterator(traceDir)) traces.push_back(e.path());
  // Only the Errorf call leaves a trace file; the info and debug lines leave none.
  ASSERT_EQ(traces.size(), 1u);
  // Read takes a path relative to the temporary folder, so only the file name is taken from the
  // full path.
  std::string bytes = dir_.Read("log/trace/" + traces[0].filename().string());
  auto text = Decrypt(bytes, *key);
  ASSERT_TRUE(text);
  // The full id must be here, because the trace is where a maintainer can still look up the
  // session.
  EXPECT_NE(text->find("] Failed to fetch session information: sessionID:[" + sid + "] error:["),
            std::string::npos)
      << *text;
}

// Nothing calls SetUpUnder in this test, so the lines go to standard output and are captured from
// there.
TEST_F(PlainSinkTest, StandardOutputBeforeSetUpShortensToo) {
  ::testing::internal::CaptureStdout();
  Infof("connect_s", "failed to fetch session information: sessionID:[{}]", sid);
  // The message "x" holds no id, so the shortened one expected after it can come only from the
  // error's text.
  Error("", KTError::Newf("sessionID:[{}]", sid), "x");
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find(sid), std::string::npos) << out;
  EXPECT_NE(out.find("failed to fetch session information: sessionID:[" + shown + "]\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("] x\nsessionID:[" + shown + "]\n"), std::string::npos) << out;
}

}  // namespace
}  // namespace kestrova::logging
