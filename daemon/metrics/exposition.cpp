/*
 * Turns metric names, labels and numbers into exposition text, appended to a string that the
 * caller owns. Each sample goes through Head, which writes the name and labels, and then through
 * one of the AppendValue overloads. A histogram is broken down into ordinary samples with suffixed
 * names. The caller must write a family's header before its samples, since nothing here checks the
 * order.
 */
#include "metrics/exposition.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace qel::metrics {

void AppendLabelValue(std::string& out, std::string_view value) {
  for (char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
}

void AppendHelp(std::string& out, std::string_view help) {
  for (char c : help) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
}

void AppendValue(std::string& out, double value) {
  // These come before to_chars, which would write "nan" and "inf" in lower case.
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, ec == std::errc() ? end : buf);
}

// The longest value has 20 digits, so the buffer always suffices and the error code needs no
// check.
void AppendValue(std::string& out, uint64_t value) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, end);
}

void ExpositionWriter::Family(std::string_view name, std::string_view help, std::string_view type) {
  out_ += "# HELP ";
  out_ += name;
  out_ += ' ';
  AppendHelp(out_, help);
  out_ += "\n# TYPE ";
  out_ += name;
  out_ += ' ';
  out_ += type;
  out_ += '\n';
}

void ExpositionWriter::Head(std::string_view name, std::span<const Label> common, std::initializer_list<Label> extra) {
  out_ += name;
  if (common.empty() && extra.size() == 0) {
    out_ += ' ';
    return;
  }
  // The first label written opens the brace and switches the separator to a comma, so it doesn't
  // matter which of the two lists is empty.
  char sep = '{';
  auto label = [&](const Label& l) {
    out_ += sep;
    sep = ',';
    out_ += l.Name;
    out_ += "=\"";
    AppendLabelValue(out_, l.Value);
    out_ += '"';
  };
  for (const auto& l : common) label(l);
  for (const auto& l : extra) label(l);
  out_ += "} ";
}

void ExpositionWriter::Sample(std::string_view name, std::span<const Label> common, std::initializer_list<Label> extra,
                              double value) {
  Head(name, common, extra);
  AppendValue(out_, value);
  out_ += '\n';
}

void ExpositionWriter::Sample(std::string_view name, std::span<const Label> common, std::initializer_list<Label> extra,
                              uint64_t value) {
  Head(name, common, extra);
  AppendValue(out_, value);
  out_ += '\n';
}

void ExpositionWriter::Histogram(std::string_view name, std::span<const Label> common, std::span<const double> bounds,
                                 std::span<const uint64_t> counts, double sum) {
  // name_bucket, name_sum, name_count: composed in a small fixed buffer.
  char buf[128];
  // Eight bytes are kept for the suffix, the longest being "_bucket" with seven. Names up to 120
  // bytes stay whole; longer ones are cut there.
  const size_t n = std::min(name.size(), sizeof buf - 8);
  std::copy_n(name.data(), n, buf);
  // Each call overwrites the last suffix, so a returned view holds only until the next call;
  // Sample copies it at once.
  auto suffixed = [&](std::string_view suffix) {
    std::copy(suffix.begin(), suffix.end(), buf + n);
    return std::string_view(buf, n + suffix.size());
  };
  uint64_t cumulative = 0;
  char le[32];
  // Runs one step past the bounds for the +Inf bucket. Counts of 2, 0, 3 and 1 over three bounds
  // give 2, 2, 5 and 6, and the final 6 is also _count. A missing count adds 0.
  for (size_t i = 0; i <= bounds.size(); ++i) {
    cumulative += i < counts.size() ? counts[i] : 0;
    std::string_view bound = "+Inf";
    if (i < bounds.size()) {
      auto [end, ec] = std::to_chars(le, le + sizeof le, bounds[i]);
      bound = std::string_view(le, ec == std::errc() ? end : le);
    }
    Sample(suffixed("_bucket"), common, {{"le", bound}}, cumulative);
  }
  Sample(suffixed("_sum"), common, {}, sum);
  Sample(suffixed("_count"), common, {}, cumulative);
}

}  // namespace qel::metrics
