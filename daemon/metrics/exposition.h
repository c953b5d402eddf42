#pragma once
// The Prometheus text exposition format (version 0.0.4), written into a
// string the caller keeps: "# HELP" and "# TYPE" lines per metric family,
// one sample per line with its labels. Label values and help texts are
// escaped as the format wants; values are written in their shortest exact
// form, NaN and infinities as "NaN", "+Inf" and "-Inf". Writing appends to
// the string and allocates nothing else.
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace qel::metrics {

inline constexpr const char* EXPOSITION_CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8";

struct Label {
  std::string_view Name;
  std::string_view Value;
};

// A label value as the format wants it: backslash, double quote and line
// end escaped as \\, \" and \n.
void AppendLabelValue(std::string& out, std::string_view value);
// A help text: backslash and line end escaped.
void AppendHelp(std::string& out, std::string_view help);
// A sample value.
void AppendValue(std::string& out, double value);
void AppendValue(std::string& out, uint64_t value);

class ExpositionWriter {
 public:
  explicit ExpositionWriter(std::string& out) : out_(out) {}

  // "# HELP name help" and "# TYPE name type" (counter, gauge, histogram).
  void Family(std::string_view name, std::string_view help, std::string_view type);

  // name{a="x",b="y"} value; common labels first, then extra ones.
  void Sample(std::string_view name, std::span<const Label> common, std::initializer_list<Label> extra,
              double value);
  void Sample(std::string_view name, std::span<const Label> common, std::initializer_list<Label> extra,
              uint64_t value);
  void Sample(std::string_view name, double value) { Sample(name, {}, {}, value); }
  void Sample(std::string_view name, uint64_t value) { Sample(name, {}, {}, value); }

  // The samples of one histogram: name_bucket{le=...} cumulative over
  // bounds and +Inf, name_sum and name_count. counts holds one count per
  // bucket (not cumulative), the last one above every bound.
  void Histogram(std::string_view name, std::span<const Label> common, std::span<const double> bounds,
                 std::span<const uint64_t> counts, double sum);

 private:
  void Head(std::string_view name, std::span<const Label> common, std::initializer_list<Label> extra);

  std::string& out_;
};

}  // namespace qel::metrics
