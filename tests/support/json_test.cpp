/*
 * Checks how JSON values are read and written, and how structs described by KT_RECORD are filled
 * and printed. Tables cover the parts with many edge cases: whole numbers that may arrive as text,
 * doubles written in one fixed notation, and lists that may arrive in several shapes. The Record
 * tests then run one sample struct through JSON in both directions, through form values and
 * through the PlusV text. The last test compares the sorted, the compact and the indented output.
 */
#include "support/json.hpp"
#include "support/record.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace kestrova::support {
namespace {

struct JsonNumberCase {
  std::string input;
  bool ok;
  std::int64_t value;
};

class JsonNumberTest : public ::testing::TestWithParam<JsonNumberCase> {};

TEST_P(JsonNumberTest, Decodes) {
  const auto& c = GetParam();
  auto [v, perr] = Parse(c.input);
  // Every input is valid JSON, so a refusal has to come from DecodeJsonNumber and not from the
  // parser.
  ASSERT_FALSE(perr) << perr.Error();
  JsonNumber n;
  auto err = DecodeJsonNumber(v, n);
  // The decoder returns the text of its error, and an empty text means success.
  EXPECT_EQ(err.empty(), c.ok) << c.input << ": " << err;
  if (c.ok) {
    EXPECT_EQ(n.Value, c.value);
  }
}

// A number and the same number as text are held to the same rules. 9223372036854775807 is the
// largest 64-bit signed integer and passes; one more is refused instead of wrapping round. 1e3 is
// refused although its value is whole, so the notation counts and not only the value. Text with a
// blank before or after the digits is refused too.
INSTANTIATE_TEST_SUITE_P(
    Overview, JsonNumberTest,
    ::testing::Values(JsonNumberCase{"17", true, 17}, JsonNumberCase{"\"17\"", true, 17},
                      JsonNumberCase{"-3", true, -3}, JsonNumberCase{"\"-3\"", true, -3},
                      JsonNumberCase{"9223372036854775807", true, INT64_MAX},
                      JsonNumberCase{"9223372036854775808", false, 0},
                      JsonNumberCase{"1.5", false, 0}, JsonNumberCase{"1e3", false, 0},
                      JsonNumberCase{"\"1.5\"", false, 0}, JsonNumberCase{"\"1e3\"", false, 0},
                      JsonNumberCase{"\" 5\"", false, 0}, JsonNumberCase{"\"5 \"", false, 0},
                      JsonNumberCase{"\"abc\"", false, 0}, JsonNumberCase{"true", false, 0},
                      JsonNumberCase{"false", false, 0}, JsonNumberCase{"null", false, 0},
                      JsonNumberCase{"\"\"", false, 0}));

struct DoubleCase {
  double value;
  std::string encoded;
};

class DoubleEncodingTest : public ::testing::TestWithParam<DoubleCase> {};

// Numbers that reach us as doubles are written back as the peers' encoder
// writes them: shortest digits, plain notation from 1e-6 up to 1e21.
TEST_P(DoubleEncodingTest, WritesPeersForm) {
  const auto& c = GetParam();
  EXPECT_EQ(Encode(json::array{c.value}), "[" + c.encoded + "]") << c.value;
}

// 9007199254740993 is 2^53 + 1, which a double cannot hold, so the literal itself already becomes
// ...992. 0x1p66 is exactly 73786976294838206464, but the 16 digits 7378697629483821 are enough to
// read the same double back, and zeros fill up the rest. Exponents begin below 1e-6 and from 1e21
// on, where a positive one carries a plus sign.
INSTANTIATE_TEST_SUITE_P(
    Numbers, DoubleEncodingTest,
    ::testing::Values(DoubleCase{17.0, "17"}, DoubleCase{0.5, "0.5"}, DoubleCase{-2.25, "-2.25"},
                      DoubleCase{-0.0, "-0"}, DoubleCase{1e-6, "0.000001"},
                      DoubleCase{1.5e-7, "1.5e-7"}, DoubleCase{-2.5e-10, "-2.5e-10"},
                      DoubleCase{9007199254740993.0, "9007199254740992"},
                      // Whole numbers past the 64-bit integers, below 1e21.
                      DoubleCase{1e20, "100000000000000000000"},
                      DoubleCase{-9.3e18, "-9300000000000000000"},
                      DoubleCase{0x1p66, "73786976294838210000"},
                      DoubleCase{1e21, "1e+21"}, DoubleCase{1e300, "1e+300"},
                      DoubleCase{-1.7976931348623157e308, "-1.7976931348623157e+308"},
                      // JSON has no infinity; null is what a reader can take.
                      DoubleCase{HUGE_VAL, "null"}));

struct MaybeCase {
  std::string raw;
  std::vector<std::string> want;
};

class MaybeStringArrayTest : public ::testing::TestWithParam<MaybeCase> {};

TEST_P(MaybeStringArrayTest, Decodes) {
  const auto& c = GetParam();
  EXPECT_EQ(DecodeMaybeStringArray(c.raw).List(), c.want) << c.raw;
}

// A list whose single text is itself a list is opened, so ["[\"a\",\"b\"]"] gives a and b. A bare
// value that is not a list becomes one entry holding its JSON text, quotes included: "abc" stays
// "abc" with its quotes. null, [] and [""] all give an empty list.
INSTANTIATE_TEST_SUITE_P(
    Overview, MaybeStringArrayTest,
    ::testing::Values(MaybeCase{R"(["a","b"])", {"a", "b"}},
                      MaybeCase{R"(["[\"a\",\"b\"]"])", {"a", "b"}},
                      MaybeCase{R"(["x"])", {"x"}}, MaybeCase{"null", {}},
                      MaybeCase{R"("abc")", {R"("abc")"}}, MaybeCase{"17", {"17"}},
                      MaybeCase{"true", {"true"}}, MaybeCase{R"({"a":1})", {R"({"a":1})"}},
                      MaybeCase{R"([""])", {}}, MaybeCase{"[]", {}}));

struct Inner {
  std::string Name;
  KT_RECORD(Inner, KT_FIELD(Name, "name"))
};

// The order inside KT_RECORD is the order of the output. isForwarded and user_id lack OmitEmpty,
// so they are written even when false or unset.
struct Sample {
  std::string SessionID;
  JsonNumber ChatID;
  bool IsForwarded = false;
  MaybeStringArray UserID;
  std::optional<Inner> Nested;
  std::vector<std::string> Tags;
  KT_RECORD(Sample, KT_FIELD(SessionID, "session_id"), KT_FIELD(ChatID, "chat_id", OmitEmpty),
            KT_FIELD(IsForwarded, "isForwarded"), KT_FIELD(UserID, "user_id"),
            KT_FIELD(Nested, "nested", OmitEmpty), KT_FIELD(Tags, "tags", OmitEmpty))
};

TEST(Record, DecodesWithExactThenCaseInsensitiveKeys) {
  Sample s;
  s.SessionID = "keep";
  // SESSION_ID matches only when case is ignored, so the exact session_id wins and gives "y".
  // isforwarded has no exact rival and fills IsForwarded. The unknown key is skipped without an
  // error.
  auto err = DecodeRecord(R"({"SESSION_ID":"x","session_id":"y","chat_id":"5","unknown":1,
                              "user_id":["u1","u2"],"isforwarded":true,"nested":{"name":"n"}})",
                          s);
  ASSERT_FALSE(err) << err.Error();
  EXPECT_EQ(s.SessionID, "y");
  EXPECT_EQ(s.ChatID.Value, 5);
  EXPECT_TRUE(s.IsForwarded);
  EXPECT_EQ(s.UserID.List(), (std::vector<std::string>{"u1", "u2"}));
  ASSERT_TRUE(s.Nested);
  EXPECT_EQ(s.Nested->Name, "n");
}

