/*
 * Checks the exposition writer against literal text, from the single append functions up to whole
 * families. The expected strings include separators, label order and line ends, so any change of
 * layout shows up here.
 */
#include "metrics/exposition.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace qel::metrics {
namespace {

// Each input goes through both escapers, as they differ in one point only: the double quote. The
// raw strings show the escaped text as it appears in the output, so \n there is a backslash and a
// letter.
TEST(Exposition, LabelValuesAndHelpAreEscaped) {
  struct Case {
    std::string in, label, help;
  };
  const std::vector<Case> cases = {
      {"plain", "plain", "plain"},
      {R"(a"b)", R"(a\"b)", R"(a"b)"},  // a quote only matters in a label value
      {R"(a\b)", R"(a\\b)", R"(a\\b)"},
      {"a\nb", R"(a\nb)", R"(a\nb)"},
      {"\\\"\n", R"(\\\"\n)", R"(\\"\n)"},
      {"ünï", "ünï", "ünï"},  // UTF-8 passes as it is
  };
  for (const auto& c : cases) {
    std::string label, help;
    AppendLabelValue(label, c.in);
    AppendHelp(help, c.in);
    EXPECT_EQ(label, c.label) << c.in;
    EXPECT_EQ(help, c.help) << c.in;
  }
}

TEST(Exposition, ValuesInTheirShortestForm) {
  struct Case {
    double v;
    std::string text;
  };
  // The exponent has at least two digits, hence 1e-07 for 1e-7.
  const std::vector<Case> cases = {
      {0, "0"},
      {1, "1"},
      {0.25, "0.25"},
      {0.1, "0.1"},
      {-3.5, "-3.5"},
      {1e-7, "1e-07"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendValue(out, c.v);
    EXPECT_EQ(out, c.text);
  }
  // The largest uint64_t. A double holds only 53 bits of precision, so routing counters through
  // the double overload would lose the last digits.
  std::string big;
  AppendValue(big, uint64_t{18446744073709551615u});
  EXPECT_EQ(big, "18446744073709551615") << "counters keep every digit";
}

TEST(Exposition, FamilyLinesAndSamplesWithLabels) {
  std::string out;
  ExpositionWriter w(out);
  w.Family("qel_x_total", "Things\ncounted.", "counter");
  // The quote inside the device name checks that Sample escapes label values. The three samples
  // below cover common labels with an extra one, no labels at all, which leaves out the braces,
  // and common labels alone.
  const Label common[] = {{"line", "1"}, {"device", "wan\"1"}};
  w.Sample("qel_x_total", common, {{"family", "ipv4"}}, uint64_t{3});
  w.Sample("qel_x_total", {}, {}, 0.5);
  w.Sample("qel_x_total", common, {}, uint64_t{4});
  EXPECT_EQ(out,
            "# HELP qel_x_total Things\\ncounted.\n"
            "# TYPE qel_x_total counter\n"
            "qel_x_total{line=\"1\",device=\"wan\\\"1\",family=\"ipv4\"} 3\n"
            "qel_x_total 0.5\n"
            "qel_x_total{line=\"1\",device=\"wan\\\"1\"} 4\n");
}

TEST(Exposition, HistogramBucketsAreCumulativeWithInfSumAndCount) {
  std::string out;
  ExpositionWriter w(out);
  // The empty second bucket has to repeat the total before it: 2, then 2 + 0 = 2, 2 + 3 = 5 and 5
  // + 1 = 6. The le label follows the common ones, and the sum is passed through unchanged.
  const double bounds[] = {0.01, 0.1, 1};
  const uint64_t counts[] = {2, 0, 3, 1};  // per bucket; the last above every bound
  const Label common[] = {{"kind", "x"}};
  w.Histogram("qel_d_seconds", common, bounds, counts, 4.75);
  EXPECT_EQ(out,
            "qel_d_seconds_bucket{kind=\"x\",le=\"0.01\"} 2\n"
            "qel_d_seconds_bucket{kind=\"x\",le=\"0.1\"} 2\n"
            "qel_d_seconds_bucket{kind=\"x\",le=\"1\"} 5\n"
            "qel_d_seconds_bucket{kind=\"x\",le=\"+Inf\"} 6\n"
            "qel_d_seconds_sum{kind=\"x\"} 4.75\n"
            "qel_d_seconds_count{kind=\"x\"} 6\n");
}

}  // namespace
}  // namespace qel::metrics
