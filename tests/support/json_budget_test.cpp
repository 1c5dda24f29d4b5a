#include "support/json_budget.hpp"
#include "support/record.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace kestrova::support {
namespace {

struct Params {
  std::string SessionID;
  MaybeStringArray UserIDs;
  std::vector<std::string> Names;
  KT_RECORD(Params, KT_FIELD(SessionID, "session_id"), KT_FIELD(UserIDs, "user_id"), KT_FIELD(Names, "names"))
};

std::string list(std::string_view key, int n, std::string_view element = R"("u")") {
  std::string out = fmt::format(R"({{"session_id":"s","{}":[)", key);
  for (int i = 0; i < n; ++i) {
    if (i) out.push_back(',');
    out.append(element);
  }
  return out + "]}";
}

TEST(ParseBudgetTest, CountsWhatTheParserAndTheDomReallyTakeAndGiveBack) {
  ParseBudget budget(64u << 20, nullptr);
  {
    auto [v, err] = Parse(list("user_id", 100000), budget);
    ASSERT_FALSE(err) << err.Error();
    // Each element is a 16-byte value in the DOM; the parser's stack,
    // which held them all before the array was made, was larger still.
    EXPECT_GE(budget.Used(), 100000u * 16);
    EXPECT_GE(budget.Peak(), budget.Used() + 100000u * 16);
  }
  // The DOM is gone: everything went back.
  EXPECT_EQ(budget.Used(), 0u);
  EXPECT_EQ(budget.Failed(), ParseBudget::Failure::None);
}

struct BudgetCase {
  std::string name;
  std::string text;
  std::size_t limit;
  bool fits;
};

class DecodeBudgetTest : public ::testing::TestWithParam<BudgetCase> {};

TEST_P(DecodeBudgetTest, StopsWhereTheDecodingOutgrowsItsLimit) {
  const auto& c = GetParam();
  Params rec;
  ParseBudget budget(c.limit, nullptr);
  auto err = DecodeRecord(c.text, rec, budget);
  EXPECT_EQ(!err, c.fits) << (err ? err.Error() : "fits");
  if (c.fits) {
    EXPECT_LE(budget.Peak(), c.limit);
  } else {
    EXPECT_EQ(budget.Failed(), ParseBudget::Failure::ParseLimit);
    EXPECT_NE(err.Error().find(ParseLimitText), std::string::npos) << err.Error();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, DecodeBudgetTest,
    ::testing::Values(
        // The DOM of 200,000 elements alone takes 3.2 MB.
        BudgetCase{"ManyTinyElementsInTheDom", list("user_id", 200000), 2u << 20, false},
        // The DOM fits; binding them into the list (32 bytes each) does not.
        BudgetCase{"ManyTinyElementsBound", list("names", 60000), 3u << 20, false},
        BudgetCase{"ManyTinyElementsAsALenientList", list("user_id", 60000), 3u << 20, false},
        BudgetCase{"ManyTinyElementsWithinTheLimit", list("user_id", 60000), 16u << 20, true},
        // One long text: the DOM's copy and the record's.
        BudgetCase{"OneLongText", R"({"session_id":")" + std::string(1 << 20, 'a') + "\"}", 3u << 20, true},
        BudgetCase{"OneLongTextTooLong", R"({"session_id":")" + std::string(2 << 20, 'a') + "\"}", 3u << 20, false},
        // Nested lists inside a lenient list's one text are parsed again,
        // and charged again.
        BudgetCase{"ALenientListInsideItsOneText", R"({"user_id":[")" + [] {
          std::string inner = "[";
          for (int i = 0; i < 100000; ++i) inner += i ? R"(,\"u\")" : R"(\"u\")";
          return inner + "]";
        }() + "\"]}", 2u << 20, false}),
    [](const auto& info) { return info.param.name; });

TEST(ParseBudgetTest, TheLenientListReadsAListOfTextsAsBefore) {
  // The fast path for a decoded array must give what the text round trip
  // gave.
  for (std::string text : {R"([])", R"(["a","b"])", R"(["a",null])", R"(["[\"x\",\"y\"]"])", R"([null])",
                           R"(["abc"])", R"([1,"a"])", R"(null)", R"("abc")", R"({"a":1})", R"(["\"q\""])"}) {
    auto [v, err] = Parse(text);
    ASSERT_FALSE(err) << text;
    EXPECT_EQ(DecodeMaybeStringArray(v), DecodeMaybeStringArray(Encode(v, EncodeOptions{.escapeHtml = false})))
        << text;
  }
}

TEST(ParseBudgetTest, ChargesTheSharedBudgetAndGivesItBackWhenDone) {
  ByteBudget shared(4u << 20);
  {
    ParseBudget budget(64u << 20, &shared);
    Params rec;
    EXPECT_FALSE(DecodeRecord(list("user_id", 20000), rec, budget));
    EXPECT_GT(shared.Used(), 0u);
  }
  EXPECT_EQ(shared.Used(), 0u);
  // With the shared budget taken by others, the same decode is refused as
  // busy, not as too large.
  ASSERT_TRUE(shared.TryReserve(4u << 20));
  {
    ParseBudget budget(64u << 20, &shared);
    Params rec;
    auto err = DecodeRecord(list("user_id", 20000), rec, budget);
    EXPECT_EQ(budget.Failed(), ParseBudget::Failure::InFlight);
    EXPECT_NE(err.Error().find(InFlightText), std::string::npos);
  }
  shared.Release(4u << 20);
  EXPECT_EQ(shared.Used(), 0u);
}

TEST(ParseBudgetTest, AReservationFitsWholeOrNotAtAll) {
  ByteBudget shared(100);
  Reservation a(shared), b(shared);
  EXPECT_TRUE(a.GrowTo(60));
  EXPECT_FALSE(b.GrowTo(50));
  EXPECT_EQ(b.Bytes(), 0u);
  EXPECT_TRUE(b.GrowTo(40));
  EXPECT_EQ(shared.Used(), 100u);
  a.Reset();
  EXPECT_TRUE(b.GrowTo(90));
  Reservation moved = std::move(b);
  EXPECT_EQ(shared.Used(), 90u);
  moved.Reset();
  EXPECT_EQ(shared.Used(), 0u);
}

}  // namespace
}  // namespace kestrova::support
