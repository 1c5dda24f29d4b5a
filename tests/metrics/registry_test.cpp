// The metrics registry: exact counts under concurrent adds, histogram
// buckets at their bounds, the escaping of label values and help texts,
// and a rendering that a strict reader of the text format accepts.
#include "metrics/exposition.hpp"
#include "metrics/registry.hpp"
#include "metrics/scrape.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

namespace kestrova::metrics {
namespace {

using testscrape::ParseScrape;

// The thread count is even on purpose: the test splits threads by parity and expects each half to
// hold exactly half of the total.
constexpr int Threads = 8;
// This is even too, so that in a loop over i half of the steps have an odd i. Together the two
// constants give 8 * 100000 = 800000 steps.
constexpr int PerThread = 100000;

// Runs f(t) for t from 0 to Threads - 1, each on its own thread, and joins them all before it
// returns. The join lets the threads hold f by reference, and it makes a total read after the call
// final.
template <class F>
void onThreads(F&& f) {
  std::vector<std::thread> threads;
  for (int t = 0; t < Threads; ++t) threads.emplace_back([&f, t] { f(t); });
  for (auto& t : threads) t.join();
}

// One loop drives all five kinds at once. The totals are checked twice: on the objects themselves,
// then on the rendered text, so a count lost in rendering shows up as well.
TEST(ConcurrentCounts, EveryKindSumsExactly) {
  Registry registry;
  auto& counter = registry.AddCounter("c_total", "c");
  auto& perThread = registry.AddThreadCounter("t_total", "t");
  auto& gauge = registry.AddGauge("g", "g");
  auto& histogram = registry.AddHistogram("h_seconds", "h", {1, 2});
  auto& family = registry.AddCounterFamily("f_total", "f", {"kind"});
  onThreads([&](int t) {
    // Looked up once per thread, so eight threads ask for two children at the same time. Threads
    // with the same parity have to end up with the same child, or the sums below come out short.
    auto& child = family.With({t % 2 ? "odd" : "even"});
    for (int i = 0; i < PerThread; ++i) {
      counter.Inc();
      perThread.Inc(2);
      gauge.Inc();
      // An odd i takes back its own increment, so each thread leaves 50000 on the gauge and all
      // eight leave 400000, which is all / 2.
      if (i % 2) gauge.Dec();
      histogram.Observe(i % 3);  // 0, 1 and 2: a third each into le=1, le=1, le=2
      child.Inc();
    }
  });
  // The braces widen Threads to 64 bits before the multiplication, so the product is not computed
  // as int.
  const std::uint64_t all = std::uint64_t{Threads} * PerThread;
  EXPECT_EQ(counter.Value(), all);
  EXPECT_EQ(perThread.Value(), 2 * all);
  EXPECT_EQ(gauge.Value(), static_cast<std::int64_t>(all / 2));
  auto snapshot = histogram.Read();
  EXPECT_EQ(snapshot.Count(), all);
  EXPECT_EQ(family.With({"odd"}).Value() + family.With({"even"}).Value(), all);

  auto scrape = ParseScrape(registry.Render());
  // Fatal, unlike the checks after it: the reader stops at its first error, so the values would
  // mean little after one.
  ASSERT_EQ(scrape.error, "");
  EXPECT_EQ(scrape.Value("c_total"), static_cast<double>(all));
  EXPECT_EQ(scrape.Value("t_total"), static_cast<double>(2 * all));
  EXPECT_EQ(scrape.Value("h_seconds_count"), static_cast<double>(all));
  // Threads 1, 3, 5 and 7 count as odd: 4 * 100000 = 400000.
  EXPECT_EQ(scrape.Value("f_total", {{"kind", "odd"}}), static_cast<double>(all / 2));
}

TEST(ConcurrentCounts, ThreadCountersPastTheFastOnesStayExact) {
  // More counters than have per-thread slots: the later ones share one
  // atomic each and must count the same.
  std::vector<std::unique_ptr<ThreadCounter>> counters;
  // All the counters are alive together, so at least four of them are past MaxFast whatever its
  // value is.
  for (std::size_t i = 0; i < ThreadCounter::MaxFast + 4; ++i) counters.push_back(std::make_unique<ThreadCounter>());
  onThreads([&](int) {
    for (int i = 0; i < 1000; ++i) {
      for (auto& c : counters) c->Inc();
    }
  });
  // Each of the eight threads adds 1 to every counter 1000 times, so each counter must read 8000,
  // whether it is among the first ones or the last four.
  for (auto& c : counters) EXPECT_EQ(c->Value(), std::uint64_t{Threads} * 1000);
}

TEST(ConcurrentCounts, ThreadCounterKeepsTheCountsOfEndedThreads) {
  ThreadCounter counter;
  for (int round = 0; round < 3; ++round) {
    // Each thread is joined before the next one starts, so all three have ended when the value is
    // read: 3 * 5 = 15. A counter that dropped a thread's share at its exit would read less.
    std::thread([&] { counter.Inc(5); }).join();
  }
  EXPECT_EQ(counter.Value(), 15u);
}

// One observed value and the counts it must give. The counts are cumulative: a value of 1 is not
// in le=0.1 but is in each later bucket, hence {0, 1, 1, 1}.
struct BucketCase {
  const char* name;
  double value;
  std::vector<std::uint64_t> cumulative;  // le=0.1, le=1, le=10, +Inf
};

class HistogramBuckets : public ::testing::TestWithParam<BucketCase> {};

TEST_P(HistogramBuckets, ValueLandsInTheFirstBucketItDoesNotExceed) {
  Histogram h({10, 0.1, 1, 1});  // unsorted and repeated: sorted, deduplicated
  h.Observe(GetParam().value);
  auto s = h.Read();
  EXPECT_EQ(s.bounds, (std::vector<double>{0.1, 1, 10}));
  // There is one count more than there are bounds, since +Inf has a count but is not listed among
  // them.
  EXPECT_EQ(s.cumulative, GetParam().cumulative);
  EXPECT_EQ(s.Count(), 1u);
}

// The cases pin the bounds as inclusive: 0.1 falls into le=0.1, while nextafter(0.1, 1.0), the
// next double above it, falls into le=1. NaN is not below or equal to any bound, so it may count
// only in +Inf. The name field becomes part of the test name, so it must be unique and
// alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Bounds, HistogramBuckets,
    ::testing::Values(BucketCase{"Negative", -5, {1, 1, 1, 1}}, BucketCase{"Zero", 0, {1, 1, 1, 1}},
                      BucketCase{"OnFirstBound", 0.1, {1, 1, 1, 1}},
                      BucketCase{"JustAboveFirstBound", std::nextafter(0.1, 1.0), {0, 1, 1, 1}},
                      BucketCase{"OnMiddleBound", 1, {0, 1, 1, 1}},
                      BucketCase{"OnLastBound", 10, {0, 0, 1, 1}},
                      BucketCase{"AboveLastBound", 10.5, {0, 0, 0, 1}},
                      BucketCase{"Infinite", HUGE_VAL, {0, 0, 0, 1}}, BucketCase{"NaN", NAN, {0, 0, 0, 1}}),
    [](const auto& info) { return info.param.name; });

TEST(HistogramRendering, BucketsAreCumulativeAndEndInInf) {
  Registry registry;
  auto& h = registry.AddHistogram("wait_seconds", "a wait", {0.005, 0.5, 2.5});
  // 0.001 and 0.004 make the first bucket 2, 0.3 makes the second 3, 2.5 lies on its bound and
  // makes the third 4, and 7.0 is left to +Inf with 5. The sum is compared as text, so it must
  // print as exactly 9.805.
  for (double v : {0.001, 0.004, 0.3, 2.5, 7.0}) h.Observe(v);
  std::string text = registry.Render();
  EXPECT_EQ(text,
            "# HELP wait_seconds a wait\n"
            "# TYPE wait_seconds histogram\n"
            "wait_seconds_bucket{le=\"0.005\"} 2\n"
            "wait_seconds_bucket{le=\"0.5\"} 3\n"
            "wait_seconds_bucket{le=\"2.5\"} 4\n"
            "wait_seconds_bucket{le=\"+Inf\"} 5\n"
            "wait_seconds_sum 9.805\n"
            "wait_seconds_count 5\n");
  EXPECT_EQ(ParseScrape(text).error, "");
}

// A raw text with its two escaped forms. They differ only in the quote, which is escaped in a
// label value but not in a help text.
struct EscapeCase {
  const char* name;
  std::string raw;
  std::string label;  // as written inside the quotes
  std::string help;   // as written on the HELP line
};

class Escaping : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(Escaping, LabelValuesAndHelpTexts) {
  std::string label, help;
  AppendLabelValue(label, GetParam().raw);
  AppendHelp(help, GetParam().raw);
  EXPECT_EQ(label, GetParam().label);
  EXPECT_EQ(help, GetParam().help);