TEST(Record, WrongTypeIsAnErrorButOtherFieldsAreFilled) {
  Sample s;
  // The bad session_id comes first, and chat_id after it is still filled. After an error the
  // record may therefore be partly changed.
  auto err = DecodeRecord(R"({"session_id":5,"chat_id":7})", s);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Error().find("session_id"), std::string::npos) << err.Error();
  EXPECT_EQ(s.ChatID.Value, 7);
}

// null means "not given" for a plain field, which keeps its earlier value, but empties an optional
// one.
TEST(Record, NullLeavesPlainFieldAndClearsOptional) {
  Sample s;
  s.SessionID = "keep";
  s.Nested = Inner{"n"};
  ASSERT_FALSE(DecodeRecord(R"({"session_id":null,"nested":null})", s));
  EXPECT_EQ(s.SessionID, "keep");
  EXPECT_FALSE(s.Nested);
}

TEST(Record, EncodesInDeclarationOrderAndOmitsEmpty) {
  Sample s;
  s.SessionID = "a<b";
  EXPECT_EQ(EncodeRecord(s), R"({"session_id":"a\u003cb","isForwarded":false,"user_id":null})");
  s.ChatID = 3;
  s.UserID.Values = std::vector<std::string>{"u"};
  EXPECT_EQ(EncodeRecord(s),
            R"({"session_id":"a\u003cb","chat_id":3,"isForwarded":false,"user_id":["u"]})");
}

