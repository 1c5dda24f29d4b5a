// The masker of raw request text: every shape a secret arrives in, text
// that only looks like one, and input built to be slow or deep.
#include "support/mask.hpp"

#include <gtest/gtest.h>

#include <random>
#include <regex>

namespace kestrova::support {
namespace {

struct MaskCase {
  const char* name;
  std::string raw;
  std::string want;
};

class MaskTest : public ::testing::TestWithParam<MaskCase> {};

TEST_P(MaskTest, Masks) { EXPECT_EQ(MaskRawText(GetParam().raw), GetParam().want); }

INSTANTIATE_TEST_SUITE_P(
    Shapes, MaskTest,
    ::testing::Values(
        MaskCase{"Json", R"({"session_id":"s","access_token":"abc"})", R"({"session_id":"s","access_token":"********"})"},
        MaskCase{"JsonBlanksAndEscapes", "{\"chatgpt_apikey\" \t:\n \"a\\\"b\\\\\", \"x\":1}",
                 "{\"chatgpt_apikey\" \t:\n \"********\", \"x\":1}"},
        MaskCase{"JsonSeveralAndNested", R"({"a":{"access_token":"1"},"b":[{"chatgpt_apikey":"2"}],"access_token":"3"})",
                 R"({"a":{"access_token":"********"},"b":[{"chatgpt_apikey":"********"}],"access_token":"********"})"},
        MaskCase{"JsonNotAString", R"({"access_token":5,"chatgpt_apikey":null})", R"({"access_token":5,"chatgpt_apikey":null})"},
        MaskCase{"JsonUnclosed", R"({"access_token":"abc)", R"({"access_token":"abc)"},
        MaskCase{"JsonKeyAsAValue", R"({"x":"access_token","y":"z"})", R"({"x":"access_token","y":"z"})"},
        MaskCase{"JsonOtherKeyEndingAlike", R"({"my_access_token":"v","access_tokens":"w"})",
                 R"({"my_access_token":"v","access_tokens":"w"})"},
        MaskCase{"Form", "a=1&access_token=abc&b=2", "a=1&access_token=********&b=2"},
        MaskCase{"FormFirstAndLast", "chatgpt_apikey=k&x=y&access_token=t", "chatgpt_apikey=********&x=y&access_token=********"},
        MaskCase{"FormAfterQuestionMark", "url=http://h/?access_token=t&z=1", "url=http://h/?access_token=********&z=1"},
        MaskCase{"FormEmptyValue", "access_token=&a=b", "access_token=********&a=b"},
        MaskCase{"FormKeyInsideAValue", "x=access_token=t", "x=access_token=t"},
        MaskCase{"Multipart",
                 "--b\r\nContent-Disposition: form-data; name=\"access_token\"\r\nContent-Type: text/plain\r\n\r\nsecret\r\n"
                 "--b\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\nkeep\r\n--b--\r\n",
                 "--b\r\nContent-Disposition: form-data; name=\"access_token\"\r\nContent-Type: text/plain\r\n\r\n********\r\n"
                 "--b\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\nkeep\r\n--b--\r\n"},
        MaskCase{"MultipartValueAtTheEnd", "name=\"chatgpt_apikey\"\r\n\r\nkey", "name=\"chatgpt_apikey\"\r\n\r\n********"},
        MaskCase{"MultipartWithoutBlankLine", "name=\"access_token\"\r\nX: y\r\nsecret", "name=\"access_token\"\r\nX: y\r\nsecret"},
        MaskCase{"JsonEscapedKey", R"({"access\u005Ftoken":"t","\u0061ccess_token":"u"})",
                 R"({"access\u005Ftoken":"********","\u0061ccess_token":"********"})"},
        MaskCase{"JsonEscapeThatIsNoKeyCharacter", R"({"access\ntoken":"t","access_token\u00e9":"u"})",
                 R"({"access\ntoken":"t","access_token\u00e9":"u"})"},
        MaskCase{"FormEscapedKey", "Access%5Ftoken=t&%61ccess_token=u&access%5token=v",
                 "Access%5Ftoken=********&%61ccess_token=********&access%5token=v"},
        MaskCase{"MultipartUnquotedName", "Content-Disposition: form-data; NAME=Access_Token\r\n\r\nsecret\r\n--b",
                 "Content-Disposition: form-data; NAME=Access_Token\r\n\r\n********\r\n--b"},
        MaskCase{"MultipartNameOnlyAlike", "name=\"access_tokens\"\r\n\r\nkeep", "name=\"access_tokens\"\r\n\r\nkeep"},
        MaskCase{"Plain", "nothing to see", "nothing to see"},
        MaskCase{"Empty", "", ""}),
    [](const auto& info) { return info.param.name; });

// Every secret key in the letter cases the JSON binding accepts for it, in
// each shape a body comes in.
struct CaseShape {
  const char* name;
  std::string (*body)(const std::string& key, const std::string& value);
};
const CaseShape shapes[] = {
    {"Json", [](const std::string& k, const std::string& v) { return "{\"x\":1,\"" + k + "\" : \"" + v + "\"}"; }},
    {"Form", [](const std::string& k, const std::string& v) { return "x=1&" + k + "=" + v + "&y=2"; }},
    {"Multipart",
     [](const std::string& k, const std::string& v) {
       return "--b\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v + "\r\n--b--\r\n";
     }},
};

TEST(MaskLetterCaseTest, EverySecretKeyInEveryCaseAndShape) {
  const char* keys[] = {"access_token", "Access_Token", "ACCESS_TOKEN", "aCCESS_tOKEN",
                        "chatgpt_apikey", "ChatGPT_APIKey", "CHATGPT_APIKEY"};
  for (const auto& shape : shapes) {
    for (const char* key : keys) {
      SCOPED_TRACE(std::string(shape.name) + " " + key);
      EXPECT_EQ(MaskRawText(shape.body(key, "s3cret")), shape.body(key, "********"));
      EXPECT_TRUE(IsSecretKey(key));
    }
    // Keys that only resemble one stay as they are.
    for (const char* other : {"access_tokens", "xaccess_token", "access-token", "chatgpt_api_key"}) {
      SCOPED_TRACE(std::string(shape.name) + " " + other);
      EXPECT_EQ(MaskRawText(shape.body(other, "keep")), shape.body(other, "keep"));
      EXPECT_FALSE(IsSecretKey(other));
    }
  }
}

// The masker it replaces, kept here as the reference for small texts: on
// long values it recursed once per character and brought the server down.
// Its keys in any letter case, as now.
std::string referenceMask(const std::string& raw) {
  constexpr auto icase = std::regex::ECMAScript | std::regex::icase;
  static const std::regex jsonValue(R"re(("(?:chatgpt_apikey|access_token)"\s*:\s*)"(?:[^"\\]|\\.)*")re", icase);
  static const std::regex formValue(R"re((^|[&?])((?:chatgpt_apikey|access_token)=)[^&]*)re", icase);
  static const std::regex partValue(
      R"re((name="(?:chatgpt_apikey|access_token)"[^\r\n]*\r\n(?:[^\r\n]+\r\n)*\r\n)[^\r]*)re", icase);
  std::string text = std::regex_replace(raw, jsonValue, "$1\"********\"");
  text = std::regex_replace(text, formValue, "$1$2********");
  return std::regex_replace(text, partValue, "$1********");
}

TEST(MaskDifferentialTest, AgreesWithTheRegularExpressionsOnShortTexts) {
  const std::vector<std::string> pieces{"\"access_token\"", "\"ChatGPT_APIKey\"", "Access_Token=", "NAME=\"access_token\"",
                                        ":", " ", "\"", "\\", "&", "?", "=", "\r\n", "\r", "\n", "a", "b1", "{", "}", ","};
  std::mt19937 random(20261215);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    int n = static_cast<int>(random() % 12);
    for (int i = 0; i < n; ++i) text += pieces[random() % pieces.size()];
    // A backslash before a line end is one place where the old expression
    // was stricter (its "." stops at line ends); the new one masks more.
    if (text.find("\\\r") != std::string::npos || text.find("\\\n") != std::string::npos) continue;
    ASSERT_EQ(MaskRawText(text), referenceMask(text)) << "text: [" << text << "]";
  }
}

TEST(MaskLongInputTest, LongValuesAndRepeatedTrapsStayFast) {
  // The body that used to crash the server: one long secret in JSON.
  std::string body = R"({"session_id": 5, "access_token": ")" + std::string(1 << 20, 'a') + "\"}";
  EXPECT_EQ(MaskRawText(body), R"({"session_id": 5, "access_token": "********"})");
  // A value that never closes, and header runs that never end, repeated:
  // each would cost a walk to the end of the text if the masker looked again.
  std::string unclosed = "{\"access_token\":\"" + std::string(1 << 20, 'a');
  EXPECT_TRUE(MaskRawText(unclosed) == unclosed);
  std::string headers;
  for (int i = 0; i < 50000; ++i) headers += "name=\"access_token\"\r\nX: y\r\n";
  EXPECT_TRUE(MaskRawText(headers) == headers);
  // Keys are decoded from every quote, '&' and "name=" on, but never
  // further than a secret key reaches.
  std::string escapes;
  for (int i = 0; i < 100000; ++i) escapes += "\"\\u0061\\u0061&%61%61name=\\";
  EXPECT_TRUE(MaskRawText(escapes) == escapes);
}

}  // namespace
}  // namespace kestrova::support