  // And back through a whole rendering: the reader gets the raw text.
  Registry registry;
  // The same raw text serves as help and as label value, so one rendering covers both ways of
  // escaping.
  registry.AddCounterFamily("escaped_total", GetParam().raw, {"v"}).With({GetParam().raw}).Inc();
  auto scrape = ParseScrape(registry.Render());
  ASSERT_EQ(scrape.error, "") << registry.Render();
  // The lookup uses the raw text, so it finds the sample only if the reader's unescaping exactly
  // undoes the writer's escaping.
  EXPECT_EQ(scrape.Value("escaped_total", {{"v", GetParam().raw}}), 1.0);
}

// In AllThree the three raw characters become six in the label and five in the help text, where
// the quote stays single. Utf8 shows that bytes outside ASCII pass through unchanged.
INSTANTIATE_TEST_SUITE_P(
    Texts, Escaping,
    ::testing::Values(EscapeCase{"Plain", "abc", "abc", "abc"},
                      EscapeCase{"Backslash", "a\\b", "a\\\\b", "a\\\\b"},
                      EscapeCase{"Quote", "say \"hi\"", "say \\\"hi\\\"", "say \"hi\""},
                      EscapeCase{"LineFeed", "one\ntwo", "one\\ntwo", "one\\ntwo"},
                      EscapeCase{"AllThree", "\\\"\n", "\\\\\\\"\\n", "\\\\\"\\n"},
                      EscapeCase{"Utf8", "r\xC3\xA9sum\xC3\xA9", "r\xC3\xA9sum\xC3\xA9", "r\xC3\xA9sum\xC3\xA9"}),
    [](const auto& info) { return info.param.name; });

struct NumberCase {
  const char* name;
  double value;
  const char* text;
};

class Numbers : public ::testing::TestWithParam<NumberCase> {};

TEST_P(Numbers, ShortestTextThatReadsBack) {
  std::string out;
  AppendDouble(out, GetParam().value);
  EXPECT_EQ(out, GetParam().text);
}

// The cases fix where plain digits give way to an exponent: 5e-05 is written out but 1.5e-09 is
// not, and 123456789012 is written out but 2e20 is not. Infinities and NaN use the spellings of
// the text format.
INSTANTIATE_TEST_SUITE_P(Values, Numbers,
                         ::testing::Values(NumberCase{"Whole", 3, "3"}, NumberCase{"Fraction", 0.005, "0.005"},
                                           NumberCase{"Small", 5e-05, "0.00005"},
                                           NumberCase{"Tiny", 1.5e-09, "1.5e-09"},
                                           NumberCase{"Huge", 2e20, "2e+20"},
                                           NumberCase{"Large", 123456789012, "123456789012"},
                                           NumberCase{"Negative", -2.5, "-2.5"},
                                           NumberCase{"PlusInf", HUGE_VAL, "+Inf"},
                                           NumberCase{"MinusInf", -HUGE_VAL, "-Inf"},
                                           NumberCase{"NaN", NAN, "NaN"}),
                         [](const auto& info) { return info.param.name; });

// The two rules differ in two points shown here: a colon is allowed in a metric name but not in a
// label name, and a label name may not begin with two underscores.
TEST(Names, MetricAndLabelNames) {
  for (const char* good : {"a", "_a", "a:b", "kestrova_http_requests_total", "process_cpu_seconds_total"}) {
    EXPECT_TRUE(ValidMetricName(good)) << good;
  }
  for (const char* bad : {"", "1a", "a-b", "a b", "a{b}", "é"}) EXPECT_FALSE(ValidMetricName(bad)) << bad;
  for (const char* good : {"a", "_a", "route", "a1"}) EXPECT_TRUE(ValidLabelName(good)) << good;
  for (const char* bad : {"", "1a", "a:b", "__reserved", "a-b"}) EXPECT_FALSE(ValidLabelName(bad)) << bad;
}

TEST(Registering, SameNameSameTypeIsOneSeries) {
  Registry registry;
  auto& a = registry.AddCounter("x_total", "first help wins");
  auto& b = registry.AddCounter("x_total", "ignored");
  // The second call hands back the first counter, so both references count into one series and it
  // reads 2.
  EXPECT_EQ(&a, &b);
  a.Inc();
  b.Inc();
  auto scrape = ParseScrape(registry.Render());
  EXPECT_EQ(scrape.Value("x_total"), 2.0);
  EXPECT_EQ(scrape.helps["x_total"], "first help wins");
}

TEST(Registering, BadNamesAndTypeClashesCountButAreNotWritten) {
  Registry registry;
  registry.AddCounter("ok_total", "fine").Inc();
  // A refused registration still returns a counter that can be used, so callers need no check; its
  // counts just do not reach the rendering.
  registry.AddCounter("bad name", "no").Inc();              // invalid name
  registry.AddGauge("ok_total", "another type").Set(7);      // the name is a counter's
  // The hyphen makes the label name invalid, and that keeps the whole family out, not only the
  // label.
  registry.AddCounterFamily("fam_total", "bad label", {"le-x"}).With({"v"}).Inc();
  // A collector reports the clash through its result, which tests false, where the other calls
  // return an object to count on.
  EXPECT_FALSE(registry.AddCollector("ok_total", "", Type::Gauge, [](SampleWriter& w) { w.Value({}, 1); }));
  auto scrape = ParseScrape(registry.Render());
  ASSERT_EQ(scrape.error, "");
  // The whole map is compared, so a TYPE line for any refused name would fail the test. The value
  // 1 below shows that the gauge's 7 did not get into the counter.
  EXPECT_EQ(scrape.types, (std::map<std::string, std::string>{{"ok_total", "counter"}}));
  EXPECT_EQ(scrape.Value("ok_total"), 1.0);
}

TEST(Registering, CollectorsOfOneNameAreSummedAndGoWithTheirRegistration) {
  Registry registry;
  // The returned registration keeps the collector in the registry; the callback adds its samples
  // at each rendering.
  auto one = registry.AddCollector("queued", "q", Type::Gauge, [](SampleWriter& w) {
    w.Count({{"pool", "a"}}, 2);
    w.Count({{"pool", "b"}}, 1);
  });
  {
    // Shares the pool "a" label with the first collector, so the rendering must hold one sample of
    // 2 + 0.5 = 2.5 and not two. When the block ends, its share goes and "a" is back at 2.
    auto two = registry.AddCollector("queued", "q", Type::Gauge, [](SampleWriter& w) { w.Value({{"pool", "a"}}, 0.5); });
    auto scrape = ParseScrape(registry.Render());
    ASSERT_EQ(scrape.error, "");
    EXPECT_EQ(scrape.Value("queued", {{"pool", "a"}}), 2.5);
    EXPECT_EQ(scrape.Value("queued", {{"pool", "b"}}), 1.0);
  }
  auto scrape = ParseScrape(registry.Render());
  EXPECT_EQ(scrape.Value("queued", {{"pool", "a"}}), 2.0);
  one.Reset();
  // With its last collector gone the name leaves no HELP or TYPE line behind either.
  EXPECT_EQ(registry.Render(), "");
}

TEST(Registering, FamilyChildrenAreBounded) {
  CounterFamily family({"id"});
  // Fills the family to its bound and ten beyond, so the lookups below meet a full family.
  for (std::size_t i = 0; i < CounterFamily::MaxChildren + 10; ++i) family.With({std::to_string(i)}).Inc();
  EXPECT_EQ(&family.With({"past the bound"}), &family.With({"another"}));
  // A list with the wrong number of values ends up in the same shared child as the values past the
  // bound.
  EXPECT_EQ(&family.With({"two", "values"}), &family.With({"past the bound"}));
  // A child made before the bound was reached keeps its own count, untouched by the overflow.
  EXPECT_EQ(family.With({"0"}).Value(), 1u);
}

// Everything is added out of order: the requests family before the gauges, and route "/b" before
// "/a". The output must sort families by name, and samples by route first and then by status.
TEST(Rendering, FamiliesSortedAndSamplesInLabelOrder) {
  Registry registry;
  auto& f = registry.AddCounterFamily("requests_total", "r", {"route", "status"});
  f.With({"/b", "200"}).Inc(3);
  f.With({"/a", "404"}).Inc();
  f.With({"/a", "200"}).Inc(2);
  registry.AddGauge("a_gauge", "first").Set(-4);
  auto registration = registry.AddGaugeCallback("b_gauge", "help with \\ and\nline", [] { return 1.5; });
  EXPECT_EQ(registry.Render(),
            "# HELP a_gauge first\n"
            "# TYPE a_gauge gauge\n"
            "a_gauge -4\n"
            "# HELP b_gauge help with \\\\ and\\nline\n"
            "# TYPE b_gauge gauge\n"
            "b_gauge 1.5\n"
            "# HELP requests_total r\n"
            "# TYPE requests_total counter\n"
            "requests_total{route=\"/a\",status=\"200\"} 2\n"
            "requests_total{route=\"/a\",status=\"404\"} 1\n"
            "requests_total{route=\"/b\",status=\"200\"} 3\n");
}

// Each rendering is taken while another thread keeps observing. The reader demands that _count
// equals the +Inf bucket and that the buckets never fall, so a histogram rendered from values of
// different moments would be reported as an error.
TEST(Rendering, ScrapesWhileCountingStayReadable) {
  Registry registry;
  auto& h = registry.AddHistogram("busy_seconds", "b", LatencyBuckets());
  auto& c = registry.AddThreadCounter("busy_total", "c");
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) {
      // The observed values cycle from 0 to 0.0999 in steps of 0.0001.
      h.Observe((i % 1000) * 0.0001);
      c.Inc();
    }
  });
  for (int i = 0; i < 200; ++i) {
    auto scrape = ParseScrape(registry.Render());
    ASSERT_EQ(scrape.error, "");
  }
  stop = true;
  writer.join();
}

}  // namespace
}  // namespace kestrova::metrics