TEST(Record, FormBindingAndRoundTrip) {
  Sample s;
  // Of several values for one key the first is taken, an empty text leaves the number at 0, and
  // "True" is accepted as a boolean.
  FormValues form{{"session_id", {"s1", "s2"}},
                  {"chat_id", {""}},
                  {"isForwarded", {"True"}},
                  {"user_id", {R"(["u1","u2"])"}}};
  ASSERT_FALSE(BindForm(form, s));
  EXPECT_EQ(s.SessionID, "s1");
  EXPECT_EQ(s.ChatID.Value, 0);
  EXPECT_TRUE(s.IsForwarded);
  // The form keeps the list text as a single entry. Only encoding and decoding the record opens it
  // into u1 and u2, as the check below shows.
  EXPECT_EQ(s.UserID.List().size(), 1u);
  Sample again;
  ASSERT_FALSE(DecodeRecord(EncodeRecord(s), again));
  EXPECT_EQ(again.UserID.List(), (std::vector<std::string>{"u1", "u2"}));

  Sample bad;
  EXPECT_TRUE(BindForm(FormValues{{"isForwarded", {"yes"}}}, bad));
  EXPECT_TRUE(BindForm(FormValues{{"chat_id", {"1.5"}}}, bad));
}

TEST(Record, PlusV) {
  Sample s;
  s.SessionID = "x";
  s.ChatID = 2;
  s.Tags = {"a", "b"};
  // This form uses the C++ member names, not the JSON keys, and leaves nothing out: the empty
  // Nested shows as <nil>.
  EXPECT_EQ(PlusV(s), "{SessionID:x ChatID:2 IsForwarded:false UserID:[] Nested:<nil> Tags:[a b]}");
  auto [v, err] = Parse(R"({"b":[1,"x"],"a":{"c":null}})");
  ASSERT_FALSE(err);
  // The keys of a JSON object come out sorted, a before b, although the input has them the other
  // way round.
  EXPECT_EQ(PlusV(v), "map[a:map[c:<nil>] b:[1 x]]");
}

TEST(Encode, SortedIndentedAndEscaped) {
  auto [v, err] = Parse(R"({"b":1,"a":{"d":"<&>","c":[1,2]},"e":[]})");
  ASSERT_FALSE(err);
  // EncodeMap sorts the keys at each level, so c comes before d. Encode below keeps the order of
  // the input, and its indented form still writes an empty array as [] on one line.
  EXPECT_EQ(EncodeMap(v), R"({"a":{"c":[1,2],"d":"\u003c\u0026\u003e"},"b":1,"e":[]})");
  EXPECT_EQ(Encode(v, EncodeOptions{.indent = 4}),
            "{\n    \"b\": 1,\n    \"a\": {\n        \"d\": \"\\u003c\\u0026\\u003e\",\n"
            "        \"c\": [\n            1,\n            2\n        ]\n    },\n    \"e\": []\n}");
}

}  // namespace
}  // namespace kestrova::support
